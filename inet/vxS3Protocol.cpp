#include "inet/vxS3Protocol.h"

#include "base/vxSysUtils.h"
#include "inet/vxXmlScanner.h"
#include "util/vxPercentEncoder.h"

#include <openssl/evp.h>

#include <array>

namespace {

std::array<unsigned char, 16> Md5Of(std::string_view data) {
  std::array<unsigned char, 16> digest{};
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_md5(), nullptr);
  return digest;
}

std::string Decoded(std::string_view text) {
  const TvxByteArray bytes = TvxPercentEncoder().DecodeToBytes(std::string(text));
  return std::string(bytes.begin(), bytes.end());
}

std::string XmlEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&apos;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// The text of every element named `name`, in document order.
std::vector<std::string> TextsOf(std::string_view xml, std::string_view name) {
  std::vector<std::string> texts;
  TvxXmlScanner scanner(xml);
  std::string text;
  bool inside = false;
  for (TvxXmlToken token = scanner.Next(); token.Kind != xtEnd; token = scanner.Next()) {
    if (token.Kind == xtOpen && token.Name == name) {
      inside = true;
      text.clear();
    } else if (token.Kind == xtText && inside) {
      AppendXmlText(token, text);
    } else if (token.Kind == xtClose && token.Name == name && inside) {
      inside = false;
      texts.emplace_back(TrimXmlBlanks(text));
    }
  }
  return texts;
}

bool ParseEndpoint(std::string_view endpoint, bool& secure, std::string& host) {
  if (endpoint.starts_with("https://")) {
    secure = true;
    endpoint.remove_prefix(8);
  } else if (endpoint.starts_with("http://")) {
    secure = false;
    endpoint.remove_prefix(7);
  } else {
    return false;
  }
  if (endpoint.ends_with("/")) endpoint.remove_suffix(1);
  if (endpoint.empty() || endpoint.find_first_of("/?#@ ") != std::string_view::npos) return false;
  // The Host header leaves out the scheme's own port.
  if (endpoint.ends_with(secure ? ":443" : ":80")) endpoint.remove_suffix(secure ? 4 : 3);
  host = endpoint;
  return true;
}

} // namespace

bool TvxS3Location::Parse(std::string_view url, std::string_view endpoint, std::string_view region,
                          TvxS3Location& location, std::string& error) {
  if (!url.starts_with("s3://")) {
    error = "an object store destination is written s3://BUCKET/PREFIX/";
    return false;
  }
  url.remove_prefix(5);
  const size_t slash = url.find('/');
  location.Bucket_ = Decoded(url.substr(0, slash));
  location.Prefix_ = slash == std::string_view::npos ? "" : Decoded(url.substr(slash + 1));
  if (!location.Prefix_.empty() && location.Prefix_.back() != '/') location.Prefix_ += '/';
  if (location.Bucket_.empty() || location.Bucket_.find_first_of("/?# ") != std::string::npos) {
    error = "the URL names no bucket: write s3://BUCKET/PREFIX/";
    return false;
  }
  location.Region_ = region.empty() ? "us-east-1" : std::string(region);
  if (!endpoint.empty()) {
    if (!ParseEndpoint(endpoint, location.Secure_, location.Host_)) {
      error = "the endpoint must be an http:// or https:// address of the store, without a path";
      return false;
    }
    location.PathStyle_ = true;
    return true;
  }
  location.Secure_ = true;
  // A dotted bucket name breaks the certificate's wildcard: it is addressed by path there.
  location.PathStyle_ = location.Bucket_.find('.') != std::string::npos;
  location.Host_ =
      (location.PathStyle_ ? "" : location.Bucket_ + ".") + "s3." + location.Region_ + ".amazonaws.com";
  return true;
}

std::string TvxS3Location::PathOf(std::string_view key) const {
  return (PathStyle_ ? "/" + Bucket_ : std::string()) + "/" + std::string(key);
}

std::string TvxS3Location::UrlOf(const TvxS3Request& request) const {
  std::string url = (Secure_ ? "https://" : "http://") + Host_ + S3CanonicalUri(request.Path);
  if (!request.Query.empty()) url += "?" + S3CanonicalQuery(request.Query);
  return url;
}

TvxS3Request TvxS3Location::ObjectRequest(std::string method, std::string_view key) const {
  return TvxS3Request{std::move(method), Host_, PathOf(key), {}, {}};
}

TvxS3Request TvxS3Location::BucketRequest(std::string method, TvxS3Pairs query) const {
  // Path style names the bucket as the path; virtual-hosted as the host, with "/" for the path.
  return TvxS3Request{std::move(method), Host_, PathStyle_ ? "/" + Bucket_ : "/", std::move(query), {}};
}

TvxS3Request TvxS3Location::ListRequest(std::string_view prefix, std::string_view continuationToken) const {
  TvxS3Pairs query{{"list-type", "2"}, {"encoding-type", "url"}};
  if (!prefix.empty()) query.emplace_back("prefix", std::string(prefix));
  if (!continuationToken.empty()) query.emplace_back("continuation-token", std::string(continuationToken));
  return BucketRequest("GET", std::move(query));
}

TvxS3Request TvxS3Location::DeleteRequest(const std::vector<std::string>& keys, std::string& body) const {
  body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>true</Quiet>";
  for (const std::string& key : keys)
    body += "<Object><Key>" + XmlEscaped(key) + "</Key></Object>";
  body += "</Delete>";
  TvxS3Request request = BucketRequest("POST", {{"delete", ""}});
  request.Headers.emplace_back("Content-MD5", S3ContentMd5(body));
  request.Headers.emplace_back("Content-Type", "application/xml");
  return request;
}

TvxS3Request TvxS3Location::StartMultipartRequest(std::string_view key) const {
  TvxS3Request request = ObjectRequest("POST", key);
  request.Query = {{"uploads", ""}};
  return request;
}

TvxS3Request TvxS3Location::PartRequest(std::string_view key, std::string_view uploadId,
                                        int partNumber) const {
  TvxS3Request request = ObjectRequest("PUT", key);
  request.Query = {{"partNumber", std::to_string(partNumber)}, {"uploadId", std::string(uploadId)}};
  return request;
}

TvxS3Request TvxS3Location::CompleteMultipartRequest(std::string_view key, std::string_view uploadId,
                                                     const std::vector<std::string>& partETags,
                                                     std::string& body) const {
  body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload>";
  for (size_t i = 0; i < partETags.size(); ++i)
    body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>\"" +
            XmlEscaped(partETags[i]) + "\"</ETag></Part>";
  body += "</CompleteMultipartUpload>";
  TvxS3Request request = ObjectRequest("POST", key);
  request.Query = {{"uploadId", std::string(uploadId)}};
  request.Headers.emplace_back("Content-Type", "application/xml");
  return request;
}

TvxS3Request TvxS3Location::AbortMultipartRequest(std::string_view key, std::string_view uploadId) const {
  TvxS3Request request = ObjectRequest("DELETE", key);
  request.Query = {{"uploadId", std::string(uploadId)}};
  return request;
}

std::string S3Md5Hex(std::string_view body) {
  const auto digest = Md5Of(body);
  return LowerHex(digest.data(), digest.size());
}

std::string S3ContentMd5(std::string_view body) {
  const auto digest = Md5Of(body);
  std::array<unsigned char, 32> text{};
  EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
  return reinterpret_cast<const char*>(text.data());
}

std::string S3MultipartETag(const std::vector<std::string>& partMd5Hex) {
  std::string joined;
  for (const std::string& hex : partMd5Hex)
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      const int high = HexDigitValue(hex[i]);
      const int low = HexDigitValue(hex[i + 1]);
      if (high < 0 || low < 0) return "";
      joined += static_cast<char>((high << 4) | low);
    }
  const auto digest = Md5Of(joined);
  return LowerHex(digest.data(), digest.size()) + "-" + std::to_string(partMd5Hex.size());
}

std::string S3UploadIdOf(std::string_view xml) {
  const std::vector<std::string> ids = TextsOf(xml, "UploadId");
  return ids.empty() ? "" : ids.front();
}

std::vector<std::pair<std::string, std::string>> S3DeleteErrorsOf(std::string_view xml) {
  std::vector<std::pair<std::string, std::string>> errors;
  TvxXmlScanner scanner(xml);
  std::string text, key, code;
  bool inError = false;
  for (TvxXmlToken token = scanner.Next(); token.Kind != xtEnd; token = scanner.Next()) {
    if (token.Kind == xtOpen) {
      text.clear();
      if (token.Name == "Error") {
        inError = true;
        key.clear();
        code.clear();
      }
    } else if (token.Kind == xtText) {
      AppendXmlText(token, text);
    } else if (token.Kind == xtClose && inError) {
      if (token.Name == "Key") key = text;
      if (token.Name == "Code") code = TrimXmlBlanks(text);
      if (token.Name == "Error") {
        inError = false;
        errors.emplace_back(key, code);
      }
    }
  }
  return errors;
}

TvxS3Refusal ClassifyS3Refusal(int httpStatus, const TvxS3Error& error) {
  const std::string& code = error.Code;
  if (code == "SignatureDoesNotMatch" || code == "InvalidAccessKeyId" || code == "InvalidToken" ||
      code == "ExpiredToken")
    return srCredentials;
  if (code == "NoSuchBucket") return srNoBucket;
  if (code == "SlowDown" || code == "ServiceUnavailable" || code == "InternalError" ||
      code == "RequestTimeout" || httpStatus == 500 || httpStatus == 503)
    return srRetryLater;
  return srOther;
}

std::string S3RefusalText(int httpStatus, const TvxS3Error& error, std::string_view bucket,
                          std::string_view accessKey, std::string_view action) {
  const std::string& code = error.Code;
  const std::string key(accessKey);
  if (code == "SignatureDoesNotMatch")
    return "the secret key is wrong: the store could not verify the request's signature (access key " + key +
           ")";
  if (code == "InvalidAccessKeyId") return "the access key " + key + " is not known to the store";
  if (code == "ExpiredToken" || code == "InvalidToken") return "the session token is expired or invalid";
  if (code == "NoSuchBucket")
    return "the bucket " + (error.BucketName.empty() ? std::string(bucket) : error.BucketName) +
           " does not exist";
  if (code == "AccessDenied")
    return "access denied: the key " + key + " may not " + std::string(action) +
           (error.Key.empty() ? "" : " " + error.Key);
  if (code == "BadDigest")
    return "the store received a body that differs from the file (Content-MD5 mismatch)";
  if (code == "RequestTimeTooSkewed") return "this machine's clock differs too much from the store's";
  if (code == "SlowDown") return "the store asks to slow down";
  if (code.empty()) return "the store answered " + std::to_string(httpStatus) + " without an error document";
  return code + (error.Message.empty() ? "" : ": " + error.Message) + " (" + std::to_string(httpStatus) + ")";
}
