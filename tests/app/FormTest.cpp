// The publisher window driven as a user would: typing, clicking, closing, against a real FTP server.
#include "app/main.h"
#include "base/vxSecretStore.h"
#include "cli/vxCliSites.h"
#include "servers/FtpServer.h"
#include "servers/S3Server.h"
#include "servers/SshServer.h"
#include "servers/TlsFtpServer.h"
#include "servers/certs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

class TempTree {
public:
  TempTree() {
    char pattern[] = "/tmp/vxform-XXXXXX";
    Root = mkdtemp(pattern);
  }
  ~TempTree() { fs::remove_all(Root); }
  void Write(const std::string& relative, const std::string& content) const {
    const fs::path path = fs::path(Root) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string Root;
};

TvxFormDefaults NoDefaults() {
  return {};
}

void Type(QLineEdit* edit, const QString& text) {
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
}

// A window with the busy transitions and the messages it shows recorded.
struct FormUnderTest {
  explicit FormUnderTest(const TvxFormDefaults& defaults = NoDefaults()) : form(defaults) {
    form.ShowMessage = [this](const QString& text) { messages.push_back(text); };
    auto shown = form.vxMultiUploader().OnIsBusyChanged;
    form.vxMultiUploader().OnIsBusyChanged = [this, shown](TvxCustomInternetControl* sender) {
      shown(sender);
      statusTexts.push_back(form.StatusPanel->text());
    };
    form.vxMultiUploader().SetTryCount(1);
    form.show();
  }
  void Fill(const std::string& folder, const QString& url, const TvxFtpServer& server) {
    Type(form.edtLocalFolder, QString::fromStdString(folder));
    Type(form.edtFtpDir, url);
    Type(form.edtUser, QString::fromStdString(server.User()));
    Type(form.edtPassword, QString::fromStdString(server.Password()));
  }
  void Publish() {
    QTest::mouseClick(form.btnPublish, Qt::LeftButton);
    ASSERT_TRUE(WaitReady());
  }
  bool WaitReady(int ms = 30000, const QString& status = "Ready") {
    return QTest::qWaitFor([&] { return !form.vxMultiUploader().IsBusy(); }, ms) &&
           form.StatusPanel->text() == status;
  }
  // The password each item of a run was given.
  void RecordPasswords() {
    auto prepare = form.vxMultiUploader().OnPrepareItemToPublish;
    form.vxMultiUploader().OnPrepareItemToPublish =
        [this, prepare](TvxMultiUploader* sender, TvxUploadItem* item, bool& canProceed, bool& handled) {
          prepare(sender, item, canProceed, handled);
          passwordsSent.push_back(item->Password());
        };
  }
  QStringList LogLines() const { return form.memLog->toPlainText().split('\n', Qt::SkipEmptyParts); }

  TForm1 form;
  std::vector<QString> messages;
  std::vector<QString> statusTexts;
  std::vector<std::string> passwordsSent;
};

QString FtpUrl(const TvxFtpServer& server, const std::string& path) {
  return QString("ftp://127.0.0.1:%1%2").arg(server.Port()).arg(QString::fromStdString(path));
}

// The window's settings file, emptied, and its bytes.
void ForgetStoredSettings() {
  QSettings("vxpublisher", "vxpublisher").clear();
}
QByteArray StoredSettingsBytes() {
  QFile file(QSettings("vxpublisher", "vxpublisher").fileName());
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(PublisherWindow, StartsWithTheDesignedControls) {
  FormUnderTest t;
  EXPECT_EQ(t.form.windowTitle(), "Publish FTP directory - Sample");
  EXPECT_EQ(t.form.StatusPanel->text(), "Ready");
  EXPECT_EQ(t.form.edtFileMask->text(), "*.*");
  EXPECT_EQ(t.form.edtPassword->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(t.form.cbPassiveMode->isChecked()) << "passive by default, as the command line";
  EXPECT_TRUE(TvxFormDefaults().PassiveMode);
  EXPECT_EQ(t.form.btnPublish->geometry(), QRect(23, 169, 75, 25));
  EXPECT_EQ(t.form.memLog->geometry(), QRect(0, 219, 623, 125));
  EXPECT_EQ(t.form.vxMultiUploader().InternetAgent(), "Mozilla/4.0 (compatible; Vexanet)");
  // Tab order runs through the edits, the switch and the buttons as designed.
  EXPECT_EQ(t.form.edtLocalFolder->nextInFocusChain(), t.form.edtFtpDir);
  EXPECT_EQ(t.form.btnStop->nextInFocusChain(), t.form.memLog);
  // The status panel holds either text whole, in the window's own font.
  for (const char* text : {"Ready", "Publishing...", "Stopped"})
    EXPECT_GE(t.form.StatusPanel->width(), t.form.StatusPanel->fontMetrics().horizontalAdvance(text)) << text;
  // Centred on the screen.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE((t.form.geometry().center() - screen.center()).manhattanLength(), 4); // halves round
}

TEST(PublisherWindow, GrowsWithTheLogTakingTheExtraRoom) {
  FormUnderTest t;
  EXPECT_EQ(t.form.minimumSize(), QSize(623, 441));
  const QRect publish = t.form.btnPublish->geometry();
  const int urlWidth = t.form.edtFtpDir->width();
  t.form.resize(900, 700);
  QTest::qWait(10);
  const int panelHeight = 700 - 78;
  EXPECT_EQ(t.form.memLog->geometry(), QRect(0, 219, 900, panelHeight - 219 - 19));
  EXPECT_EQ(t.form.StatusBar1->geometry(), QRect(0, panelHeight - 19, 900, 19));
  EXPECT_EQ(t.form.edtFtpDir->width(), urlWidth + 900 - 623);
  EXPECT_EQ(t.form.btnPublish->geometry(), publish);
  EXPECT_LE(t.form.ProgressBar->geometry().right(), 900);
}

TEST(PublisherWindow, PublishesATreeAndLogsEachFile) {
  TvxFtpServer server;
  TempTree tree;
  tree.Write("index.html", "<h1>hi</h1>");
  tree.Write("css/site.css", "body{}");
  tree.Write("docs/deep/notes #1.txt", std::string(100000, 'x'));
  for (const bool passive : {false, true}) {
    FormUnderTest t;
    t.Fill(tree.Root, FtpUrl(server, passive ? "/passive" : "/active"), server);
    if (!passive) QTest::mouseClick(t.form.cbPassiveMode, Qt::LeftButton, {}, QPoint(5, 8));
    ASSERT_EQ(t.form.cbPassiveMode->isChecked(), passive);
    QTest::mouseClick(t.form.btnPublish, Qt::LeftButton);
    ASSERT_TRUE(t.WaitReady());
    EXPECT_EQ(t.statusTexts, (std::vector<QString>{"Publishing...", "Ready"}));
    EXPECT_TRUE(t.messages.empty());
    const QStringList lines = t.LogLines();
    ASSERT_EQ(lines.size(), 3) << t.form.memLog->toPlainText().toStdString();
    for (const QString& line : lines) {
      EXPECT_FALSE(line.contains("FAILED")) << line.toStdString();
      EXPECT_FALSE(line.contains('%')) << "names are shown as written: " << line.toStdString();
    }
    EXPECT_TRUE(lines.contains(
        FtpUrl(server, (passive ? "/passive" : "/active") + std::string("/docs/deep/notes #1.txt"))))
        << t.form.memLog->toPlainText().toStdString();
    const std::string dir = passive ? "/passive/" : "/active/";
    EXPECT_EQ(server.ReadFile(dir + "index.html"), "<h1>hi</h1>");
    EXPECT_EQ(server.ReadFile(dir + "css/site.css"), "body{}");
    EXPECT_EQ(server.ReadFile(dir + "docs/deep/notes #1.txt"), std::string(100000, 'x'));
  }
}

TEST(PublisherWindow, EmptyFolderClearsTheLogAndStaysReady) {
  TvxFtpServer server;
  TempTree tree;
  FormUnderTest t;
  t.form.memLog->setPlainText("old line");
  t.Fill(tree.Root, FtpUrl(server, "/x"), server);
  QTest::mouseClick(t.form.btnPublish, Qt::LeftButton);
  QTest::qWait(50);
  EXPECT_TRUE(t.form.memLog->toPlainText().isEmpty());
  EXPECT_TRUE(t.statusTexts.empty());
  EXPECT_EQ(t.form.StatusPanel->text(), "Ready");
  QTest::mouseClick(t.form.btnStop, Qt::LeftButton); // idle: nothing visible happens
  EXPECT_TRUE(t.statusTexts.empty());
  EXPECT_TRUE(t.messages.empty());
}

namespace {

// A server slow enough that a run of big files is still going when the test acts on it.
TvxFtpServerOptions Slow() {
  TvxFtpServerOptions slow;
  slow.ThrottleBytesPerSecond = 64 * 1024;
  return slow;
}
void WriteBigFiles(const TempTree& tree, int count) {
  for (int i = 0; i < count; ++i)
    tree.Write("big" + std::to_string(i) + ".bin", std::string(2 * 1024 * 1024, 'b'));
}

} // namespace

TEST(PublisherWindow, BusyWindowIgnoresPublishAndStopSaysStoppedWithTheCountsByKind) {
  TvxFtpServer server(Slow());
  TempTree tree;
  tree.Write("small.txt", "s");
  WriteBigFiles(tree, 8);
  FormUnderTest t;
  t.form.vxMultiUploader().SetMaxStartedItems(2); // the others wait in the queue
  t.Fill(tree.Root, FtpUrl(server, "/slow"), server);
  QTest::mouseClick(t.form.btnPublish, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return t.form.StatusPanel->text() == "Publishing..."; }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return t.form.ProgressPanel->text().contains(" files, "); }, 10000));

  t.form.memLog->appendPlainText("marker");
  QTest::mouseClick(t.form.btnPublish, Qt::LeftButton);
  EXPECT_TRUE(t.form.memLog->toPlainText().contains("marker")) << "a busy Publish must not clear the log";
  EXPECT_TRUE(t.messages.empty());

  QTest::mouseClick(t.form.btnStop, Qt::LeftButton);
  ASSERT_TRUE(t.WaitReady(10000, "Stopped")) << t.form.StatusPanel->text().toStdString();
  // Two uploads ran at once; the others never started.
  ASSERT_TRUE(QTest::qWaitFor([&] { return t.LogLines().size() == 3; }, 5000))
      << t.LogLines().join('\n').toStdString();
  const QStringList lines = t.LogLines();
  const auto stopped = lines.filter(" - stopped").size();
  const auto published = lines.size() - 1 - stopped; // less the marker
  EXPECT_EQ(lines.filter("FAILED").size(), 0) << lines.join('\n').toStdString();
  // Stopped files are counted as stopped, not failed, and no rate or time left stays behind.
  const QString panel = t.form.ProgressPanel->text();
  QString counts = QString("%1 published, ").arg(published);
  if (stopped > 0) counts += QString("%1 stopped, ").arg(stopped);
  EXPECT_TRUE(panel.startsWith(counts + QString("%1 not started; ").arg(9 - published - stopped)))
      << panel.toStdString();
  for (const char* stale : {"/s", "ETA", "failed"})
    EXPECT_FALSE(panel.contains(stale)) << panel.toStdString();
  EXPECT_EQ(t.statusTexts.back(), "Stopped");
  EXPECT_TRUE(t.form.close());
}

TEST(PublisherWindow, ClosingDuringARunOffersStopAndQuit) {
  TvxFtpServer server(Slow());
  TempTree tree;
  WriteBigFiles(tree, 4);
  FormUnderTest t;
  int asked = 0;
  bool answer = false;
  t.form.AskStopAndQuit = [&] {
    ++asked;
    return answer;
  };
  t.Fill(tree.Root, FtpUrl(server, "/slow"), server);
  QTest::mouseClick(t.form.btnPublish, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return t.form.StatusPanel->text() == "Publishing..."; }, 10000));

  // Kept publishing: nothing changes.
  EXPECT_FALSE(t.form.close());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(t.form.isVisible());
  EXPECT_TRUE(t.form.vxMultiUploader().IsBusy());

  // Stop and quit: the run stops, then the window closes by itself; asking again meanwhile changes nothing.
  answer = true;
  EXPECT_FALSE(t.form.close()) << "the window waits for the run to end";
  EXPECT_FALSE(t.form.close());
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !t.form.isVisible(); }, 15000));
  EXPECT_FALSE(t.form.vxMultiUploader().IsBusy());
  EXPECT_EQ(t.form.StatusPanel->text(), "Stopped");
  EXPECT_TRUE(t.messages.empty());
}

TEST(PublisherWindow, FailedItemsSayWhyAndPasswordsNeverShow) {
  TvxFtpServer server;
  TempTree tree;
  tree.Write("a.txt", "a");
  FormUnderTest t;
  // The account is typed into the URL, and the password edit holds a wrong one.
  t.Fill(tree.Root, QString("ftp://%1:%2@127.0.0.1:%3/d").arg("tester", "wrongsecret").arg(server.Port()),
         server);
  Type(t.form.edtPassword, "wrongsecret");
  QTest::mouseClick(t.form.btnPublish, Qt::LeftButton);
  ASSERT_TRUE(t.WaitReady());
  const QStringList lines = t.LogLines();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].contains("FAILED")) << lines[0].toStdString();
  EXPECT_FALSE(lines[0].contains("wrongsecret")) << lines[0].toStdString();
  EXPECT_FALSE(server.Exists("/d/a.txt"));
}

// Comparing with the destination logs in first: its refusal ends the run there, and the log says why.
TEST(PublisherWindow, AWrongPasswordWhileComparingEndsTheRunWithTheReason) {
  TvxFtpServer server;
  TempTree tree;
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    tree.Write(name, name);
  FormUnderTest t;
  t.form.vxMultiUploader().SetTryCount(3); // a refused login is not tried again all the same
  t.Fill(tree.Root, FtpUrl(server, "/d"), server);
  Type(t.form.edtPassword, "wrongsecret");
  t.form.cbOnlyChanged->setChecked(true);
  t.Publish();
  const QStringList lines = t.LogLines();
  ASSERT_EQ(lines.size(), 1) << lines.join(" | ").toStdString();
  EXPECT_TRUE(lines[0].startsWith("Not tried: 3 file(s): ")) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains("refused the login")) << lines[0].toStdString();
  EXPECT_FALSE(lines[0].contains("wrongsecret")) << lines[0].toStdString();
  EXPECT_EQ(server.WaitForCount("LOGINFAIL", 2, 300), 1);
  EXPECT_EQ(server.Count("CMD STOR"), 0);
}

TEST(PublisherWindow, RemembersWhatWasTypedAfterAnAcceptedPublishButNeverThePassword) {
  ForgetStoredSettings();
  TvxFtpServer server;
  TempTree tree;
  tree.Write("a.txt", "a");
  {
    FormUnderTest t;
    // A password typed into the URL must stay out of the file too.
    t.Fill(tree.Root, QString("ftp://tester:urlsecret@127.0.0.1:%1/kept").arg(server.Port()), server);
    Type(t.form.edtFileMask, "*.txt");
    QTest::mouseClick(t.form.cbPassiveMode, Qt::LeftButton, {},
                      QPoint(5, 8)); // active, away from the default
    t.form.resize(700, 500);
    EXPECT_FALSE(TvxFormDefaults::Load().FtpDir.contains("/kept")) << "nothing is stored before Publish";
    t.Publish();
  }
  const TvxFormDefaults stored = TvxFormDefaults::Load();
  EXPECT_EQ(stored.LocalFolder, QString::fromStdString(tree.Root));
  EXPECT_EQ(stored.FtpDir, QString("ftp://tester@127.0.0.1:%1/kept").arg(server.Port()));
  EXPECT_EQ(stored.User, QString::fromStdString(server.User()));
  EXPECT_EQ(stored.FileMask, "*.txt");
  EXPECT_FALSE(stored.PassiveMode);
  EXPECT_EQ(stored.WindowSize, QSize(700, 500));
  const QByteArray file = StoredSettingsBytes();
  EXPECT_FALSE(file.isEmpty());
  EXPECT_FALSE(file.contains(QByteArray::fromStdString(server.Password())));
  EXPECT_FALSE(file.contains("urlsecret"));

  // The next window opens with them.
  FormUnderTest again(stored);
  EXPECT_EQ(again.form.edtFileMask->text(), "*.txt");
  EXPECT_FALSE(again.form.cbPassiveMode->isChecked());
  EXPECT_EQ(again.form.size(), QSize(700, 500));
  ForgetStoredSettings();
}

TEST(PublisherWindow, OnlyChangedAndDeleteSayWhatTheyDidAndAreRemembered) {
  ForgetStoredSettings();
  TvxFtpServer server;
  TempTree tree;
  tree.Write("a.txt", "a");
  tree.Write("old/b.txt", "b");
  {
    FormUnderTest t;
    EXPECT_FALSE(t.form.cbOnlyChanged->isChecked());
    EXPECT_FALSE(t.form.cbDeleteExtraneous->isChecked());
    EXPECT_FALSE(t.form.cbAtomicUploads->isChecked());
    t.Fill(tree.Root, FtpUrl(server, "/site"), server);
    for (QCheckBox* box : {t.form.cbOnlyChanged, t.form.cbDeleteExtraneous, t.form.cbAtomicUploads})
      QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, 8));
    t.Publish();
    EXPECT_EQ(t.LogLines().size(), 2) << t.form.memLog->toPlainText().toStdString();
  }
  const TvxFormDefaults stored = TvxFormDefaults::Load();
  EXPECT_TRUE(stored.OnlyChanged && stored.DeleteExtraneous && stored.AtomicUploads);

  fs::remove_all(fs::path(tree.Root) / "old");
  FormUnderTest again(stored);
  EXPECT_TRUE(again.form.cbOnlyChanged->isChecked());
  again.Fill(tree.Root, FtpUrl(server, "/site"), server);
  again.Publish();
  const QStringList lines = again.LogLines();
  EXPECT_TRUE(lines.contains(FtpUrl(server, "/site/a.txt") + "  - unchanged, skipped"))
      << again.form.memLog->toPlainText().toStdString();
  EXPECT_TRUE(lines.contains(FtpUrl(server, "/site/old/b.txt") + "  - deleted"))
      << again.form.memLog->toPlainText().toStdString();
  EXPECT_FALSE(server.Exists("/site/old"));
  ForgetStoredSettings();
}

TEST(PublisherWindow, SaysItCannotRememberThePasswordWithoutASecretStore) {
  if (DesktopSecretStore()) GTEST_SKIP() << "a secret store runs here";
  ForgetStoredSettings();
  FormUnderTest t;
  EXPECT_FALSE(t.form.cbRememberPassword->isEnabled());
  EXPECT_EQ(t.form.cbRememberPassword->text(), "Cannot remember password");
  EXPECT_TRUE(t.form.cbRememberPassword->toolTip().contains("No secret store"));
  TvxFtpServer server;
  TempTree tree;
  t.Fill(tree.Root, FtpUrl(server, "/x"), server);
  t.Publish();
  EXPECT_FALSE(StoredSettingsBytes().contains(QByteArray::fromStdString(server.Password())));
  ForgetStoredSettings();
}

// Run by ctest under a D-Bus session of its own with gnome-keyring's secret service
// (tests/app/with-secret-service.sh), which sets VX_TEST_SECRET_SERVICE.
TEST(PublisherWindowSecretStore, RemembersThePasswordInTheSecretStoreOnly) {
  if (qEnvironmentVariableIsEmpty("VX_TEST_SECRET_SERVICE")) GTEST_SKIP() << "needs a secret service";
  ASSERT_NE(DesktopSecretStore(), nullptr);
  ForgetStoredSettings();
  TvxFtpServer server;
  TempTree tree;
  tree.Write("a.txt", "a");
  {
    FormUnderTest t;
    ASSERT_TRUE(t.form.cbRememberPassword->isEnabled());
    t.Fill(tree.Root, FtpUrl(server, "/r"), server);
    QTest::mouseClick(t.form.cbRememberPassword, Qt::LeftButton, {}, QPoint(5, 8));
    t.Publish();
    EXPECT_TRUE(t.messages.empty());
  }
  EXPECT_EQ(DesktopSecretStore()->Lookup("window password"), server.Password());
  EXPECT_FALSE(StoredSettingsBytes().contains(QByteArray::fromStdString(server.Password())));
  const TvxFormDefaults stored = TvxFormDefaults::Load();
  EXPECT_TRUE(stored.RememberPassword);
  EXPECT_EQ(stored.Password, QString::fromStdString(server.Password()));

  // The remembered password publishes again; switching the choice off forgets it.
  tree.Write("b.txt", "b");
  FormUnderTest again(stored);
  EXPECT_TRUE(again.form.cbRememberPassword->isChecked());
  QTest::mouseClick(again.form.cbRememberPassword, Qt::LeftButton, {}, QPoint(5, 8));
  again.Publish();
  EXPECT_EQ(server.ReadFile("/r/b.txt"), "b");
  EXPECT_EQ(DesktopSecretStore()->Lookup("window password"), std::nullopt);
  EXPECT_NE(TvxFormDefaults::Load().Password, QString::fromStdString(server.Password()));

  // A saved site keeps its own secret, where vxpublish --site finds it; another window gets it back.
  QTest::mouseClick(again.form.cbRememberPassword, Qt::LeftButton, {}, QPoint(5, 8));
  again.form.AskSiteName = [](const QString&) { return QString("kept"); };
  QTest::mouseClick(again.form.btnSaveSite, Qt::LeftButton);
  EXPECT_EQ(DesktopSecretStore()->Lookup("site kept"), server.Password());
  FormUnderTest third;
  ASSERT_EQ(third.form.cbSite->itemText(1), "kept");
  emit third.form.cbSite->activated(1);
  EXPECT_EQ(third.form.edtPassword->text(), QString::fromStdString(server.Password()));
  DesktopSecretStore()->Remove("site kept");
  fs::remove(DefaultSitesPath());
  ForgetStoredSettings();
}

// ---- Whose password ----

// What the window opens with for stored settings and environment, against the sample's
// destination (ftp://127.0.0.1:2121/forpublish, VexaTester) and its password.
TEST(PublisherWindow, TheSamplePasswordIsOfferedOnlyForTheSampleDestination) {
  const std::string passwordFile = fs::temp_directory_path() / ("vxform-pass-" + std::to_string(getpid()));
  std::ofstream(passwordFile) << "fromfile\n";
  struct Case {
    const char* name;
    QString storedUrl, storedUser; // empty: nothing stored
    const char* envUrl;            // VXPUBLISHER_FTP_DIR
    bool passwordFile;             // VXPUBLISHER_PASSWORD_FILE
    QString shown;
  } const cases[] = {
      {"first start", {}, {}, nullptr, false, "publishdemos"},
      {"another folder of the sample server", "ftp://127.0.0.1:2121/other/", "VexaTester", nullptr, false,
       "publishdemos"},
      {"the user's own server", "ftp://example.invalid/www", "deploy", nullptr, false, ""},
      {"the sample server, another account", "ftp://127.0.0.1:2121/forpublish", "deploy", nullptr, false, ""},
      {"the sample server on another port", "ftp://127.0.0.1:2122/forpublish", "VexaTester", nullptr, false,
       ""},
      {"the environment names another server", {}, {}, "ftp://127.0.0.1:9/x", false, ""},
      {"a password file for the environment's server", {}, {}, "ftp://127.0.0.1:9/x", true, "fromfile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetStoredSettings();
    if (!c.storedUrl.isEmpty()) {
      QSettings user("vxpublisher", "vxpublisher");
      user.setValue("sample/FtpDir", c.storedUrl);
      user.setValue("sample/User", c.storedUser);
    }
    if (c.envUrl) qputenv("VXPUBLISHER_FTP_DIR", c.envUrl);
    if (c.passwordFile) qputenv("VXPUBLISHER_PASSWORD_FILE", QByteArray::fromStdString(passwordFile));
    FormUnderTest t(TvxFormDefaults::Load());
    EXPECT_EQ(t.form.edtPassword->text(), c.shown);
    qunsetenv("VXPUBLISHER_FTP_DIR");
    qunsetenv("VXPUBLISHER_PASSWORD_FILE");
  }
  // Typing the sample's destination back offers its password again; leaving it empties the field.
  FormUnderTest t(TvxFormDefaults::Load());
  Type(t.form.edtFtpDir, "ftp://127.0.0.1:2121/forpublish");
  Type(t.form.edtUser, "VexaTester");
  EXPECT_EQ(t.form.edtPassword->text(), "publishdemos");
  Type(t.form.edtFtpDir, "ftp://deploy@example.invalid/www");
  EXPECT_EQ(t.form.edtPassword->text(), "");
  ForgetStoredSettings();
  fs::remove(passwordFile);
}

TEST(PublisherWindow, APasswordIsNeverSentToAnotherDestination) {
  ForgetStoredSettings();
  TvxFtpServer first;
  TvxFtpServerOptions otherAccount;
  otherAccount.Password = "other-secret";
  TvxFtpServer second(otherAccount);
  TempTree tree;
  tree.Write("a.txt", "a");
  const std::string samplePassword = "publishdemos";

  // A restart with the user's own server stored and no secret store: the sample password stays home.
  {
    QSettings user("vxpublisher", "vxpublisher");
    user.setValue("sample/FtpDir", FtpUrl(first, "/mine"));
    user.setValue("sample/User", QString::fromStdString(first.User()));
  }
  FormUnderTest t(TvxFormDefaults::Load());
  t.RecordPasswords();
  Type(t.form.edtLocalFolder, QString::fromStdString(tree.Root));
  t.Publish();
  EXPECT_EQ(t.passwordsSent, std::vector<std::string>{""});
  EXPECT_FALSE(first.Exists("/mine/a.txt"));

  // Typed for the first server and published there; moving to the second empties the field.
  Type(t.form.edtPassword, QString::fromStdString(first.Password()));
  t.Publish();
  EXPECT_EQ(first.ReadFile("/mine/a.txt"), "a");
  Type(t.form.edtFtpDir, FtpUrl(second, "/theirs"));
  EXPECT_EQ(t.form.edtPassword->text(), "");
  t.passwordsSent.clear();
  t.Publish();
  EXPECT_EQ(t.passwordsSent, std::vector<std::string>{""});
  EXPECT_EQ(second.Count("LOGIN "), 0);

  // Back on the first server its password is offered again.
  Type(t.form.edtFtpDir, FtpUrl(first, "/mine/again"));
  EXPECT_EQ(t.form.edtPassword->text(), QString::fromStdString(first.Password()));
  // What the user types before choosing the destination goes with the destination typed.
  Type(t.form.edtPassword, "other-secret");
  Type(t.form.edtFtpDir, FtpUrl(second, "/theirs"));
  t.passwordsSent.clear();
  t.Publish();
  EXPECT_EQ(t.passwordsSent, std::vector<std::string>{"other-secret"});
  EXPECT_EQ(second.ReadFile("/theirs/a.txt"), "a");
  for (const std::string& sent : t.passwordsSent)
    EXPECT_NE(sent, samplePassword);
  ForgetStoredSettings();
}

// ---- Telling what is wrong ----

TEST(PublisherWindow, AMissingSourceFolderIsNamedNextToTheField) {
  TvxFtpServer server;
  TempTree tree;
  tree.Write("a.txt", "a");
  struct Case {
    std::string folder;
    QString says;
  } const cases[] = {
      {tree.Root + "/forpublish", "This folder does not exist"},
      {tree.Root + "/a.txt", "This is a file, not a folder"},
      {"", "Choose the folder to publish"},
  };
  FormUnderTest t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    t.Fill(c.folder, FtpUrl(server, "/x"), server);
    EXPECT_FALSE(t.form.lblLocalFolderProblem->isVisible());
    QTest::mouseClick(t.form.btnPublish, Qt::LeftButton);
    EXPECT_TRUE(t.form.lblLocalFolderProblem->isVisible());
    EXPECT_EQ(t.form.lblLocalFolderProblem->text(), c.says);
    EXPECT_TRUE(t.statusTexts.empty());
    EXPECT_TRUE(t.messages.empty());
  }
  // Right over the field, in the place of the line it covers.
  EXPECT_EQ(t.form.lblLocalFolderProblem->x(), t.form.edtLocalFolder->x());
  EXPECT_LT(t.form.lblLocalFolderProblem->geometry().bottom(), t.form.edtLocalFolder->y());
  EXPECT_FALSE(t.form.Label2->isVisible());
  EXPECT_EQ(server.Count("CONNECT"), 0);
  // Editing the folder takes the message away; a real folder publishes.
  Type(t.form.edtLocalFolder, QString::fromStdString(tree.Root));
  EXPECT_FALSE(t.form.lblLocalFolderProblem->isVisible());
  EXPECT_TRUE(t.form.Label2->isVisible());
  t.Publish();
  EXPECT_FALSE(t.form.lblLocalFolderProblem->isVisible());
  EXPECT_EQ(server.ReadFile("/x/a.txt"), "a");
}

TEST(PublisherWindow, LongLogLinesAreShortenedInTheMiddleKeepingTheStatus) {
  TvxFtpServer server;
  TvxFtpServerOptions refuse;
  refuse.RefuseStor = true;
  TvxFtpServer refusing(refuse);
  TempTree tree;
  const std::string deep = std::string(120, 'd') + "/" + std::string(120, 'e');
  tree.Write(deep + "/last-name.txt", "x");
  FormUnderTest t;
  const QFontMetrics metrics = t.form.memLog->fontMetrics();
  const int width = t.form.memLog->viewport()->width();
  const QChar ellipsis(0x2026);

  // Published: the whole line fits, the server part and the file name stay.
  t.Fill(tree.Root, FtpUrl(server, "/site"), server);
  t.Publish();
  QStringList lines = t.LogLines();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith(FtpUrl(server, "/site/ddd"))) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].endsWith("eee/last-name.txt")) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains(ellipsis)) << lines[0].toStdString();
  EXPECT_LE(metrics.horizontalAdvance(lines[0]), width) << lines[0].toStdString();

  // Failed: the status and the error stay whole after the shortened URL.
  t.Fill(tree.Root, FtpUrl(refusing, "/site"), refusing);
  t.Publish();
  lines = t.LogLines();
  ASSERT_EQ(lines.size(), 1);
  const qsizetype status = lines[0].indexOf("  - FAILED: ");
  ASSERT_GT(status, 0) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].left(status).endsWith("last-name.txt")) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].left(status).contains(ellipsis)) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].endsWith("553 Could not create file.")) << lines[0].toStdString();

  // A wider window shows the whole line again.
  t.form.resize(4000, 500);
  QTest::qWait(10);
  lines = t.LogLines();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith(FtpUrl(refusing, "/site/" + deep + "/last-name.txt  - FAILED")))
      << lines[0].toStdString();
}

TEST(PublisherWindow, DetailsShowTheDialogueWithTheServerWithoutThePassword) {
  TvxFtpServer server;
  TempTree tree;
  tree.Write("a.txt", "a");
  for (const bool details : {true, false}) {
    SCOPED_TRACE(details ? "details" : "no details");
    FormUnderTest t;
    t.Fill(tree.Root, FtpUrl(server, details ? "/on" : "/off"), server);
    if (details) QTest::mouseClick(t.form.cbDetails, Qt::LeftButton, {}, QPoint(5, 8));
    t.Publish();
    QTest::qWait(50); // lines posted by the workers
    const QString log = t.form.memLog->toPlainText();
    for (const char* line : {"] > USER tester", "] > PASS ****", "] < 230 "})
      EXPECT_EQ(log.contains(line), details) << line << "\n" << log.toStdString();
    EXPECT_FALSE(log.contains(QString::fromStdString(server.Password()))) << log.toStdString();
    EXPECT_TRUE(t.LogLines().contains(FtpUrl(server, details ? "/on/a.txt" : "/off/a.txt")))
        << log.toStdString();
  }
}

// ---- Saved sites ----

TEST(PublisherWindow, ASavedSiteFillsTheFormAndPublishesWithItsOwnPassword) {
  TvxFtpServer server;
  TempTree tree;
  tree.Write("a.txt", "a");
  tree.Write("b.html", "b");
  const std::string passwordFile = tree.Root + ".pass";
  std::ofstream(passwordFile) << server.Password() << "\n";
  fs::create_directories(fs::path(DefaultSitesPath()).parent_path());
  std::ofstream(DefaultSitesPath()) << "# hand-written\n[defaults]\nparallel = 3\n\n[mine]\nurl = "
                                    << FtpUrl(server, "/mine").toStdString() << "\nuser = " << server.User()
                                    << "\npassword-file = " << passwordFile << "\nlocal = " << tree.Root
                                    << "\nmask = *.txt\nskip-unchanged = yes\nactive = yes\n";
  FormUnderTest t;
  ASSERT_EQ(t.form.cbSite->count(), 2);
  EXPECT_EQ(t.form.cbSite->itemText(1), "mine");
  t.form.cbSite->setCurrentIndex(1);
  emit t.form.cbSite->activated(1);
  EXPECT_EQ(t.form.edtFtpDir->text(), FtpUrl(server, "/mine"));
  EXPECT_EQ(t.form.edtUser->text(), QString::fromStdString(server.User()));
  EXPECT_EQ(t.form.edtLocalFolder->text(), QString::fromStdString(tree.Root));
  EXPECT_EQ(t.form.edtFileMask->text(), "*.txt");
  EXPECT_EQ(t.form.edtPassword->text(), QString::fromStdString(server.Password()));
  EXPECT_TRUE(t.form.cbOnlyChanged->isChecked());
  EXPECT_FALSE(t.form.cbPassiveMode->isChecked());
  // The site's password stays with the site's destination.
  Type(t.form.edtFtpDir, "ftp://127.0.0.1:9/elsewhere");
  EXPECT_EQ(t.form.edtPassword->text(), "");
  Type(t.form.edtFtpDir, FtpUrl(server, "/mine"));
  t.Publish();
  EXPECT_EQ(server.ReadFile("/mine/a.txt"), "a");
  EXPECT_FALSE(server.Exists("/mine/b.html"));
  fs::remove(DefaultSitesPath());
  fs::remove(passwordFile);
}

// An object store other than AWS is reached from the window through a saved site that names its endpoint,
// as vxpublish --site takes it; the key pair sits in the account fields.
TEST(PublisherWindow, ASavedSiteReachesAnObjectStoreByItsEndpoint) {
  if (const std::string why = TvxS3Server::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const TvxS3Server store;
  const std::string curl = "curl -s --aws-sigv4 aws:amz:us-east-1:s3 --user " + store.AccessKey() + ":" +
                           store.SecretKey() + " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' ";
  ASSERT_EQ(std::system((curl + "-o /dev/null -X PUT " + store.Endpoint() + "/site").c_str()), 0);
  TempTree tree;
  tree.Write("index.html", "<p>stored</p>");
  const std::string secretFile = tree.Root + ".secret";
  std::ofstream(secretFile) << store.SecretKey() << "\n";
  fs::create_directories(fs::path(DefaultSitesPath()).parent_path());
  std::ofstream(DefaultSitesPath()) << "[store]\nurl = s3://site/www/\nuser = " << store.AccessKey()
                                    << "\npassword-file = " << secretFile << "\nlocal = " << tree.Root
                                    << "\nendpoint = " << store.Endpoint() << "\n";
  FormUnderTest t;
  t.form.cbSite->setCurrentIndex(1);
  emit t.form.cbSite->activated(1);
  t.Publish();
  const std::string got = tree.Root + ".got";
  ASSERT_EQ(std::system((curl + "-o " + got + " " + store.Endpoint() + "/site/www/index.html").c_str()), 0);
  EXPECT_EQ(vxReadTextFile(got), "<p>stored</p>");
  fs::remove(DefaultSitesPath());
  fs::remove(secretFile);
  fs::remove(got);
}

TEST(PublisherWindow, SavingASiteWritesWhatVxpublishReadsAndNoPassword) {
  TvxFtpServer server;
  TempTree tree;
  fs::create_directories(fs::path(DefaultSitesPath()).parent_path());
  std::ofstream(DefaultSitesPath()) << "# kept\n[www]\nurl = ftp://old/\ntries = 2\n";
  FormUnderTest t;
  std::vector<QString> suggested;
  QString answer = "www";
  t.form.AskSiteName = [&](const QString& suggestion) {
    suggested.push_back(suggestion);
    return answer;
  };
  t.Fill(tree.Root, QString("ftp://tester:urlsecret@127.0.0.1:%1/w").arg(server.Port()), server);
  QTest::mouseClick(t.form.cbDeleteExtraneous, Qt::LeftButton, {}, QPoint(5, 8));
  QTest::mouseClick(t.form.btnSaveSite, Qt::LeftButton);
  EXPECT_TRUE(t.messages.empty());
  EXPECT_EQ(t.form.cbSite->currentText(), "www");
  std::ifstream in(DefaultSitesPath());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("urlsecret"), std::string::npos) << text;
  EXPECT_EQ(text.find(server.Password()), std::string::npos) << text;
  EXPECT_EQ(text.rfind("# kept\n[www]\n", 0), 0u) << text;
  const TvxCliOptions o = ParseCliOptions({"--site", "www"}, LoadCliConfig(DefaultSitesPath()));
  EXPECT_EQ(o.Url, QString("ftp://tester@127.0.0.1:%1/w").arg(server.Port()).toStdString());
  EXPECT_EQ(o.User, server.User());
  EXPECT_EQ(o.LocalFolder, tree.Root);
  EXPECT_EQ(o.Tries, 2) << "a setting the window does not know stays";
  EXPECT_TRUE(o.Delete);
  EXPECT_TRUE(o.Passive);
  EXPECT_FALSE(o.SkipUnchanged);

  // Saved again unchecked, the switch leaves the file; a new name adds a site.
  QTest::mouseClick(t.form.cbDeleteExtraneous, Qt::LeftButton, {}, QPoint(5, 8));
  QTest::mouseClick(t.form.btnSaveSite, Qt::LeftButton);
  EXPECT_FALSE(ParseCliOptions({"--site", "www"}, LoadCliConfig(DefaultSitesPath())).Delete);
  answer = "second";
  QTest::mouseClick(t.form.btnSaveSite, Qt::LeftButton);
  EXPECT_EQ(suggested, (std::vector<QString>{"", "www", "www"}));
  EXPECT_EQ(LoadCliConfig(DefaultSitesPath()).Sites.size(), 2u);
  ASSERT_EQ(t.form.cbSite->count(), 3);
  fs::remove(DefaultSitesPath());
}

// ---- Servers not trusted yet ----

TEST(PublisherWindow, AnUnknownHostKeyIsShownAndAskedOnceThenRemembered) {
  if (const std::string why = TvxSshServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  TvxSshServer server;
  TempTree tree;
  for (const char* name : {"a.txt", "b/c.txt", "b/d.txt"})
    tree.Write(name, name);
  const std::string knownHosts = tree.Root + ".known_hosts";
  const QString url =
      QString("sftp://127.0.0.1:%1%2").arg(server.Port()).arg(QString::fromStdString(server.RemotePath("")));
  std::vector<QString> questions;
  auto publish = [&](bool answer) {
    FormUnderTest t;
    TvxTransportSecurity security;
    security.KnownHosts = knownHosts;
    t.form.vxMultiUploader().SetTransportSecurity(security);
    t.form.AskQuestion = [&](const QString& text) {
      questions.push_back(text);
      return answer;
    };
    Type(t.form.edtLocalFolder, QString::fromStdString(tree.Root));
    Type(t.form.edtFtpDir, url + (answer ? "yes" : "no"));
    Type(t.form.edtUser, QString::fromStdString(server.User()));
    Type(t.form.edtPassword, QString::fromStdString(server.Password()));
    t.Publish();
    return t.LogLines();
  };

  // Refused: one question for every file of the run, nothing sent, nothing remembered. A refused server
  // ends the run, so files not yet at the question end stopped rather than failed.
  QStringList lines = publish(false);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_TRUE(questions[0].contains(QString::fromStdString(server.HostKeyFingerprint())))
      << questions[0].toStdString();
  EXPECT_GE(lines.filter("FAILED").size(), 1) << lines.join('\n').toStdString();
  EXPECT_EQ(lines.filter("FAILED").size() + lines.filter(" - stopped").size(), 3)
      << lines.join('\n').toStdString();
  EXPECT_FALSE(fs::exists(server.RemotePath("no/a.txt")));
  EXPECT_TRUE(!fs::exists(knownHosts) || fs::file_size(knownHosts) == 0);

  // Accepted: the run goes on and the key is kept, so the next run does not ask.
  lines = publish(true);
  EXPECT_EQ(questions.size(), 2u);
  EXPECT_EQ(lines.filter("FAILED").size(), 0) << lines.join('\n').toStdString();
  EXPECT_EQ(server.ReadFile("yes/b/c.txt"), "b/c.txt");
  publish(true);
  EXPECT_EQ(questions.size(), 2u) << "asked again about a remembered key";
  fs::remove(knownHosts);
}

TEST(PublisherWindow, ABadCertificateIsAskedAboutAndPassesOnlyWhenAccepted) {
  if (const std::string why = TvxTlsFtpServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  TvxTlsFtpServerOptions options;
  options.Certificate = ckSelfSigned;
  TvxTlsFtpServer server(options);
  TempTree tree;
  tree.Write("a.txt", "a");
  tree.Write("b.txt", "b");
  for (const bool answer : {false, true}) {
    SCOPED_TRACE(answer ? "accepted" : "refused");
    FormUnderTest t;
    std::vector<QString> questions;
    t.form.AskQuestion = [&](const QString& text) {
      questions.push_back(text);
      return answer;
    };
    Type(t.form.edtLocalFolder, QString::fromStdString(tree.Root));
    Type(t.form.edtFtpDir, QString("ftpes://127.0.0.1:%1/%2").arg(server.Port()).arg(answer ? "yes" : "no"));
    Type(t.form.edtUser, QString::fromStdString(server.User()));
    Type(t.form.edtPassword, QString::fromStdString(server.Password()));
    t.Publish();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_TRUE(questions[0].contains("untrusted authority")) << questions[0].toStdString();
    EXPECT_EQ(t.LogLines().filter("FAILED").isEmpty(), answer) << t.LogLines().join(QChar(10)).toStdString();
    EXPECT_EQ(server.Exists("/yes/a.txt"), answer);
  }
}

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The window stores what the user typed: keep that away from the real settings.
  char pattern[] = "/tmp/vxform-config-XXXXXX";
  const std::string config = mkdtemp(pattern);
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config));
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  fs::remove_all(config);
  return result;
}
