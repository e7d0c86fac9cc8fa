#pragma once
// A scratch tree of local files the transfer tests publish or walk, the bytes to fill them, a
// bounded wait on this thread's mailbox and a worker thread run to its end.

#include "base/vxMessages.h"
#include "servers/FtpServer.h"
#include "transfer/vxMultiUploader.h"

#include <gtest/gtest.h>

#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

// A fresh folder under the system's temporary folder, removed with everything in it afterwards.
// Files remembers what File wrote, so a test can compare the remote end against it.
class TLocalTree {
public:
  TLocalTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx-tree-XXXXXX").string();
    Root = mkdtemp(pattern.data());
  }
  ~TLocalTree() {
    std::error_code ignored;
    std::filesystem::remove_all(Root, ignored);
  }
  TLocalTree(const TLocalTree&) = delete;
  TLocalTree& operator=(const TLocalTree&) = delete;

  void File(const std::string& relative, const std::string& content = "x") {
    std::filesystem::create_directories(Full(relative).parent_path());
    std::ofstream(Full(relative), std::ios::binary) << content;
    Files[relative] = content;
  }
  void Dir(const std::string& relative) const { std::filesystem::create_directories(Full(relative)); }
  void Link(const std::string& relative, const std::string& target) const {
    std::filesystem::create_directory_symlink(target, Full(relative));
  }
  std::string Path(const std::string& relative = "") const {
    return relative.empty() ? Root : Full(relative).string();
  }

  std::string Root;
  std::map<std::string, std::string> Files; // relative path -> content

private:
  std::filesystem::path Full(const std::string& relative) const {
    return std::filesystem::path(Root) / relative;
  }
};

// size bytes of noise, the same for the same seed.
inline std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  std::mt19937 random(seed);
  for (char& c : s)
    c = static_cast<char>(random());
  return s;
}

// Pumps this thread's mailbox until done holds (bounded, so a fault fails instead of hanging).
inline void PumpUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i)
    RunMessageLoop(done, 10);
  ASSERT_TRUE(done());
}

// Starts the thread and waits for it while delivering its events; the thread frees itself.
template <class T> void RunToEnd(std::unique_ptr<T> threader) {
  T* const running = threader.release();
  running->Start();
  running->WaitForEnd();
  ProcessMessages(); // the synchronizer's release, posted by the ended thread
}

// What one publishing run reported: counts, and the deleted URLs with the base cut off.
struct TPublishRun {
  int Uploaded = 0;
  int Failed = 0;
  int Unchanged = 0;
  std::vector<std::string> Deleted;
  std::vector<std::string> DeleteFailed;
  std::vector<std::string> Notices;
  std::vector<std::string> Errors;
};

// Records into `last` what the uploader's events report; `base` is the URL published to.
inline void RecordPublishRuns(TvxMultiUploader& uploader, TPublishRun& last, const std::string& base) {
  uploader.OnProcessCompleted = [&last](TvxMultiInternetControl*, TvxInternetItem* item) {
    ++(item->Status() == psSuccess ? last.Uploaded : last.Failed);
  };
  uploader.OnError = [&last](TvxMultiInternetControl*, TvxInternetItem*, const std::string& text, int32_t) {
    last.Errors.push_back(text);
  };
  uploader.OnPublishReport = [&last, base](TvxMultiUploader*, TvxPublishReport kind, const std::string& url,
                                           const std::string& text) {
    if (kind == prUnchanged) ++last.Unchanged;
    if (kind == prDeleted) last.Deleted.push_back(url.substr(base.size()));
    if (kind == prDeleteFailed) last.DeleteFailed.push_back(url.substr(base.size()));
    if (kind == prNotice) last.Notices.push_back(text);
  };
}

inline void SetMTime(const std::string& path, time_t when) {
  const utimbuf times{when, when};
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

// Names a listing and a comparison must carry through unchanged: a blank, UTF-8, "#", "%".
inline const std::vector<std::string> PublishedAwkwardNames = {"index.html", "a b/\xC3\xBC.txt",
                                                               "sub/c #1%.txt", "sub/deeper/100%.css"};

// The awkward names and twelve plain files many/f0.txt ... many/f11.txt, each dated `when`.
inline void FillComparedTree(TLocalTree& tree, time_t when) {
  for (const std::string& name : PublishedAwkwardNames)
    tree.File(name, "content of " + name);
  for (int i = 0; i < 12; ++i)
    tree.File("many/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  for (const auto& [name, content] : tree.Files)
    SetMTime(tree.Path(name), when);
}

// A run that compares the two sides against the FTP fixture's "/site/", one try each, the account set.
class TComparingPublish {
public:
  explicit TComparingPublish(const TvxFtpServer& server) : FServer(server) {
    Uploader.SetTryCount(1);
    Uploader.SetTimeOut(10000);
    Uploader.SetPassiveFTPMode(true);
    Uploader.SetPublishAccount(server.User(), server.Password());
    Uploader.OnPrepareItemToPublish = [&server](TvxMultiUploader*, TvxUploadItem* item, bool&, bool&) {
      item->SetUserName(server.User());
      item->SetPassword(server.Password());
    };
    RecordPublishRuns(Uploader, Last, Base());
  }
  std::string Base() const { return "ftp://127.0.0.1:" + std::to_string(FServer.Port()) + "/site/"; }
  TPublishRun Publish(const TLocalTree& tree) {
    Last = TPublishRun{};
    Uploader.Publish(tree.Path(), Base(), true);
    EXPECT_TRUE(RunMessageLoop([&] { return !Uploader.IsPublishing(); }, 60000));
    return Last;
  }

  TvxMultiUploader Uploader{nullptr};
  TPublishRun Last;

private:
  const TvxFtpServer& FServer;
};
