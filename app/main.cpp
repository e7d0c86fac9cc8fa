#include "app/main.h"

#include "base/vxSecretStore.h"
#include "cli/vxCliSites.h"
#include "inet/vxInetTrace.h"
#include "transfer/vxDCUtils.h"
#include "transfer/vxWinInet.h"
#include "util/vxUriUtils.h"
#include "util/vxUtils.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <iterator>

namespace {

const char* const kReady = "Ready";
const char* const kPublishing = "Publishing...";
const char* const kStopped = "Stopped";
const char* const kStopAndQuitQuestion = "Publishing is still running. Stop it and quit?";
const char* const kNoSecretStore = "Cannot remember password";
const char* const kNoSecretStoreWhy =
    "No secret store runs on this desktop, so the password cannot be remembered. It is never written to "
    "the settings file.";
const char* const kPasswordNotKept =
    "The password cannot be remembered: the desktop's secret store did not keep it. It is not stored "
    "anywhere else.";
// The window's one secret: the password of the last accepted Publish.
const char* const kPasswordSecretKey = "window password";
// Room around the panel text inside the status bar.
constexpr int kPanelMargin = 8;

QString SettingsKey(const char* key) {
  return QString("sample/") + key;
}

QString FromBytes(const std::string& s) {
  return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size()));
}
std::string ToBytes(const QString& s) {
  return s.toLocal8Bit().toStdString();
}

QString EnvOr(const char* name, const QString& fallback) {
  const QByteArray value = qgetenv(name);
  return value.isEmpty() ? fallback : QString::fromLocal8Bit(value);
}

QString FirstLineOf(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromLocal8Bit(file.readLine()).remove('\r').remove('\n');
}

// Shows every character of a password edit as "*".
class TvxAsteriskPasswordStyle : public QProxyStyle {
public:
  explicit TvxAsteriskPasswordStyle(QObject* parent) : QProxyStyle() { setParent(parent); }
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

// The URL as the user would write it: no password, and the path's escapes decoded (those of
// control characters stay, so one file keeps to one log line).
std::string ShownUrl(const std::string& url) {
  const std::string shown = UrlWithoutPassword(url);
  const size_t schemeEnd = shown.find("://");
  const size_t pathStart =
      schemeEnd == std::string::npos ? std::string::npos : shown.find('/', schemeEnd + 3);
  if (pathStart == std::string::npos) return shown;
  TvxUrlParser parser;
  parser.Parse(shown);
  return shown.substr(0, pathStart) + parser.GetDecodedUrlPath();
}

// The folder problem Publish would meet, or nothing.
QString LocalFolderProblem(const QString& path) {
  if (path.trimmed().isEmpty()) return "Choose the folder to publish";
  const QFileInfo folder(path);
  if (!folder.exists()) return "This folder does not exist";
  if (!folder.isDir()) return "This is a file, not a folder";
  if (!folder.isReadable() || !folder.isExecutable()) return "This folder cannot be read";
  return {};
}

QString RememberedPassword() {
  TvxSecretStore* const store = DesktopSecretStore();
  if (!store) return {};
  const std::optional<std::string> secret = store->Lookup(kPasswordSecretKey);
  return secret ? FromBytes(*secret) : QString();
}

} // namespace

QString DestinationKey(const QString& url, const QString& user) {
  TvxUrlParser parser;
  try {
    parser.Parse(ToBytes(url.trimmed()));
  } catch (const std::exception&) {
    parser.Clear();
  }
  if (parser.Host().empty()) return FromBytes(UrlWithoutPassword(ToBytes(url.trimmed()))) + '\n' + user;
  const int32_t port = parser.Port() != 0 ? parser.Port() : TvxUrlParser::GetDefaultPort(parser.Scheme());
  const QString account = parser.User().empty() ? user : FromBytes(parser.User());
  return FromBytes(parser.Scheme()).toLower() + "://" + account + '@' + FromBytes(parser.Host()).toLower() +
         ':' + QString::number(port);
}

QString ElideLogLine(const QString& head, const QString& tail, const QFontMetrics& metrics, int width) {
  const QString whole = head + tail;
  if (width <= 0 || metrics.horizontalAdvance(whole) <= width) return whole;
  // The status and its error stay whole: the URL gives up its middle, down to a third of the width.
  const int room = std::max(width - metrics.horizontalAdvance(tail), width / 3);
  return metrics.elidedText(head, Qt::ElideMiddle, room) + tail;
}

TvxFormDefaults TvxFormDefaults::Load() {
  const QSettings builtIn(":/defaults.ini", QSettings::IniFormat);
  const QSettings user("vxpublisher", "vxpublisher");
  auto stored = [&](const char* key, const QVariant& fallback = {}) {
    return user.value(SettingsKey(key), builtIn.value(SettingsKey(key), fallback));
  };
  auto value = [&](const char* key) { return stored(key).toString(); };
  TvxFormDefaults d;
  d.LocalFolder = EnvOr("VXPUBLISHER_LOCAL_FOLDER", QDir::home().filePath(value("LocalFolder")));
  d.FtpDir = EnvOr("VXPUBLISHER_FTP_DIR", value("FtpDir"));
  d.User = EnvOr("VXPUBLISHER_USER", value("User"));
  d.FileMask = stored("FileMask", d.FileMask).toString();
  d.PassiveMode = stored("PassiveMode", d.PassiveMode).toBool();
  d.RememberPassword = stored("RememberPassword", false).toBool();
  d.OnlyChanged = stored("OnlyChanged", false).toBool();
  d.DeleteExtraneous = stored("DeleteExtraneous", false).toBool();
  d.AtomicUploads = stored("AtomicUploads", false).toBool();
  d.WindowSize = stored("WindowSize").toSize();
  // Each password belongs to the destination it was given for: the sample's to the sample server.
  const QString passwordFile = EnvOr("VXPUBLISHER_PASSWORD_FILE", {});
  const QString remembered = d.RememberPassword ? RememberedPassword() : QString();
  const QString storedDestination = DestinationKey(value("FtpDir"), value("User"));
  if (!passwordFile.isEmpty()) {
    d.Password = FirstLineOf(passwordFile);
    d.PasswordFor = DestinationKey(d.FtpDir, d.User);
  } else if (!remembered.isEmpty()) {
    d.Password = remembered;
    // Settings older than this key were stored with the secret, so their destination is the secret's.
    d.PasswordFor = user.value(SettingsKey("PasswordFor"), storedDestination).toString();
  } else if (user.contains(SettingsKey("Password"))) {
    d.Password = user.value(SettingsKey("Password")).toString();
    d.PasswordFor = storedDestination;
  } else {
    d.Password = builtIn.value(SettingsKey("Password")).toString();
    d.PasswordFor = DestinationKey(builtIn.value(SettingsKey("FtpDir")).toString(),
                                   builtIn.value(SettingsKey("User")).toString());
  }
  return d;
}

TForm1::TForm1(const TvxFormDefaults& defaults, QWidget* parent)
    : TvxDemoBaseForm(parent), FPump(this), FUploader(std::make_unique<TvxMultiUploader>(nullptr)) {
  setObjectName("Form1");
  setWindowTitle("Publish FTP directory - Sample");
  ShowMessage = [this](const QString& text) { QMessageBox::warning(this, windowTitle(), text); };
  AskQuestion = [this](const QString& text) {
    return QMessageBox::question(this, windowTitle(), text) == QMessageBox::Yes;
  };
  AskStopAndQuit = [this] {
    QMessageBox box(QMessageBox::Question, windowTitle(), kStopAndQuitQuestion, QMessageBox::NoButton, this);
    const QAbstractButton* const stop = box.addButton("Stop and quit", QMessageBox::AcceptRole);
    box.addButton("Keep publishing", QMessageBox::RejectRole);
    box.exec();
    return box.clickedButton() == stop;
  };
  AskSiteName = [this](const QString& suggestion) {
    return QInputDialog::getText(this, windowTitle(),
                                 "Save the destination as the site named:", QLineEdit::Normal, suggestion);
  };
  FStatusFile = EnvOr("VXPUBLISHER_STATUS_FILE", {});
  CreateControls(defaults);
  SetTabOrder();
  BindUploader();
  BindPassword(defaults);
  pnlMain->installEventFilter(this);
  memLog->viewport()->installEventFilter(this);
  ApplyWindowSize(defaults.WindowSize);
  ReportStatus(StatusPanel->text());
}

TForm1::~TForm1() {
  TraceToLog(false); // no dialogue may reach a window that is going
  // Items still running are stopped and waited for while their events are still delivered.
  FUploader.reset();
}

void TForm1::CreateControls(const TvxFormDefaults& defaults) {
  auto label = [this](const char* name, const char* text, int x, int y, int w, int h) {
    auto* l = new QLabel(text, pnlMain);
    l->setObjectName(name);
    l->setGeometry(x, y, w, h);
    // Labels size themselves to their text, as designed, whatever font the desktop gives.
    l->adjustSize();
    l->move(x, y);
    return l;
  };
  auto edit = [this](const char* name, const QString& text, int x, int y, int w, int h) {
    auto* e = new QLineEdit(text, pnlMain);
    e->setObjectName(name);
    e->setGeometry(x, y, w, h);
    return e;
  };
  Label1 =
      label("Label1",
            "This demo shows how to publish the local folder structure including sub-dirs and files into "
            "the remote FTP directory.",
            24, 8, 537, 13);
  Label1->setStyleSheet("color: navy");
  Label1->setWordWrap(true);
  Label1->setGeometry(24, 8, 537, 28); // word wrap keeps the width and grows downwards
  Label2 = label("Label2", "Please specify the source folder and the  destination FTP directory.", 24, 41,
                 315, 13);
  Label3 = label("Label3", "Source Local Folder", 24, 67, 95, 13);
  Label4 = label("Label4", "FTP Directory", 24, 92, 65, 13);
  Label5 = label("Label5", "FTP User", 24, 119, 45, 13);
  Label6 = label("Label6", "FTP Password", 24, 144, 69, 13);
  Label7 = label("Label7", "Log", 24, 203, 18, 13);
  Label8 = label("Label8", "Publish File Mask", 272, 120, 82, 13);
  edtLocalFolder = edit("edtLocalFolder", defaults.LocalFolder, 128, 65, 481, 21);
  edtFtpDir = edit("edtFtpDir", defaults.FtpDir, 128, 89, 481, 21);
  edtUser = edit("edtUser", defaults.User, 128, 115, 121, 21);
  edtPassword = edit("edtPassword", {}, 128, 140, 121, 21); // filled for its own destination only
  edtPassword->setEchoMode(QLineEdit::Password);
  edtPassword->setStyle(new TvxAsteriskPasswordStyle(this));
  edtFileMask = edit("edtFileMask", defaults.FileMask, 360, 117, 105, 21);
  lblLocalFolderProblem = new QLabel(pnlMain);
  lblLocalFolderProblem->setObjectName("lblLocalFolderProblem");
  lblLocalFolderProblem->setStyleSheet("color: #b00000");
  lblLocalFolderProblem->setGeometry(128, 41, 212, 13); // over the folder's edit, in the place of Label2
  lblLocalFolderProblem->hide();
  connect(edtLocalFolder, &QLineEdit::textChanged, this, [this] {
    lblLocalFolderProblem->hide();
    Label2->show();
  });
  CreateSiteControls();

  cbPassiveMode = new QCheckBox("Use FTP Passive Mode", pnlMain);
  cbPassiveMode->setObjectName("cbPassiveMode");
  cbPassiveMode->setGeometry(272, 143, 145, 17);
  cbPassiveMode->setChecked(defaults.PassiveMode);
  cbRememberPassword = new QCheckBox("Remember password", pnlMain);
  cbRememberPassword->setObjectName("cbRememberPassword");
  cbRememberPassword->setGeometry(424, 143, 185, 17);
  cbRememberPassword->setToolTip("Keep the password in the desktop's secret store, never in a file");
  if (DesktopSecretStore()) {
    cbRememberPassword->setChecked(defaults.RememberPassword);
  } else {
    cbRememberPassword->setText(kNoSecretStore);
    cbRememberPassword->setToolTip(kNoSecretStoreWhy);
    cbRememberPassword->setEnabled(false);
  }

  CreateCompareControls(defaults);

  btnPublish = new QPushButton("Publish", pnlMain);
  btnPublish->setObjectName("btnPublish");
  btnPublish->setGeometry(23, 169, 75, 25);
  connect(btnPublish, &QPushButton::clicked, this, &TForm1::btnPublishClick);
  btnStop = new QPushButton("Stop", pnlMain);
  btnStop->setObjectName("btnStop");
  btnStop->setGeometry(127, 169, 75, 25);
  connect(btnStop, &QPushButton::clicked, this, &TForm1::btnStopClick);
  btnBrowse = new QPushButton("Browse...", pnlMain);
  btnBrowse->setObjectName("btnBrowse");
  btnBrowse->setToolTip("Choose the source folder");
  btnBrowse->setGeometry(231, 169, 75, 25);
  connect(btnBrowse, &QPushButton::clicked, this, &TForm1::btnBrowseClick);
  ProgressBar = new QProgressBar(pnlMain);
  ProgressBar->setObjectName("ProgressBar");
  ProgressBar->setGeometry(335, 172, 274, 19);
  ProgressBar->setRange(0, 1000);
  ProgressBar->setValue(0);
  ProgressBar->setTextVisible(false);

  memLog = new QPlainTextEdit(pnlMain);
  memLog->setObjectName("memLog");
  memLog->setGeometry(0, 219, 623, 125);
  memLog->setReadOnly(true);
  memLog->setLineWrapMode(QPlainTextEdit::NoWrap);

  StatusBar1 = new QStatusBar(pnlMain);
  StatusBar1->setObjectName("StatusBar1");
  StatusBar1->setGeometry(0, 344, 623, 19);
  StatusBar1->setSizeGripEnabled(false);
  StatusPanel = new QLabel(kReady);
  StatusPanel->setObjectName("StatusPanel");
  ProgressPanel = new QLabel;
  ProgressPanel->setObjectName("ProgressPanel");
  StatusBar1->addWidget(StatusPanel);
  StatusBar1->addWidget(ProgressPanel, 1);
  // Measured in the window's font: as wide as the longer status text, so neither is cut and the panel does
  // not jump.
  int statusWidth = 0;
  for (const char* text : {kReady, kPublishing, kStopped})
    statusWidth = std::max(statusWidth, StatusPanel->fontMetrics().horizontalAdvance(text));
  StatusPanel->setMinimumWidth(statusWidth + kPanelMargin);
}

// The three switches of publishing by comparison, in the row between the buttons and the log.
void TForm1::CreateCompareControls(const TvxFormDefaults& defaults) {
  const auto box = [this](const char* name, const char* text, const char* tip, int x, int w, bool checked) {
    auto* check = new QCheckBox(text, pnlMain);
    check->setObjectName(name);
    check->setGeometry(x, 198, w, 17);
    check->setToolTip(tip);
    check->setChecked(checked);
    return check;
  };
  cbOnlyChanged = box("cbOnlyChanged", "Only changed files",
                      "List the destination first and send only files whose size or time differs", 60, 140,
                      defaults.OnlyChanged);
  cbDeleteExtraneous = box("cbDeleteExtraneous", "Delete extraneous files",
                           "After every upload succeeded, delete remote files that no longer exist here", 210,
                           165, defaults.DeleteExtraneous);
  cbAtomicUploads = box("cbAtomicUploads", "Atomic uploads",
                        "Upload under a temporary name and rename it, so no half-written file shows", 390,
                        140, defaults.AtomicUploads);
  cbDetails = box("cbDetails", "Details",
                  "Show the dialogue with the server in the log (commands and replies, HTTP headers); "
                  "passwords are masked",
                  540, 69, false);
}

void TForm1::CreateSiteControls() {
  cbSite = new QComboBox(pnlMain);
  cbSite->setObjectName("cbSite");
  cbSite->setGeometry(345, 37, 180, 21);
  cbSite->setToolTip("A saved destination: its URL, account and options (vxpublish --site uses the same)");
  btnSaveSite = new QPushButton("Save site...", pnlMain);
  btnSaveSite->setObjectName("btnSaveSite");
  btnSaveSite->setGeometry(530, 36, 79, 23);
  btnSaveSite->setToolTip("Save this destination under a name; its password goes to the secret store only");
  LoadSites({});
  connect(cbSite, &QComboBox::activated, this, &TForm1::SiteChosen);
  connect(btnSaveSite, &QPushButton::clicked, this, &TForm1::btnSaveSiteClick);
}

void TForm1::LoadSites(const QString& select) {
  try {
    FSites = LoadCliConfig(DefaultSitesPath());
  } catch (const std::exception& e) {
    FSites = {};
    cbSite->setToolTip(QString::fromLocal8Bit(e.what()));
  }
  cbSite->clear();
  cbSite->addItem("(saved sites)");
  for (const TvxConfigSection& site : FSites.Sites)
    cbSite->addItem(FromBytes(site.Name));
  cbSite->setCurrentIndex(std::max(0, cbSite->findText(select)));
}

void TForm1::SiteChosen(int index) {
  const TvxConfigSection* const site = index > 0 ? FSites.Find(ToBytes(cbSite->itemText(index))) : nullptr;
  if (!site) return;
  const auto flag = [](const std::string& v) {
    return v == "yes" || v == "true" || v == "on" || v == "1" || v.empty();
  };
  QString url = edtFtpDir->text(), user = edtUser->text(), password;
  // An object store other than AWS is named by the site, as vxpublish --site takes it.
  FStoreEndpoint.clear();
  FStoreRegion.clear();
  for (const TvxConfigEntry& entry : site->Entries) {
    const QString value = FromBytes(entry.Value);
    if (entry.Key == "url")
      url = value;
    else if (entry.Key == "user")
      user = value;
    else if (entry.Key == "local")
      edtLocalFolder->setText(value);
    else if (entry.Key == "mask")
      edtFileMask->setText(value);
    else if (entry.Key == "password-file")
      password = FirstLineOf(value);
    else if (entry.Key == "active")
      cbPassiveMode->setChecked(!flag(entry.Value));
    else if (entry.Key == "passive")
      cbPassiveMode->setChecked(flag(entry.Value));
    else if (entry.Key == "skip-unchanged")
      cbOnlyChanged->setChecked(flag(entry.Value));
    else if (entry.Key == "delete")
      cbDeleteExtraneous->setChecked(flag(entry.Value));
    else if (entry.Key == "atomic")
      cbAtomicUploads->setChecked(flag(entry.Value));
    else if (entry.Key == "endpoint")
      FStoreEndpoint = entry.Value;
    else if (entry.Key == "region")
      FStoreRegion = entry.Value;
  }
  // The site's own secret first, as vxpublish --site takes it; it belongs to the site's destination only.
  if (TvxSecretStore* const store = DesktopSecretStore())
    if (const auto secret = store->Lookup(SiteSecretKey(site->Name))) password = FromBytes(*secret);
  if (!password.isEmpty()) FPasswords[DestinationKey(url, user)] = password;
  FPasswordTyped = false;
  edtFtpDir->setText(url);
  edtUser->setText(user);
  DestinationChanged();
}

void TForm1::btnSaveSiteClick() {
  const QString name = AskSiteName(cbSite->currentIndex() > 0 ? cbSite->currentText() : QString()).trimmed();
  if (name.isEmpty()) return;
  if (name.contains('[') || name.contains(']') || name == "defaults") {
    ShowMessage(QString("\"%1\" cannot name a site: no brackets, and not \"defaults\".").arg(name));
    return;
  }
  const auto on = [](const QCheckBox* box) { return box->isChecked() ? std::string("yes") : std::string(); };
  const std::string site = ToBytes(name);
  try {
    // A password typed into the URL stays out of the file like the other one.
    SaveSiteSection(DefaultSitesPath(), site,
                    {{"url", UrlWithoutPassword(ToBytes(edtFtpDir->text()))},
                     {"user", ToBytes(edtUser->text())},
                     {"local", ToBytes(edtLocalFolder->text())},
                     {"mask", ToBytes(edtFileMask->text())},
                     {"active", cbPassiveMode->isChecked() ? std::string() : std::string("yes")},
                     {"skip-unchanged", on(cbOnlyChanged)},
                     {"delete", on(cbDeleteExtraneous)},
                     {"atomic", on(cbAtomicUploads)}});
  } catch (const std::exception& e) {
    ShowMessage(QString::fromLocal8Bit(e.what()));
    return;
  }
  if (TvxSecretStore* const store = DesktopSecretStore()) {
    if (!cbRememberPassword->isChecked())
      store->Remove(SiteSecretKey(site));
    else if (!store->Store(SiteSecretKey(site), ToBytes(edtPassword->text())))
      ShowMessage(kPasswordNotKept);
  }
  KeepPasswordForDestination();
  LoadSites(name);
}

void TForm1::SetTabOrder() {
  QWidget* const order[] = {edtLocalFolder,
                            edtFtpDir,
                            edtUser,
                            edtPassword,
                            cbPassiveMode,
                            btnPublish,
                            btnStop,
                            memLog,
                            edtFileMask,
                            btnBrowse,
                            cbRememberPassword,
                            cbOnlyChanged,
                            cbDeleteExtraneous,
                            cbAtomicUploads};
  for (size_t i = 0; i + 1 < std::size(order); ++i)
    setTabOrder(order[i], order[i + 1]);
}

void TForm1::BindUploader() {
  TvxMultiUploader& u = *FUploader;
  u.SetInternetAgent("Mozilla/4.0 (compatible; Vexanet)");
  u.SetForceRemoteDir(true);
  u.SetMakeRemoteCollections(true); // a PUT into a missing WebDAV folder makes it first
  u.SetPublishFileMask("*.*");
  // As the command line: hidden folders such as .well-known go along, links out of the folder do not.
  u.SetPublishHiddenFolders(true);
  u.SetPublishFollowLinks(false);
  u.SetPublishEmptyFolders(true);
  u.SetStopOnFatalErrors(true);     // a wrong password or an unreachable server ends the run soon
  u.SetEndOnPermanentRefusal(true); // as does a refusal that retrying cannot change
  u.OnIsBusyChanged = [this](TvxCustomInternetControl*) { vxMultiUploaderIsBusyChanged(); };
  u.OnProcessCompleted = [this](TvxMultiInternetControl*, TvxInternetItem* item) {
    vxMultiUploaderProcessCompleted(item);
  };
  u.OnPrepareItemToPublish = [this](TvxMultiUploader*, TvxUploadItem* item, bool& canProceed, bool& handled) {
    vxMultiUploaderPrepareItemToPublish(item, canProceed, handled);
  };
  u.OnPublishReport = [this](TvxMultiUploader*, TvxPublishReport kind, const std::string& url,
                             const std::string& text) { vxMultiUploaderPublishReport(kind, url, text); };
  u.OnHostKeyUnknown = [this](TvxMultiInternetControl*, TvxInternetItem*, const std::string& host,
                              const std::string& fingerprint,
                              bool& accept) { accept = vxMultiUploaderHostKeyUnknown(host, fingerprint); };
  // The certificate recovery: a fault the user accepts is let pass for the session.
  u.SetUseInternetErrorDialog(true);
  u.OnInternetErrorDialog = [this](TvxMultiInternetControl*, TvxInternetItem* item, HINTERNET handle,
                                   uint32_t error) {
    return vxMultiUploaderInternetErrorDialog(item, handle, error);
  };
  u.OnDataItemProceed = [this](TvxMultiInternetControl*, TvxInternetItem*, TvxResourceInfo*,
                               TvxResourceStateItem*, const uint8_t*, int32_t size) {
    FProgress.AddBytes(size);
    ShowProgress();
  };
}

void TForm1::BindPassword(const TvxFormDefaults& defaults) {
  if (!defaults.Password.isEmpty())
    FPasswords[defaults.PasswordFor.isEmpty() ? DestinationKey(defaults.FtpDir, defaults.User)
                                              : defaults.PasswordFor] = defaults.Password;
  DestinationChanged();
  connect(edtFtpDir, &QLineEdit::textChanged, this, &TForm1::DestinationChanged);
  connect(edtUser, &QLineEdit::textChanged, this, &TForm1::DestinationChanged);
  connect(edtPassword, &QLineEdit::textEdited, this, [this] { FPasswordTyped = true; });
}

QString TForm1::CurrentDestination() const {
  return DestinationKey(edtFtpDir->text(), edtUser->text());
}

void TForm1::DestinationChanged() {
  // A password typed since goes with the destination being typed; a given one stays with its own.
  if (FPasswordTyped) return;
  const auto known = FPasswords.find(CurrentDestination());
  edtPassword->setText(known == FPasswords.end() ? QString() : known->second);
}

void TForm1::KeepPasswordForDestination() {
  FPasswords[CurrentDestination()] = edtPassword->text();
  FPasswordTyped = false;
}

bool TForm1::CheckLocalFolder() {
  const QString problem = LocalFolderProblem(edtLocalFolder->text());
  lblLocalFolderProblem->setText(problem);
  lblLocalFolderProblem->setToolTip(problem);
  lblLocalFolderProblem->setVisible(!problem.isEmpty());
  Label2->setVisible(problem.isEmpty());
  if (!problem.isEmpty()) edtLocalFolder->setFocus();
  return problem.isEmpty();
}

void TForm1::btnPublishClick() {
  if (FUploader->IsBusy()) return;
  if (!CheckLocalFolder()) return;
  memLog->clear();
  FLogLines.clear();
  FAnswers.clear();
  FProgress = TvxProgress();
  FCounts = TRunCounts();
  FStopRequested = false;
  FRunEnded = false;
  FRunTime.start();
  FRunUser = ToBytes(edtUser->text());
  FRunPassword = ToBytes(edtPassword->text());
  TraceToLog(cbDetails->isChecked());
  FUploader->SetPublishFileMask(ToBytes(edtFileMask->text()));
  FUploader->SetPassiveFTPMode(cbPassiveMode->isChecked());
  FUploader->SetPublishSkipUnchanged(cbOnlyChanged->isChecked());
  FUploader->SetPublishDelete(cbDeleteExtraneous->isChecked());
  FUploader->SetPublishAtomic(cbAtomicUploads->isChecked());
  FUploader->SetPublishAccount(FRunUser, FRunPassword);
  TvxTransportSecurity security = FUploader->TransportSecurity();
  security.S3Endpoint = FStoreEndpoint;
  security.S3Region = FStoreRegion;
  FUploader->SetTransportSecurity(security);
  try {
    FUploader->Publish(ToBytes(edtLocalFolder->text()), ToBytes(edtFtpDir->text()), true);
  } catch (const std::exception& e) {
    ShowMessage(QString::fromLocal8Bit(e.what()));
    ShowProgress();
    return;
  }
  KeepPasswordForDestination();
  StoreSettings();
  if (!FUploader->IsBusy()) ShowRunCut(); // refused before anything started
  ShowProgress();
}

void TForm1::StoreSettings() {
  QSettings user("vxpublisher", "vxpublisher");
  user.setValue(SettingsKey("LocalFolder"), edtLocalFolder->text());
  // A password typed into the URL stays out of the file like the other one.
  user.setValue(SettingsKey("FtpDir"), FromBytes(UrlWithoutPassword(ToBytes(edtFtpDir->text()))));
  user.setValue(SettingsKey("User"), edtUser->text());
  user.setValue(SettingsKey("FileMask"), edtFileMask->text());
  user.setValue(SettingsKey("PassiveMode"), cbPassiveMode->isChecked());
  user.setValue(SettingsKey("RememberPassword"), cbRememberPassword->isChecked());
  user.setValue(SettingsKey("OnlyChanged"), cbOnlyChanged->isChecked());
  user.setValue(SettingsKey("DeleteExtraneous"), cbDeleteExtraneous->isChecked());
  user.setValue(SettingsKey("AtomicUploads"), cbAtomicUploads->isChecked());
  user.setValue(SettingsKey("WindowSize"), size());
  // Which destination the remembered password is for: not a secret, and never sent elsewhere.
  if (cbRememberPassword->isChecked())
    user.setValue(SettingsKey("PasswordFor"), CurrentDestination());
  else
    user.remove(SettingsKey("PasswordFor"));
  user.sync();
  StorePassword();
}

void TForm1::StorePassword() {
  TvxSecretStore* const store = DesktopSecretStore();
  if (!store) return;
  if (!cbRememberPassword->isChecked()) {
    store->Remove(kPasswordSecretKey);
    return;
  }
  if (!store->Store(kPasswordSecretKey, ToBytes(edtPassword->text()))) {
    cbRememberPassword->setChecked(false);
    ShowMessage(kPasswordNotKept);
  }
}

void TForm1::btnStopClick() {
  if (FUploader->IsBusy()) FStopRequested = true;
  FUploader->Stop();
}

bool TForm1::FormCloseQuery() {
  if (!FUploader->IsBusy()) return true;
  if (FQuitWhenStopped || !AskStopAndQuit()) return false;
  // The window closes once the run's items have ended and said so.
  FQuitWhenStopped = true;
  btnStopClick();
  return false;
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (FormCloseQuery())
    event->accept();
  else
    event->ignore();
}

void TForm1::btnBrowseClick() {
  const QString folder =
      QFileDialog::getExistingDirectory(this, "Source Local Folder", edtLocalFolder->text());
  if (!folder.isEmpty()) edtLocalFolder->setText(folder);
}

void TForm1::vxMultiUploaderIsBusyChanged() {
  const bool busy = FUploader->IsBusy();
  if (!busy) ShowRunCut();
  if (!busy && !FRunEnded) {
    FRunEnded = true;
    FRunSeconds = FRunTime.elapsed() / 1000.0;
  }
  StatusPanel->setText(busy ? kPublishing : FStopRequested ? kStopped : kReady);
  ShowProgress();
  ReportStatus(StatusPanel->text());
  if (!busy) TraceToLog(false);
  if (!busy && FQuitWhenStopped) QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void TForm1::TraceToLog(bool on) {
  if (!on) {
    if (FTracing) vxSetInetTraceSink(nullptr); // returns once no call is under way
    FTracing = false;
    return;
  }
  FTracing = true;
  auto numbers = std::make_shared<std::map<const void*, int>>(); // the sink is called one at a time
  vxSetInetTraceSink([this, numbers, password = FRunPassword](char direction, const void* connection,
                                                              std::string text) {
    if (password.size() >= 3)
      for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at))
        text.replace(at, password.size(), "****");
    const int number = numbers->try_emplace(connection, static_cast<int>(numbers->size()) + 1).first->second;
    QStringList lines = FromBytes(text).remove('\r').split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    // Called on a worker thread: the log is the window's.
    QMetaObject::invokeMethod(
        this,
        [this, number, direction, lines] {
          for (const QString& line : lines)
            AppendLog(QString("    [%1] %2 %3").arg(number).arg(QChar(direction)).arg(line));
        },
        Qt::QueuedConnection);
  });
}

void TForm1::ShowRunCut() {
  if (FUploader->FatalError().empty() || FUploader->UntriedCount() == 0) return;
  memLog->appendPlainText(QString("Not tried: %1 file(s): %2")
                              .arg(FUploader->UntriedCount())
                              .arg(FromBytes(FUploader->FatalError())));
}

void TForm1::ReportStatus(const QString& text) const {
  if (FStatusFile.isEmpty()) return;
  QSaveFile file(FStatusFile); // replaced whole, so a reader never sees half a line
  if (file.open(QIODevice::WriteOnly)) {
    file.write((text + '\n').toUtf8());
    file.commit();
  }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == pnlMain) LayOutMainPanel();
    if (watched == memLog->viewport()) ElideLogToWidth();
  }
  return TvxDemoBaseForm::eventFilter(watched, event);
}

void TForm1::LayOutMainPanel() {
  // The designed places hold at the designed width; what the window grows by goes to the
  // edits for folder and URL, the progress bar and the log.
  constexpr int rightMargin = 14, statusHeight = 19, logTop = 219;
  const int w = pnlMain->width(), h = pnlMain->height();
  for (QLineEdit* e : {edtLocalFolder, edtFtpDir})
    e->setGeometry(e->x(), e->y(), w - e->x() - rightMargin, e->height());
  // The saved sites keep to the right end of their row.
  btnSaveSite->move(w - rightMargin - btnSaveSite->width(), btnSaveSite->y());
  cbSite->move(btnSaveSite->x() - 5 - cbSite->width(), cbSite->y());
  ProgressBar->setGeometry(ProgressBar->x(), ProgressBar->y(), w - ProgressBar->x() - rightMargin,
                           ProgressBar->height());
  memLog->setGeometry(0, logTop, w, h - logTop - statusHeight);
  StatusBar1->setGeometry(0, h - statusHeight, w, statusHeight);
}

void TForm1::ApplyWindowSize(const QSize& stored) {
  if (stored.isValid()) resize(stored.expandedTo(minimumSize()));
  LayOutMainPanel();
  // Centred on the screen it opens on, as the window was designed.
  if (const QScreen* const screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

void TForm1::vxMultiUploaderProcessCompleted(TvxInternetItem* item) {
  // A published file shows its URL alone; anything else says what happened, so a failed
  // upload never looks like a published one.
  QString status;
  const TvxErrorList& errors = item->Errors();
  const QString lastError = errors.Count() > 0 ? FromBytes(errors.Text(errors.Count() - 1)) : QString();
  switch (item->Status()) {
  case psSuccess:
  case psErrors:
    ++FCounts.Published;
    break;
  case psTerminated:
    ++FCounts.Stopped;
    status = "  - stopped";
    break;
  default:
    ++FCounts.Failed;
    status = "  - FAILED";
    if (!lastError.isEmpty()) status += ": " + lastError;
    break;
  }
  AppendLog(FromBytes(ShownUrl(item->URL())), status);
  FProgress.FileFinished(item->Status() != psSuccess && item->Status() != psErrors);
  ShowProgress();
}

void TForm1::vxMultiUploaderPublishReport(TvxPublishReport kind, const std::string& url,
                                          const std::string& text) {
  const QString shown = FromBytes(ShownUrl(url));
  switch (kind) {
  case prUnchanged:
    ++FCounts.Unchanged;
    AppendLog(shown, "  - unchanged, skipped");
    break;
  case prDeleted:
    ++FCounts.Deleted;
    AppendLog(shown, "  - deleted");
    break;
  case prDeleteFailed:
    AppendLog(shown, "  - NOT deleted: " + FromBytes(text));
    break;
  case prWouldDelete:
    AppendLog(shown, "  - would be deleted");
    break;
  case prNotice:
    AppendLog("Note: " + FromBytes(text));
    break;
  case prStoredElsewhere:
    memLog->appendPlainText(shown + "  - FAILED: " + FromBytes(text));
    break;
  }
}

void TForm1::vxMultiUploaderPrepareItemToPublish(TvxUploadItem* item, bool&, bool& handled) {
  // The account the run was accepted with, whatever the edits show since.
  item->SetUserName(FRunUser);
  item->SetPassword(FRunPassword);
  handled = true;
  // The walk's size: an empty folder's item plans no bytes.
  const int64_t walked = FUploader->PreparedFileSize();
  FProgress.AddPlanned(walked >= 0 ? walked : QFileInfo(FromBytes(item->LocalFile())).size());
}

bool TForm1::AskOnce(const std::string& key, const QString& question) {
  const auto known = FAnswers.find(key);
  if (known != FAnswers.end()) return known->second;
  return FAnswers[key] = AskQuestion(question);
}

bool TForm1::vxMultiUploaderHostKeyUnknown(const std::string& host, const std::string& fingerprint) {
  // Accepted, the key goes into the known hosts file: later runs do not ask again.
  return AskOnce("host key " + host + " " + fingerprint,
                 QString("The server %1 is not known yet. Its host key has the fingerprint\n\n%2\n\n"
                         "Compare it with the one the server's administrator gives. Trust this key and "
                         "remember it?")
                     .arg(FromBytes(host), FromBytes(fingerprint)));
}

uint32_t TForm1::vxMultiUploaderInternetErrorDialog(TvxInternetItem* item, HINTERNET handle, uint32_t error) {
  if (error == 0) {
    // A 401 answer: the account typed in the window, as the transfer would send it without the dialog.
    for (const auto& [option, value] : {std::pair{INTERNET_OPTION_USERNAME, item->UserName()},
                                        std::pair{INTERNET_OPTION_PASSWORD, item->Password()}})
      vxInternetSetOption(handle, option, const_cast<char*>(value.c_str()),
                          static_cast<uint32_t>(value.size()));
    return ERROR_SUCCESS;
  }
  uint32_t ignore = 0;
  switch (error) {
  case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    ignore = SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
    break;
  case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    ignore = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    break;
  case ERROR_INTERNET_INVALID_CA:
    ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    break;
  default:
    return ERROR_CANCELLED;
  }
  TvxUrlParser url;
  url.Parse(item->URL());
  const QString problem = FromBytes(EvxInternetError::GetErrorText(static_cast<int32_t>(error)));
  if (!AskOnce("certificate " + url.Host() + " " + std::to_string(error),
               QString("%1\n\nThe server %2 may not be the one it claims to be. Connect anyway?")
                   .arg(problem, FromBytes(url.Host()))))
    return ERROR_CANCELLED;
  uint32_t flags = 0;
  uint32_t length = sizeof flags;
  vxInternetQueryOption(handle, INTERNET_OPTION_SECURITY_FLAGS, &flags, &length);
  flags |= ignore;
  vxInternetSetOption(handle, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  return ERROR_SUCCESS;
}

int TForm1::LogTextWidth() const {
  // The viewport less the document's margins on both sides and room for the cursor.
  return memLog->viewport()->width() - 2 * static_cast<int>(memLog->document()->documentMargin()) - 2;
}

void TForm1::AppendLog(const QString& head, const QString& tail) {
  FLogLines.emplace_back(head, tail);
  memLog->appendPlainText(ElideLogLine(head, tail, memLog->fontMetrics(), LogTextWidth()));
}

void TForm1::ElideLogToWidth() {
  const int width = LogTextWidth();
  if (width == FLogWidth) return;
  FLogWidth = width;
  if (FLogLines.empty()) return;
  QStringList lines;
  lines.reserve(static_cast<qsizetype>(FLogLines.size()));
  for (const auto& [head, tail] : FLogLines)
    lines.append(ElideLogLine(head, tail, memLog->fontMetrics(), width));
  memLog->setPlainText(lines.join('\n'));
  memLog->moveCursor(QTextCursor::End);
}

QString TForm1::RunSummary() const {
  // Files still waiting when the run was stopped never started, so no item reports them.
  const int64_t notStarted =
      std::max<int64_t>(0, FProgress.FilesPlanned() - FCounts.Published - FCounts.Failed - FCounts.Stopped);
  QStringList parts{QString("%1 published").arg(FCounts.Published)};
  for (const auto& [count, kind] :
       {std::pair{FCounts.Unchanged, "unchanged"}, std::pair{FCounts.Deleted, "deleted"},
        std::pair{FCounts.Failed, "failed"}, std::pair{FCounts.Stopped, "stopped"}})
    if (count > 0) parts.append(QString("%1 %2").arg(count).arg(kind));
  if (notStarted > 0) parts.append(QString("%1 not started").arg(notStarted));
  return parts.join(", ") +
         QString("; %1 in %2")
             .arg(QString::fromStdString(FormatBytes(static_cast<double>(FProgress.BytesDone()))),
                  QString::fromStdString(FormatDuration(FRunSeconds)));
}

void TForm1::ShowProgress() {
  if (FRunEnded) {
    // What the run did, without a rate or a time left that no longer run.
    ProgressPanel->setText(RunSummary());
    return;
  }
  if (FProgress.FilesPlanned() == 0) {
    ProgressPanel->clear();
    ProgressBar->setValue(0);
    return;
  }
  ProgressPanel->setText(
      QString::fromStdString(FProgress.Line(FRunTime.isValid() ? FRunTime.elapsed() / 1000.0 : 0)));
  const double planned = static_cast<double>(FProgress.BytesPlanned());
  const double fraction = planned > 0 ? static_cast<double>(FProgress.BytesDone()) / planned
                                      : static_cast<double>(FProgress.FilesDone()) / FProgress.FilesPlanned();
  ProgressBar->setValue(static_cast<int>(std::min(1.0, fraction) * 1000));
}
