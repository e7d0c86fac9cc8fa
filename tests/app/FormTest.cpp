// The publisher window driven as a user would: typing, clicking, closing, against a real FTP server.
#include "app/main.h"
#include "servers/FtpServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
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
  return {"", "", "", ""};
}

void Type(QLineEdit* edit, const QString& text) {
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
}

// A window with the busy transitions and the messages it shows recorded.
struct FormUnderTest {
  FormUnderTest() {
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
  bool WaitReady(int ms = 30000) {
    return QTest::qWaitFor([&] { return !form.vxMultiUploader().IsBusy(); }, ms) &&
           form.StatusPanel->text() == "Ready";
  }
  QStringList LogLines() const { return form.memLog->toPlainText().split('\n', Qt::SkipEmptyParts); }

  TForm1 form{NoDefaults()};
  std::vector<QString> messages;
  std::vector<QString> statusTexts;
};

QString FtpUrl(const TvxFtpServer& server, const std::string& path) {
  return QString("ftp://127.0.0.1:%1%2").arg(server.Port()).arg(QString::fromStdString(path));
}

} // namespace

TEST(PublisherWindow, StartsWithTheDesignedControls) {
  FormUnderTest t;
  EXPECT_EQ(t.form.windowTitle(), "Publish FTP directory - Sample");
  EXPECT_EQ(t.form.StatusPanel->text(), "Ready");
  EXPECT_EQ(t.form.edtFileMask->text(), "*.*");
  EXPECT_EQ(t.form.edtPassword->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(t.form.cbPassiveMode->isChecked());
  EXPECT_EQ(t.form.btnPublish->geometry(), QRect(23, 169, 75, 25));
  EXPECT_EQ(t.form.memLog->geometry(), QRect(0, 219, 623, 125));
  EXPECT_EQ(t.form.vxMultiUploader().InternetAgent(), "Mozilla/4.0 (compatible; Vexanet)");
  // Tab order runs through the edits, the switch and the buttons as designed.
  EXPECT_EQ(t.form.edtLocalFolder->nextInFocusChain(), t.form.edtFtpDir);
  EXPECT_EQ(t.form.btnStop->nextInFocusChain(), t.form.memLog);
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
    if (passive) QTest::mouseClick(t.form.cbPassiveMode, Qt::LeftButton, {}, QPoint(5, 8));
    QTest::mouseClick(t.form.btnPublish, Qt::LeftButton);
    ASSERT_TRUE(t.WaitReady());
    EXPECT_EQ(t.statusTexts, (std::vector<QString>{"Publishing...", "Ready"}));
    EXPECT_TRUE(t.messages.empty());
    const QStringList lines = t.LogLines();
    ASSERT_EQ(lines.size(), 3) << t.form.memLog->toPlainText().toStdString();
    for (const QString& line : lines)
      EXPECT_FALSE(line.contains("FAILED")) << line.toStdString();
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

TEST(PublisherWindow, BusyWindowIgnoresPublishRefusesToCloseAndStops) {
  TvxFtpServerOptions slow;
  slow.ThrottleBytesPerSecond = 64 * 1024;
  TvxFtpServer server(slow);
  TempTree tree;
  for (int i = 0; i < 8; ++i)
    tree.Write("big" + std::to_string(i) + ".bin", std::string(2 * 1024 * 1024, 'b'));
  FormUnderTest t;
  t.Fill(tree.Root, FtpUrl(server, "/slow"), server);
  QTest::mouseClick(t.form.btnPublish, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return t.form.StatusPanel->text() == "Publishing..."; }, 10000));

  t.form.memLog->appendPlainText("marker");
  QTest::mouseClick(t.form.btnPublish, Qt::LeftButton);
  EXPECT_TRUE(t.form.memLog->toPlainText().contains("marker")) << "a busy Publish must not clear the log";
  EXPECT_TRUE(t.messages.empty());

  EXPECT_FALSE(t.form.close());
  ASSERT_EQ(t.messages.size(), 1u);
  EXPECT_EQ(t.messages[0], "Can not close the application. Please press the Stop button to cancel the "
                           "publishing process.");
  EXPECT_TRUE(t.form.isVisible());

  QTest::mouseClick(t.form.btnStop, Qt::LeftButton);
  ASSERT_TRUE(t.WaitReady(10000));
  for (const QString& line : t.LogLines()) {
    if (line == "marker") continue;
    EXPECT_TRUE(line.contains("stopped")) << line.toStdString();
  }
  EXPECT_TRUE(t.form.close());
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

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
