#include "http/vxCryptHash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/vxCryptUtils.h"
#include "util/vxUtils.h"

namespace {

std::string Hex(const TvxByteArray& bytes) {
  return LowerCase(BytesToHex(bytes, ""));
}

class TMissingProviderMd5 : public TvxMd5 {
public:
  std::string GetProviderName() override { return "no-such-provider"; }
};

class TUnknownAlgorithm : public TvxMd5 {
public:
  uint32_t GetAlgorithmId() override { return 0x7777; }
};

class TAnyProviderMd5 : public TvxMd5 {
public:
  std::string GetProviderName() override { return "   "; }
};

} // namespace

TEST(CryptHash, Md5HexMatchesTheTestSuiteOfItsDefinition) {
  const std::pair<std::string, std::string> suite[] = {
      {"", ""}, // no hash at all for an empty text
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : suite)
    EXPECT_EQ(Md5Hex(text), digest) << text;
  EXPECT_EQ(Md5Hex(std::string("\0\xFF", 2)).size(), 32u);
}

TEST(CryptHash, DoneStartsTheNextHash) {
  TvxMd5 md5;
  md5.Init();
  EXPECT_EQ(md5.GetHashSize(), 16);
  const TvxByteArray abc = {'x', 'a', 'b', 'c', 'y'};
  TvxByteArray digest;
  md5.Update(abc, 1, 3);
  md5.Done(digest);
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
  md5.Update(abc, 1, 1);
  md5.Update(abc, 2, 100); // the range is cut at the array's end
  md5.Update(abc, 9, 1);
  md5.Done(digest);
  EXPECT_EQ(Hex(digest), Md5Hex("abcy"));
  md5.Done(digest);
  EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");

  TAnyProviderMd5 any;
  any.Init();
  any.Update("abc", 3);
  any.Done(digest);
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CryptHash, FailuresCarryTheLibraryTextAndCode) {
  TMissingProviderMd5 missing;
  try {
    missing.Init();
    FAIL() << "no error";
  } catch (const EvxCryptError& e) {
    EXPECT_NE(e.ErrorCode(), 0);
    EXPECT_NE(e.Message().find("unsupported"), std::string::npos) << e.Message();
    EXPECT_EQ(e.Message().back() != '.', true);
  }
  TUnknownAlgorithm unknown;
  try {
    unknown.Init();
    FAIL() << "no error";
  } catch (const EvxCryptError& e) {
    EXPECT_NE(e.ErrorCode(), 0);
    EXPECT_NE(e.Message().find("unsupported algorithm"), std::string::npos) << e.Message();
  }
  // A code the library has no text for.
  EXPECT_EQ(GetCryptErrorText(0, "CryptAcquireContext"), "CryptAcquireContext error - 0");
  EXPECT_EQ(GetCryptErrorText(12345, "CryptHashData"), "CryptHashData error - 12345");
}

TEST(CryptHash, Md5HexFromSeveralThreadsAtOnce) {
  // Digest authorization hashes on every worker thread; the first use initialises the library.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (Md5Hex("abc") != "900150983cd24fb0d6963f7d28e17f72") ++wrong;
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong, 0);
}
