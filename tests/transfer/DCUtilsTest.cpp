/*
 * Pins down the small helpers around a transfer: turning an error code into text, throwing errors
 * as exceptions, copying what is known about a resource, and holding equal strings once in a pool.
 * The error text depends on state kept outside the objects, the last server reply and the last
 * error code, so the cases that need these set them before reading. The resource and pool cases
 * work on objects of their own.
 */
#include "transfer/vxDCUtils.h"

#include "base/vxLastError.h"
#include "inet/vxInetCore.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(DCUtilsErrorText, KnownAndUnknownCodes) {
  struct Case {
    int32_t Code;
    std::string Expected;
  };
  // ENOENT is found only among the errno texts. The last two codes are in neither place and appear
  // as signed decimals, so -5 stays "-5" and does not turn into 4294967291.
  const Case cases[] = {
      // The engine's text loses its full stop; the engine's table is searched before errno texts.
      {12002, "The operation timed out"},
      {ENOENT, "No such file or directory"},
      {99999, "Unknown error, code = 99999"},
      {-5, "Unknown error, code = -5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EvxInternetError::GetErrorText(c.Code), c.Expected) << c.Code;
}

TEST(DCUtilsErrorText, ExtendedErrorAddsTheServerReply) {
  vxInetSetLastResponse(550, "550 /x: No such file or directory\r\n");
  EXPECT_EQ(
      EvxInternetError::GetErrorText(12003),
      "The server returned extended information; Additional info: 550 /x: No such file or directory\r\n");

  // Without a reply on this thread only the message remains.
  vxInetSetLastResponse(0, "");
  EXPECT_EQ(EvxInternetError::GetErrorText(12003), "The server returned extended information");
}

TEST(DCUtilsErrorText, LeavesTheLastErrorAlone) {
  // Reading the reply text must not change the code a caller reads afterwards.
  vxInetSetLastResponse(530, "530 Login incorrect.");
  // Set after the reply is stored, so nothing that call does to the last error can affect the
  // check.
  SetLastError(12003);
  (void)EvxInternetError::GetErrorText(12003);
  EXPECT_EQ(GetLastError(), 12003u);

  // Takes the code from the last error, which is still 12003 only because GetErrorText left it
  // there.
  const EvxInternetError error = EvxInternetError::CreateFromLastError();
  EXPECT_EQ(error.ErrorCode(), 12003);
  EXPECT_NE(error.Message().find("530 Login incorrect."), std::string::npos);
}

TEST(DCUtilsErrors, TimeoutIsAnInternetError) {
  try {
    // Caught through the base type, so a handler for internet errors gets timeouts too.
    throw EvxTimeoutInternetError();
  } catch (const EvxInternetError& e) {
    EXPECT_EQ(e.Message(), "Request timeout");
    EXPECT_EQ(e.ErrorCode(), 258);
  }
}

TEST(DCUtilsResourceInfo, AssignCopiesThroughTheRandomAccessRule) {
  TvxResourceInfo source;
  source.SetName("/a.txt");
  source.SetDate(45000.5);
  source.SetContentType("text/plain");
  source.SetStatus(200, "OK");
  source.SetContentDisposition("inline");
  source.SetCompressed(true);
  source.SetAllowsRandomAccess(true); // but the size is not known

  TvxResourceInfo copy;
  copy.Assign(&source);
  EXPECT_EQ(copy.Name(), "/a.txt");
  EXPECT_EQ(copy.Date(), 45000.5);
  EXPECT_EQ(copy.ContentType(), "text/plain");
  EXPECT_EQ(copy.StatusCode(), 200);
  EXPECT_EQ(copy.StatusText(), "OK");
  EXPECT_EQ(copy.ContentDisposition(), "inline");
  EXPECT_TRUE(copy.Compressed());
  // The flag was copied as read, so learning a size later does not bring it back.
  copy.SetSize(100);
  EXPECT_FALSE(copy.AllowsRandomAccess());

  // The source kept its own flag all along. Once the size is 10 it reads as true, and the second
  // Assign carries that over.
  source.SetSize(10);
  copy.Assign(&source);
  EXPECT_TRUE(copy.AllowsRandomAccess());
}

TEST(DCUtilsResourceInfo, AssignNothingClearsEverythingDateIncluded) {
  TvxResourceInfo info;
  // Without a nonzero start, the zero date after Assign(nullptr) would prove nothing.
  EXPECT_GT(info.Date(), 0); // created with the current time
  info.SetSize(5);
  info.SetName("n");
  info.SetStatus(404, "Not Found");
  info.SetAllowsRandomAccess(true);
  info.Assign(nullptr);
  EXPECT_EQ(info.Size(), 0);
  EXPECT_EQ(info.Name(), "");
  EXPECT_EQ(info.Date(), 0);
  EXPECT_EQ(info.StatusCode(), 0);
  EXPECT_EQ(info.StatusText(), "");
  EXPECT_FALSE(info.AllowsRandomAccess());
}

TEST(DCUtilsSharedText, EqualTextsAreHeldOnceAndUnusedOnesPruned) {
  TvxTextPool pool;
  const auto first = pool.Share("ftp://host/dir/");
  // Built at run time, so the match must come from the content and not from a shared literal.
  EXPECT_EQ(pool.Share(std::string("ftp://host/") + "dir/"), first);
  EXPECT_NE(pool.Share("ftp://host/other/"), first);
  EXPECT_EQ(pool.Share(""), nullptr);
  EXPECT_EQ(SharedText(nullptr), "");
  pool.Prune();
  EXPECT_EQ(pool.Count(), 1u) << "only the text still held stays";
  EXPECT_EQ(*pool.Share("ftp://host/dir/"), "ftp://host/dir/");
}

TEST(DCUtilsSharedText, PathsKeepTheirTextWithOrWithoutAPool) {
  TvxTextPool pool;
  for (TvxTextPool* usedPool : {&pool, static_cast<TvxTextPool*>(nullptr)}) {
    for (const std::string text : {"ftp://u@h:21/a/b/file name", "/tmp/t/m000/", "noslash", "", "/"}) {
      TvxPathText path;
      path.Assign(text, '/', usedPool);
      EXPECT_EQ(path.Text(), text);
      EXPECT_TRUE(path.Equals(text)) << text;
      // A character too many at either end must fail, whether it falls in the head or in the tail.
      EXPECT_FALSE(path.Equals(text + "x")) << text;
      EXPECT_FALSE(path.Equals("x" + text)) << text;
      EXPECT_EQ(path.Empty(), text.empty());
    }
  }
  // The paths of the loop are gone by now, so pruning drops their heads and the count below covers
  // just a and b.
  pool.Prune();
  TvxPathText a, b;
  a.Assign("/tmp/t/m000/e1", '/', &pool);
  b.Assign("/tmp/t/m000/e2", '/', &pool);
  EXPECT_EQ(pool.Count(), 1u) << "one head for the folder";
  EXPECT_FALSE(a.Equals("/tmp/t/m000/e2"));
  EXPECT_FALSE(a.Equals("/tmp/t/m001/e1"));
}

} // namespace
