#include "inet/vxDavListing.h"

#include "inet/vxXmlScanner.h"

#include "base/vxSysUtils.h"
#include "util/vxPercentEncoder.h"
#include "util/vxTranslator.h"

#include <optional>

namespace {

// ---- HTTP dates ------------------------------------------------------------------------------------

bool IsWeekday(std::string_view text) {
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  if (text.size() < 3) return false;
  for (const std::string_view day : kDays)
    if (SameText(text.substr(0, 3), day)) return true;
  return false;
}

struct TDateParts {
  int Day = 0, Month = 0, Year = -1, Hour = -1, Minute = 0, Second = 0;
  int64_t OffsetSeconds = 0;
};

bool ReadClock(std::string_view text, TDateParts& parts) {
  int64_t h = 0, m = 0, s = 0;
  const size_t first = text.find(':');
  const size_t second = text.find(':', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos ||
      !ParseDecimal(text.substr(0, first), 2, h) ||
      !ParseDecimal(text.substr(first + 1, second - first - 1), 2, m) ||
      !ParseDecimal(text.substr(second + 1), 2, s))
    return false;
  parts.Hour = static_cast<int>(h);
  parts.Minute = static_cast<int>(m);
  parts.Second = static_cast<int>(s);
  return true;
}

bool ReadOffset(std::string_view text, TDateParts& parts) {
  int64_t hhmm = 0;
  if (text.size() != 5 || (text[0] != '+' && text[0] != '-') || !ParseDecimal(text.substr(1), 4, hhmm) ||
      hhmm % 100 > 59 || hhmm / 100 > 23)
    return false;
  const int64_t seconds = (hhmm / 100) * 3600 + (hhmm % 100) * 60;
  parts.OffsetSeconds = text[0] == '+' ? seconds : -seconds;
  return true;
}

void ReadYear(int64_t value, size_t digits, TDateParts& parts) {
  parts.Year = digits == 2 ? ExpandTwoDigitYear(static_cast<int>(value)) : static_cast<int>(value);
}

bool ReadNumber(std::string_view text, TDateParts& parts) {
  int64_t value = 0;
  if (!ParseDecimal(text, 4, value)) return false;
  if (parts.Day == 0 && text.size() <= 2)
    parts.Day = static_cast<int>(value);
  else if (parts.Year < 0 && (text.size() == 4 || text.size() == 2))
    ReadYear(value, text.size(), parts);
  else
    return false;
  return true;
}

// "06-Nov-94" of the RFC 850 form.
bool ReadDashedDate(std::string_view text, TDateParts& parts) {
  const size_t first = text.find('-');
  const size_t second = text.find('-', first + 1);
  int64_t day = 0, year = 0;
  if (second == std::string_view::npos || !ParseDecimal(text.substr(0, first), 2, day)) return false;
  const std::string_view yearText = text.substr(second + 1);
  parts.Month = MonthFromName(text.substr(first + 1, second - first - 1));
  if (parts.Month == 0 || (yearText.size() != 2 && yearText.size() != 4) || !ParseDecimal(yearText, 4, year))
    return false;
  parts.Day = static_cast<int>(day);
  ReadYear(year, yearText.size(), parts);
  return true;
}

bool ReadDateToken(std::string_view token, TDateParts& parts) {
  if (token.find(':') != std::string_view::npos) return ReadClock(token, parts);
  if (token.find('-') != std::string_view::npos && token.size() > 5) return ReadDashedDate(token, parts);
  if (token[0] == '+' || token[0] == '-') return ReadOffset(token, parts);
  if (token[0] >= '0' && token[0] <= '9') return ReadNumber(token, parts);
  if (const int month = MonthFromName(token)) {
    parts.Month = month;
    return true;
  }
  return IsWeekday(token) || SameText(token, "GMT") || SameText(token, "UTC") || token == "Z";
}

// ---- From responses to entries ---------------------------------------------------------------------

struct TPropstat {
  std::string Status, Length, Modified;
  bool Collection = false;
};

struct TResponse {
  std::string Href;
  bool Accepted = false;
  std::optional<int64_t> Size;
  std::optional<int64_t> MTime;
  bool Collection = false;
};

// A propstat counts when it carries no status or a 2xx one ("HTTP/1.1 200 OK").
bool IsSuccessStatus(std::string_view status) {
  status = TrimXmlBlanks(status);
  if (status.empty()) return true;
  const size_t space = status.find(' ');
  const std::string_view code =
      space == std::string_view::npos ? std::string_view{} : status.substr(space + 1, 3);
  return code.size() == 3 && code[0] == '2';
}

void MergePropstat(const TPropstat& propstat, TResponse& response) {
  if (!IsSuccessStatus(propstat.Status)) return;
  response.Accepted = true;
  int64_t value = 0;
  if (ParseDecimal(TrimXmlBlanks(propstat.Length), 18, value)) response.Size = value;
  if (ParseHttpDateUtc(propstat.Modified, value)) response.MTime = value;
  response.Collection = response.Collection || propstat.Collection;
}

// The path part of an href or URL, percent-decoded.
std::string DecodedPath(std::string_view href) {
  href = TrimXmlBlanks(href);
  const size_t scheme = href.find("://");
  if (scheme != std::string_view::npos) {
    const size_t slash = href.find('/', scheme + 3);
    href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
  }
  const TvxByteArray bytes = TvxPercentEncoder().DecodeToBytes(std::string(href));
  return std::string(bytes.begin(), bytes.end());
}

// The member name of an href directly below the folder; empty for anything that is not a direct member
// (the folder itself, deeper down, elsewhere). A member's name may still break IsPlainRemoteName.
std::string MemberName(const std::string& href, const std::string& folder) {
  std::string name;
  if (href.empty()) return name;
  if (href[0] != '/')
    name = href;
  else if (href.starts_with(folder))
    name = href.substr(folder.size());
  else
    return name;
  if (!name.empty() && name.back() == '/') name.pop_back();
  if (name.find('/') != std::string::npos || name == "." || name == "..") name.clear();
  return name;
}

// The folder's own response: its path with or without the final "/", or a relative "" or ".".
bool IsFolderItself(const std::string& href, const std::string& folder) {
  return href.empty() || href == "." || href == "./" || href == folder ||
         (href.size() + 1 == folder.size() && folder.starts_with(href));
}

class TMultistatusReader {
public:
  explicit TMultistatusReader(std::string_view folderPath) : Folder_(DecodedPath(folderPath)) {
    if (Folder_.empty() || Folder_.back() != '/') Folder_ += '/';
  }

  TvxDavListing Read(std::string_view xml) {
    TvxXmlScanner scanner(xml);
    for (TvxXmlToken token = scanner.Next(); token.Kind != xtEnd; token = scanner.Next()) {
      switch (token.Kind) {
      case xtOpen:
        Open(token.Name);
        break;
      case xtEmpty:
        Open(token.Name);
        Close(token.Name);
        break;
      case xtClose:
        Close(token.Name);
        break;
      default:
        Text(token);
        break;
      }
    }
    return std::move(Result_);
  }

private:
  // Deeper nesting is counted, not kept: hostile input cannot make the stack (or the search of it) grow.
  static constexpr size_t kMaxDepth = 64;

  std::string_view Parent(size_t up = 1) const {
    return Stack_.size() > up && Overflow_ == 0 ? Stack_[Stack_.size() - 1 - up] : std::string_view{};
  }

  void Open(std::string_view name) {
    if (Stack_.size() >= kMaxDepth) {
      ++Overflow_;
      return;
    }
    Stack_.push_back(name);
    if (name == "multistatus") Result_.IsMultistatus = true;
    if (name == "response") Response_ = TResponse{};
    if (name == "propstat" && Response_) Propstat_ = TPropstat{};
    if (name == "collection" && Parent() == "resourcetype" && Propstat_) Propstat_->Collection = true;
  }

  void Close(std::string_view name) {
    if (Overflow_ > 0) {
      --Overflow_;
      return;
    }
    size_t depth = Stack_.size();
    while (depth > 0 && Stack_[depth - 1] != name)
      --depth;
    if (depth == 0) return; // a close tag that matches nothing open is ignored
    Stack_.resize(depth - 1);
    if (name == "propstat" && Propstat_ && Response_) {
      MergePropstat(*Propstat_, *Response_);
      Propstat_.reset();
    } else if (name == "response" && Response_) {
      AddEntry(*Response_);
      Response_.reset();
      Propstat_.reset();
    }
  }

  void Text(const TvxXmlToken& token) {
    if (Stack_.empty() || Overflow_ > 0 || !Response_) return;
    const std::string_view element = Stack_.back();
    if (element == "href" && Parent() == "response")
      AppendXmlText(token, Response_->Href);
    else if (!Propstat_)
      return;
    else if (element == "status" && Parent() == "propstat")
      AppendXmlText(token, Propstat_->Status);
    else if (element == "getcontentlength")
      AppendXmlText(token, Propstat_->Length);
    else if (element == "getlastmodified")
      AppendXmlText(token, Propstat_->Modified);
  }

  void AddEntry(const TResponse& response) {
    const std::string href = DecodedPath(response.Href);
    if (IsFolderItself(href, Folder_)) return;
    TvxRemoteEntry entry;
    entry.Name = MemberName(href, Folder_);
    if (entry.Name.empty()) {
      // Resolves somewhere else (a link, a redirect): present, but nothing the run follows or touches.
      entry.Name = href;
      entry.Kind = ekLink;
    } else if (!response.Accepted) {
      entry.Kind = ekUnknown; // no property came back: it is there, its kind is not known
    } else {
      entry.Kind = response.Collection ? ekDir : ekFile;
      if (response.Size && !response.Collection) entry.Size = *response.Size;
      if (response.MTime) {
        entry.MTime = *response.MTime;
        entry.Precision = 1;
      }
    }
    Result_.Entries.push_back(std::move(entry));
  }

  std::string Folder_;
  std::vector<std::string_view> Stack_;
  size_t Overflow_ = 0;
  std::optional<TResponse> Response_;
  std::optional<TPropstat> Propstat_;
  TvxDavListing Result_;
};

} // namespace

bool ParseHttpDateUtc(std::string_view text, int64_t& seconds) {
  TDateParts parts;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (IsXmlSpace(text[i]) || text[i] == ','))
      ++i;
    const size_t begin = i;
    while (i < text.size() && !IsXmlSpace(text[i]) && text[i] != ',')
      ++i;
    if (i > begin && !ReadDateToken(text.substr(begin, i - begin), parts)) return false;
  }
  int64_t local = 0;
  if (parts.Day == 0 || parts.Month == 0 || parts.Year < 0 || parts.Hour < 0 ||
      !UtcCalendarToSeconds(parts.Year, parts.Month, parts.Day, parts.Hour, parts.Minute, parts.Second,
                            local))
    return false;
  seconds = local - parts.OffsetSeconds;
  return true;
}

TvxDavListing ParseDavMultistatus(std::string_view xml, std::string_view folderPath) {
  return TMultistatusReader(folderPath).Read(xml);
}
