#pragma once
// Readers of an S3-compatible store's XML answers: one page of a ListObjectsV2 listing, and the error
// document of a refused request. Tolerant like the WebDAV reader: unknown elements are skipped, and a
// cut-off answer yields what was read (a listing then says it is incomplete).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TvxS3Object {
  std::string Key; // decoded (the listing is asked for with encoding-type=url)
  int64_t Size = -1;
  std::string ETag;  // without its quotes: the body's MD5 in hex, or "HEX-N" for an upload in N parts
  int64_t MTime = 0; // LastModified, UTC seconds
  bool HasTime = false;
};

struct TvxS3ListPage {
  bool IsListing = false; // a ListBucketResult element was seen
  bool Complete = false;  // the document's end was reached
  std::vector<TvxS3Object> Objects;
  std::vector<std::string> CommonPrefixes; // with a delimiter: the "folders", decoded, ending in it
  bool IsTruncated = false;
  std::string NextContinuationToken; // as sent: it goes back verbatim
};

TvxS3ListPage ParseS3ListObjectsV2(std::string_view xml);

struct TvxS3Error {
  std::string Code; // "NoSuchBucket", "SignatureDoesNotMatch", ...
  std::string Message;
  std::string BucketName;
  std::string Key;
  std::string RequestId;
};

// False when the text is not an S3 error document.
bool ParseS3Error(std::string_view xml, TvxS3Error& error);

// "2027-01-04T10:20:30.123Z" (fractions dropped) as UTC seconds.
bool ParseIso8601Utc(std::string_view text, int64_t& seconds);
