#include "inet/vxS3Listing.h"

#include "inet/vxRemoteEntry.h"
#include "inet/vxXmlScanner.h"
#include "util/vxPercentEncoder.h"

#include <utility>

namespace {

// Collects the text of the leaf elements below one element, which is all these documents hold.
class TLeafReader {
public:
  explicit TLeafReader(std::string_view xml) : Scanner_(xml) {}

  // The next token, with the text of a leaf element gathered into Text() by its close.
  TvxXmlToken Next() {
    TvxXmlToken token = Scanner_.Next();
    if (token.Kind == xtOpen) Text_.clear();
    if (token.Kind == xtText) AppendXmlText(token, Text_);
    return token;
  }
  const std::string& Text() const { return Text_; }

private:
  TvxXmlScanner Scanner_;
  std::string Text_;
};

std::string_view Trimmed(const std::string& text) {
  return TrimXmlBlanks(text);
}

std::string Unquoted(std::string_view etag) {
  etag = TrimXmlBlanks(etag);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

std::string DecodedKey(const std::string& text, bool urlEncoded) {
  if (!urlEncoded) return text;
  const TvxByteArray bytes = TvxFormFieldEncoder().DecodeToBytes(text);
  return std::string(bytes.begin(), bytes.end());
}

void ReadObjectField(std::string_view name, const std::string& text, TvxS3Object& object) {
  int64_t value = 0;
  if (name == "Key") {
    object.Key = text;
  } else if (name == "Size") {
    if (ParseDecimal(Trimmed(text), 18, value)) object.Size = value;
  } else if (name == "ETag") {
    object.ETag = Unquoted(text);
  } else if (name == "LastModified") {
    object.HasTime = ParseIso8601Utc(Trimmed(text), object.MTime);
  }
}

} // namespace

TvxS3ListPage ParseS3ListObjectsV2(std::string_view xml) {
  TvxS3ListPage page;
  TLeafReader reader(xml);
  bool inObject = false;
  bool inPrefixes = false;
  bool urlEncoded = false;
  TvxS3Object object;
  std::vector<std::string> prefixes;
  for (TvxXmlToken token = reader.Next(); token.Kind != xtEnd; token = reader.Next()) {
    if (token.Kind == xtOpen) {
      if (token.Name == "ListBucketResult") page.IsListing = true;
      if (token.Name == "Contents") inObject = true;
      if (token.Name == "CommonPrefixes") inPrefixes = true;
      continue;
    }
    if (token.Kind != xtClose) continue;
    const std::string& text = reader.Text();
    if (token.Name == "ListBucketResult") {
      page.Complete = page.IsListing;
    } else if (token.Name == "Contents") {
      inObject = false;
      if (!object.Key.empty()) page.Objects.push_back(std::exchange(object, {}));
    } else if (token.Name == "CommonPrefixes") {
      inPrefixes = false;
    } else if (inObject) {
      ReadObjectField(token.Name, text, object);
    } else if (inPrefixes && token.Name == "Prefix") {
      prefixes.push_back(text);
    } else if (token.Name == "IsTruncated") {
      page.IsTruncated = Trimmed(text) == "true";
    } else if (token.Name == "NextContinuationToken") {
      page.NextContinuationToken = std::string(Trimmed(text));
    } else if (token.Name == "EncodingType") {
      urlEncoded = Trimmed(text) == "url";
    }
  }
  // The encoding is announced once for the whole page, wherever the store puts the element.
  for (TvxS3Object& entry : page.Objects)
    entry.Key = DecodedKey(entry.Key, urlEncoded);
  // A key that decodes to nothing or to a zero byte (a "%00") names no object a file could map to.
  std::erase_if(page.Objects, [](const TvxS3Object& entry) {
    return entry.Key.empty() || entry.Key.find('\0') != std::string::npos;
  });
  for (const std::string& prefix : prefixes)
    page.CommonPrefixes.push_back(DecodedKey(prefix, urlEncoded));
  return page;
}

bool ParseS3Error(std::string_view xml, TvxS3Error& error) {
  TLeafReader reader(xml);
  bool inError = false;
  bool seen = false;
  for (TvxXmlToken token = reader.Next(); token.Kind != xtEnd; token = reader.Next()) {
    if (token.Kind == xtOpen && token.Name == "Error") inError = seen = true;
    if (token.Kind != xtClose || !inError) continue;
    const std::string value(Trimmed(reader.Text()));
    if (token.Name == "Error") inError = false;
    if (token.Name == "Code") error.Code = value;
    if (token.Name == "Message") error.Message = value;
    if (token.Name == "BucketName") error.BucketName = value;
    if (token.Name == "Key") error.Key = value;
    if (token.Name == "RequestId") error.RequestId = value;
  }
  return seen && !error.Code.empty();
}

bool ParseIso8601Utc(std::string_view text, int64_t& seconds) {
  // YYYY-MM-DDThh:mm:ss, then an optional fraction, then Z.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':')
    return false;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ParseDecimal(text.substr(0, 4), 4, year) || !ParseDecimal(text.substr(5, 2), 2, month) ||
      !ParseDecimal(text.substr(8, 2), 2, day) || !ParseDecimal(text.substr(11, 2), 2, hour) ||
      !ParseDecimal(text.substr(14, 2), 2, minute) || !ParseDecimal(text.substr(17, 2), 2, second))
    return false;
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9')
      rest.remove_prefix(1);
  }
  if (rest != "Z" && rest != "z") return false;
  return UtcCalendarToSeconds(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                              static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second),
                              seconds);
}
