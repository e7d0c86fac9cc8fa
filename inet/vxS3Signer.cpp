#include "inet/vxS3Signer.h"

#include "base/vxSysUtils.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &size);
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// Header values are signed trimmed, with inner runs of blanks folded to one space.
std::string CanonicalValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string AmzDate(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  std::array<char, 17> text{};
  std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &utc);
  return text.data();
}

// Lower-case names, sorted; headers that occur twice are joined with ",".
TvxS3Pairs CanonicalHeaders(const TvxS3Request& request, const TvxS3Pairs& added) {
  TvxS3Pairs headers;
  headers.emplace_back("host", CanonicalValue(request.Host));
  for (const TvxS3Pairs* list : {&request.Headers, &added})
    for (const auto& [name, value] : *list)
      if (!name.empty() && LowerCase(name) != "authorization")
        headers.emplace_back(LowerCase(name), CanonicalValue(value));
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  TvxS3Pairs joined;
  for (auto& header : headers) {
    if (!joined.empty() && joined.back().first == header.first)
      joined.back().second += "," + header.second;
    else
      joined.push_back(std::move(header));
  }
  return joined;
}

std::string SignedHeaderNames(const TvxS3Pairs& canonical) {
  std::string names;
  for (const auto& header : canonical) {
    if (!names.empty()) names += ';';
    names += header.first;
  }
  return names;
}

} // namespace

std::string S3UriEncode(std::string_view text, bool keepSlash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
  return out;
}

std::string S3CanonicalUri(std::string_view path) {
  if (path.empty()) return "/";
  return S3UriEncode(path, true);
}

std::string S3CanonicalQuery(const TvxS3Pairs& query) {
  TvxS3Pairs encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query)
    encoded.emplace_back(S3UriEncode(name, false), S3UriEncode(value, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string LowerHex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return LowerHex(digest.data(), digest.size());
}

TvxS3Signer::TvxS3Signer(TvxS3Credentials credentials, std::string region, std::string service)
    : Credentials_(std::move(credentials)), Region_(std::move(region)), Service_(std::move(service)) {}

std::string TvxS3Signer::CanonicalRequest(const TvxS3Request& request, const TvxS3Pairs& addedHeaders,
                                          std::string_view payloadHash) const {
  const TvxS3Pairs headers = CanonicalHeaders(request, addedHeaders);
  std::string text =
      request.Method + "\n" + S3CanonicalUri(request.Path) + "\n" + S3CanonicalQuery(request.Query) + "\n";
  for (const auto& [name, value] : headers) {
    text += name;
    text += ':';
    text += value;
    text += '\n';
  }
  text += "\n" + SignedHeaderNames(headers) + "\n";
  text += payloadHash;
  return text;
}

std::string TvxS3Signer::Scope(std::string_view amzDate) const {
  return std::string(amzDate.substr(0, 8)) + "/" + Region_ + "/" + Service_ + "/aws4_request";
}

std::string TvxS3Signer::StringToSign(std::string_view canonicalRequest, std::string_view amzDate) const {
  return std::string(kAlgorithm) + "\n" + std::string(amzDate) + "\n" + Scope(amzDate) + "\n" +
         Sha256Hex(canonicalRequest);
}

std::string TvxS3Signer::SigningKey(std::string_view day) const {
  const std::string dateKey = HmacSha256("AWS4" + Credentials_.SecretKey, day);
  const std::string regionKey = HmacSha256(dateKey, Region_);
  const std::string serviceKey = HmacSha256(regionKey, Service_);
  return HmacSha256(serviceKey, "aws4_request");
}

TvxS3Pairs TvxS3Signer::Sign(const TvxS3Request& request, std::string_view payloadHash,
                             std::time_t when) const {
  const std::string amzDate = AmzDate(when);
  TvxS3Pairs added{{"x-amz-content-sha256", std::string(payloadHash)}, {"x-amz-date", amzDate}};
  if (!Credentials_.SessionToken.empty())
    added.emplace_back("x-amz-security-token", Credentials_.SessionToken);
  const std::string canonical = CanonicalRequest(request, added, payloadHash);
  const std::string signature =
      HmacSha256(SigningKey(std::string_view(amzDate).substr(0, 8)), StringToSign(canonical, amzDate));
  const std::string signedHeaders = SignedHeaderNames(CanonicalHeaders(request, added));
  added.emplace_back("Authorization", std::string(kAlgorithm) + " Credential=" + Credentials_.AccessKey +
                                          "/" + Scope(amzDate) + ",SignedHeaders=" + signedHeaders +
                                          ",Signature=" +
                                          LowerHex(reinterpret_cast<const unsigned char*>(signature.data()),
                                                   signature.size()));
  return added;
}
