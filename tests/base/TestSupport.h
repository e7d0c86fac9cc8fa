#pragma once
// Helpers the tests of the lower layers share: a thread that runs a given body, guards that change
// a process-wide setting for one test, a scratch folder per test, a stream of short reads, and
// short ways to build and read string lists.

#include "base/vxCodePage.h"
#include "base/vxStream.h"
#include "base/vxStrings.h"
#include "base/vxSysUtils.h"
#include "base/vxThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

// A TThread whose body the test supplies; destroying it waits for its run.
class TBodyThread : public TThread {
public:
  explicit TBodyThread(std::function<void()> body) : FBody(std::move(body)) {}
  ~TBodyThread() override { WaitFor(); }

protected:
  void Execute() override { FBody(); }

private:
  std::function<void()> FBody;
};

// Runs a test under another ANSI code page and puts the previous one back.
class TAnsiCodePageGuard {
public:
  explicit TAnsiCodePageGuard(const std::string& name) : FOld(AnsiCodePageName()) {
    EXPECT_TRUE(SetAnsiCodePage(name)) << name;
  }
  ~TAnsiCodePageGuard() { SetAnsiCodePage(FOld); }
  TAnsiCodePageGuard(const TAnsiCodePageGuard&) = delete;
  TAnsiCodePageGuard& operator=(const TAnsiCodePageGuard&) = delete;

private:
  std::string FOld;
};

// Sets TZ for the lifetime of the guard.
class TTzGuard {
public:
  explicit TTzGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) FOld = old, FHadOld = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TTzGuard() {
    if (FHadOld)
      setenv("TZ", FOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TTzGuard(const TTzGuard&) = delete;
  TTzGuard& operator=(const TTzGuard&) = delete;

private:
  std::string FOld;
  bool FHadOld = false;
};

// Central Europe: UTC+1, daylight saving UTC+2 from the last Sunday of March to that of October.
inline constexpr const char* CentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

inline TvxDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return EncodeDate(y, mo, d) + EncodeTime(h, mi, s, ms);
}

// A fixture with a fresh folder of its own, removed with everything in it afterwards.
class TTempFolderTest : public ::testing::Test {
protected:
  TTempFolderTest() : FDir(MakeFolder()) {}
  ~TTempFolderTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(FDir, ignored);
  }
  std::string PathOf(const std::string& name) const { return (FDir / name).string(); }

  const std::filesystem::path FDir;

private:
  static std::filesystem::path MakeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vxtestXXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    return pattern;
  }
};

// A path for a file of the given name in a folder of this test process's own: ctest runs tests in
// parallel processes, so a fixed name directly in the temporary folder would be shared.
inline std::string ProcessTempPath(const std::string& name) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vxtest-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  return (folder / name).string();
}

// A source that hands out at most step bytes per Read, as pipes, sockets and composite
// streams may.
class TTrickleStream : public TStringStream {
public:
  TTrickleStream(std::string data, int32_t step) : TStringStream(std::move(data)), FStep(step) {}
  int32_t Read(void* buffer, int32_t count) override {
    return TStringStream::Read(buffer, std::min(count, FStep));
  }

private:
  int32_t FStep;
};

using Lines = std::vector<std::string>;

inline TStringList ListOf(std::initializer_list<const char*> lines) {
  TStringList list;
  for (const char* line : lines)
    list.Add(line);
  return list;
}

inline Lines Entries(const TStringList& list) {
  Lines result;
  for (int i = 0; i < list.Count(); ++i)
    result.push_back(list[i]);
  return result;
}

// The lines of a text, without their line breaks.
inline std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}
