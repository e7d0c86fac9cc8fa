#pragma once
// Signs requests to an S3-compatible object store with AWS Signature Version 4, in the header form.
// Our own signer rather than the transfer library's: the stores want the query string in canonical
// form on the wire as well ("?uploads=", parameters sorted), and the request's payload hash header
// (x-amz-content-sha256) present, which the caller then sends as given here.
//
//   TvxS3Signer signer({access, secret, token}, "us-east-1");
//   TvxS3Request request{"PUT", "127.0.0.1:7480", "/bucket/a b.txt", {}, {{"content-md5", md5}}};
//   for (auto& [name, value] : signer.Sign(request, Sha256Hex(body), std::time(nullptr))) ...
//   the URL: "http://" + host + S3CanonicalUri(path) + "?" + S3CanonicalQuery(query)

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using TvxS3Pairs = std::vector<std::pair<std::string, std::string>>;

struct TvxS3Credentials {
  std::string AccessKey;
  std::string SecretKey;
  std::string SessionToken; // "" for long-term keys
};

struct TvxS3Request {
  std::string Method;
  std::string Host;   // as the Host header sends it, with a port other than the scheme's default
  std::string Path;   // decoded: "/bucket/key with spaces" (path style) or "/key" (virtual-hosted)
  TvxS3Pairs Query;   // decoded names and values; an empty value is sent as "name="
  TvxS3Pairs Headers; // the headers to sign besides host and the x-amz-* ones the signer adds
};

// The hash of an empty body, and the marker for a body that is sent unsigned (over TLS).
inline constexpr std::string_view kS3EmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kS3UnsignedPayload = "UNSIGNED-PAYLOAD";

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - _ . ~), and "/" too unless
// `keepSlash`: the encoding both the signature and the wire use.
std::string S3UriEncode(std::string_view text, bool keepSlash);
std::string S3CanonicalUri(std::string_view path);
// Sorted by encoded name, then value: "list-type=2&prefix=a%2Fb&uploads=".
std::string S3CanonicalQuery(const TvxS3Pairs& query);

std::string Sha256Hex(std::string_view data);
// Lower-case hexadecimal, as the signature and the stores' ETags write digests.
std::string LowerHex(const unsigned char* data, size_t size);

class TvxS3Signer {
public:
  TvxS3Signer(TvxS3Credentials credentials, std::string region, std::string service = "s3");

  // The headers to add to the request: x-amz-date, x-amz-content-sha256, x-amz-security-token (with a
  // session token) and Authorization. `when` is the request's time (UTC seconds).
  TvxS3Pairs Sign(const TvxS3Request& request, std::string_view payloadHash, std::time_t when) const;

  // The pieces of the signature, for the record of a refused request and for tests.
  std::string CanonicalRequest(const TvxS3Request& request, const TvxS3Pairs& addedHeaders,
                               std::string_view payloadHash) const;
  std::string StringToSign(std::string_view canonicalRequest, std::string_view amzDate) const;

private:
  std::string Scope(std::string_view amzDate) const;
  std::string SigningKey(std::string_view day) const;

  TvxS3Credentials Credentials_;
  std::string Region_;
  std::string Service_;
};
