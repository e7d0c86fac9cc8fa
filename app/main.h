#pragma once
// The publisher window: a source folder, a destination FTP directory, an account, a file mask
// and the passive-mode switch; "Publish" uploads the tree, "Stop" cancels, the log lists each
// finished file.

#include "app/DemoBaseFormUnit.h"
#include "app/vxQtMailboxPump.h"
#include "cli/vxCliOptions.h"
#include "transfer/vxMultiUploader.h"
#include "util/vxProgress.h"

#include <QElapsedTimer>
#include <QSize>
#include <QString>
#include <functional>
#include <map>
#include <memory>

class QCheckBox;
class QComboBox;
class QFontMetrics;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStatusBar;

// The window's starting values: built-in sample values, then what the user's settings file
// holds (written after each accepted Publish), then the environment. The password never comes
// from a file the window wrote: it is in the desktop's secret store when the user asked to
// remember it.
struct TvxFormDefaults {
  QString LocalFolder;
  QString FtpDir;
  QString User;
  QString Password;
  // The destination the password was given for (DestinationKey); empty: FtpDir and User above. The
  // password is offered only while the window's destination is that one.
  QString PasswordFor;
  QString FileMask = "*.*";
  bool PassiveMode = true;
  bool RememberPassword = false;
  // Publishing by comparing with the destination.
  bool OnlyChanged = false;
  bool DeleteExtraneous = false;
  bool AtomicUploads = false;
  QSize WindowSize; // invalid: the designed size
  static TvxFormDefaults Load();
};

// What a password is given for: the scheme, account, host and port of a destination URL (the account
// typed into the URL, else `user`). Another folder on the same server keeps the password.
QString DestinationKey(const QString& url, const QString& user);

// Shortens `head` (a URL) in the middle so that head and tail together fit `width` pixels of `metrics`;
// the tail (a file's status and error) stays whole, and the head keeps at least a third of the width.
QString ElideLogLine(const QString& head, const QString& tail, const QFontMetrics& metrics, int width);

class TForm1 : public TvxDemoBaseForm {
  Q_OBJECT
public:
  explicit TForm1(const TvxFormDefaults& defaults = TvxFormDefaults::Load(), QWidget* parent = nullptr);
  ~TForm1() override;

  TvxMultiUploader& vxMultiUploader() { return *FUploader; }
  // Shows a message to the user; tests replace it to see what would be shown.
  std::function<void(const QString&)> ShowMessage;
  // Asks the user a yes/no question (an unknown SSH host key, a bad certificate); true for yes.
  // Tests replace it to answer.
  std::function<bool(const QString&)> AskQuestion;
  // Asked when the window is closed during a run: true stops the run and closes the window once it
  // ended. Tests replace it to answer.
  std::function<bool()> AskStopAndQuit;
  // Asks the name to save the destination under, offering `suggestion`; "" to cancel. Tests replace it.
  std::function<QString(const QString& suggestion)> AskSiteName;

  QLabel *Label1, *Label2, *Label3, *Label4, *Label5, *Label6, *Label7, *Label8;
  QLabel* lblLocalFolderProblem; // above the source folder: why Publish cannot start from it
  // The saved sites, shared with vxpublish's sites file; each one's password in the secret store.
  QComboBox* cbSite;
  QPushButton* btnSaveSite;
  QLineEdit *edtLocalFolder, *edtFtpDir, *edtUser, *edtPassword, *edtFileMask;
  QCheckBox* cbPassiveMode;
  QCheckBox* cbRememberPassword; // disabled, and says so, where no secret store runs
  QCheckBox *cbOnlyChanged, *cbDeleteExtraneous, *cbAtomicUploads;
  QCheckBox* cbDetails; // the dialogue with the servers in the log, as vxpublish --debug prints it
  QPushButton *btnPublish, *btnStop, *btnBrowse;
  QPlainTextEdit* memLog;
  QStatusBar* StatusBar1;
  QLabel* StatusPanel;   // the first panel: "Ready", "Publishing..." or "Stopped"
  QLabel* ProgressPanel; // files and bytes done and the rate; after a run, its counts by kind
  QProgressBar* ProgressBar;

  void btnPublishClick();
  void btnStopClick();
  // True when the window may close now.
  bool FormCloseQuery();

protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  std::map<std::string, bool> FAnswers; // of this run's questions
  void CreateControls(const TvxFormDefaults& defaults);
  void SetTabOrder();
  void BindUploader();
  void vxMultiUploaderIsBusyChanged();
  void vxMultiUploaderProcessCompleted(TvxInternetItem* item);
  void vxMultiUploaderPrepareItemToPublish(TvxUploadItem* item, bool& canProceed, bool& handled);
  void vxMultiUploaderPublishReport(TvxPublishReport kind, const std::string& url, const std::string& text);
  void CreateCompareControls(const TvxFormDefaults& defaults);
  // The questions about a server not trusted yet: asked once per run for a host and its key or
  // certificate fault, the answer kept for the other files of the run.
  bool vxMultiUploaderHostKeyUnknown(const std::string& host, const std::string& fingerprint);
  uint32_t vxMultiUploaderInternetErrorDialog(TvxInternetItem* item, HINTERNET handle, uint32_t error);
  bool AskOnce(const std::string& key, const QString& question);
  void btnBrowseClick();
  void ShowProgress();
  // Why a rule ended the run early, once it is over.
  void ShowRunCut();
  // Places the controls for the main panel's size: edits and the log take the extra room.
  void LayOutMainPanel();
  void ApplyWindowSize(const QSize& stored);
  // What the user typed, kept for the next start after an accepted Publish.
  void StoreSettings();
  void StorePassword();
  void ReportStatus(const QString& text) const;
  // Says next to the field when the source folder is no folder; true when it is one.
  bool CheckLocalFolder();
  // The password follows its destination: leaving it empties the field, coming back refills it.
  void DestinationChanged();
  void KeepPasswordForDestination();
  void BindPassword(const TvxFormDefaults& defaults);
  QString CurrentDestination() const;
  // A log line: `head` (a URL) shortened in the middle to the log's width, `tail` kept whole.
  void AppendLog(const QString& head, const QString& tail = {});
  void ElideLogToWidth();
  int LogTextWidth() const;
  QString RunSummary() const;
  void LoadSites(const QString& select);
  void SiteChosen(int index);
  void btnSaveSiteClick();
  void CreateSiteControls();
  // Sends the engine's protocol log into the log while a run goes on.
  void TraceToLog(bool on);

  // The counts of a run by what happened to each file.
  struct TRunCounts {
    int Published = 0, Failed = 0, Stopped = 0, Unchanged = 0, Deleted = 0;
  };

  TvxQtMailboxPump FPump; // before the uploader: it must outlive the uploader's threads
  std::unique_ptr<TvxMultiUploader> FUploader;
  TvxProgress FProgress;
  QElapsedTimer FRunTime;
  QString FStatusFile; // VXPUBLISHER_STATUS_FILE: where scripts driving the window read its status
  // Passwords by the destination they were given for (loaded, or used by an accepted Publish).
  std::map<QString, QString> FPasswords;
  bool FPasswordTyped = false; // the field holds what the user typed since, for the destination being typed
  std::string FStoreEndpoint;  // an object store's address and region, from the chosen site
  std::string FStoreRegion;
  // The account of the running Publish, as it was when the run was accepted.
  std::string FRunUser, FRunPassword;
  TRunCounts FCounts;
  bool FStopRequested = false;
  bool FTracing = false;  // this window holds the engine's trace sink
  bool FRunEnded = false; // the panel shows the run's counts until the next Publish
  double FRunSeconds = 0;
  bool FQuitWhenStopped = false;
  std::vector<std::pair<QString, QString>> FLogLines; // whole, as the log shows them shortened
  int FLogWidth = 0;                                  // the width they were shortened to
  TvxCliConfig FSites;
};
