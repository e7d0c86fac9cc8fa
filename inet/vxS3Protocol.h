#pragma once
// The shapes of the requests a publish run makes to an S3-compatible store, and what its refusals mean
// in words. No network code: a caller signs each request with TvxS3Signer and sends it.
//
//   TvxS3Location where = TvxS3Location::Parse("s3://site/www/", "http://127.0.0.1:7480", "us-east-1");
//   TvxS3Request put = where.ObjectRequest("PUT", where.KeyOf("css/site.css"));
//   TvxS3Request list = where.ListRequest(where.Prefix(), continuationToken);

#include "inet/vxS3Listing.h"
#include "inet/vxS3Signer.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TvxS3Location {
public:
  // `url` is "s3://BUCKET/PREFIX/" (the prefix may be empty). With an endpoint ("http://host:port" or
  // "https://host") requests go there, path style: /BUCKET/KEY; without one to AWS, virtual-hosted:
  // BUCKET.s3.REGION.amazonaws.com/KEY. False, with the reason, when the URL names no bucket or the
  // endpoint is not an http(s) URL.
  static bool Parse(std::string_view url, std::string_view endpoint, std::string_view region,
                    TvxS3Location& location, std::string& error);

  const std::string& Bucket() const { return Bucket_; }
  // Decoded, "" or ending in "/": the published folder's place in the bucket.
  const std::string& Prefix() const { return Prefix_; }
  const std::string& Region() const { return Region_; }
  bool PathStyle() const { return PathStyle_; }
  bool Secure() const { return Secure_; }
  // "host:port" as the Host header gives it (the port only when it is not the scheme's).
  const std::string& Host() const { return Host_; }

  // The key of a path relative to the published folder ("css/site.css").
  std::string KeyOf(std::string_view relativePath) const { return Prefix_ + std::string(relativePath); }
  // The URL a request goes to, its path and query in the form the signature covers.
  std::string UrlOf(const TvxS3Request& request) const;

  TvxS3Request ObjectRequest(std::string method, std::string_view key) const;
  // One page of ListObjectsV2 below a prefix, with keys URL-encoded (any byte survives the XML).
  TvxS3Request ListRequest(std::string_view prefix, std::string_view continuationToken) const;
  // DeleteObjects for up to kMaxDeleteKeys keys: the request (with its Content-MD5) and its body.
  TvxS3Request DeleteRequest(const std::vector<std::string>& keys, std::string& body) const;
  // Multipart upload: start it, send part N, complete it with the parts' ETags in order, abort it.
  TvxS3Request StartMultipartRequest(std::string_view key) const;
  TvxS3Request PartRequest(std::string_view key, std::string_view uploadId, int partNumber) const;
  TvxS3Request CompleteMultipartRequest(std::string_view key, std::string_view uploadId,
                                        const std::vector<std::string>& partETags, std::string& body) const;
  TvxS3Request AbortMultipartRequest(std::string_view key, std::string_view uploadId) const;

  static constexpr size_t kMaxDeleteKeys = 1000;

private:
  std::string PathOf(std::string_view key) const;
  TvxS3Request BucketRequest(std::string method, TvxS3Pairs query) const;

  std::string Bucket_, Prefix_, Region_, Host_;
  bool PathStyle_ = true;
  bool Secure_ = true;
};

// The MD5 of a body in lower-case hexadecimal, as an ETag gives it.
std::string S3Md5Hex(std::string_view body);
// Base64 of the MD5 of a body, for Content-MD5 (the store refuses a body that does not match it).
std::string S3ContentMd5(std::string_view body);
// The ETag the store gives an object uploaded in parts: the MD5 of the parts' binary MD5s, "-" and the
// number of parts. `partMd5Hex` holds each part's MD5 in hex, in order.
std::string S3MultipartETag(const std::vector<std::string>& partMd5Hex);
// The upload id in the answer to StartMultipartRequest ("" when there is none).
std::string S3UploadIdOf(std::string_view xml);
// The keys a DeleteObjects answer reports as not deleted, with their error codes.
std::vector<std::pair<std::string, std::string>> S3DeleteErrorsOf(std::string_view xml);

enum TvxS3Refusal {
  srOther,       // ends this request's attempt, like any transfer error
  srCredentials, // the key pair is wrong: no request of the run can succeed
  srNoBucket,    // the bucket does not exist: likewise
  srRetryLater   // the store is busy: try again after a pause
};

TvxS3Refusal ClassifyS3Refusal(int httpStatus, const TvxS3Error& error);
// The refusal in words a user acts on, naming the bucket, the key and what was asked where they matter.
std::string S3RefusalText(int httpStatus, const TvxS3Error& error, std::string_view bucket,
                          std::string_view accessKey, std::string_view action);
