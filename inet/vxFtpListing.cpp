#include "inet/vxFtpListing.h"

#include "base/vxSysUtils.h"

#include <ctime>

namespace {

// A run of non-blank characters and where it starts in its line.
struct TToken {
  size_t Begin = 0;
  std::string_view Text;
  size_t End() const { return Begin + Text.size(); }
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

std::string_view StripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  return line;
}

std::vector<TToken> Tokenize(std::string_view line) {
  std::vector<TToken> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i]))
      ++i;
    const size_t begin = i;
    while (i < line.size() && !IsBlank(line[i]))
      ++i;
    if (i > begin) tokens.push_back({begin, line.substr(begin, i - begin)});
  }
  return tokens;
}

bool ParseNumber(std::string_view text, size_t minDigits, size_t maxDigits, int& value) {
  int64_t wide = 0;
  if (text.size() < minDigits || !ParseDecimal(text, maxDigits, wide)) return false;
  value = static_cast<int>(wide);
  return true;
}

bool IsDotName(std::string_view name) {
  return name == "." || name == "..";
}

// ---- MLSD / MLST -----------------------------------------------------------------------------------

// "YYYYMMDDHHMMSS" with an optional ".fraction", which is dropped.
bool ParseFactTime(std::string_view value, int64_t& seconds) {
  const size_t dot = value.find('.');
  if (dot != std::string_view::npos) {
    int64_t ignored = 0;
    if (!ParseDecimal(value.substr(dot + 1), 18, ignored)) return false;
    value = value.substr(0, dot);
  }
  int year, month, day, hour, minute, second;
  return value.size() == 14 && ParseNumber(value.substr(0, 4), 4, 4, year) &&
         ParseNumber(value.substr(4, 2), 2, 2, month) && ParseNumber(value.substr(6, 2), 2, 2, day) &&
         ParseNumber(value.substr(8, 2), 2, 2, hour) && ParseNumber(value.substr(10, 2), 2, 2, minute) &&
         ParseNumber(value.substr(12, 2), 2, 2, second) &&
         UtcCalendarToSeconds(year, month, day, hour, minute, second, seconds);
}

// A facts field is "fact=value;" repeated, ending with ";".
bool LooksLikeFacts(std::string_view text) {
  const std::string_view facts = text.substr(0, text.find(' '));
  return !facts.empty() && facts.back() == ';' && facts.find('=') != std::string_view::npos;
}

TvxListingLineKind ReadTypeFact(std::string_view value, TvxRemoteEntry& entry) {
  if (SameText(value, "file")) {
    entry.Kind = ekFile;
  } else if (SameText(value, "dir")) {
    entry.Kind = ekDir;
  } else if (StartsWithNoCase(value, "os.unix=slink") || StartsWithNoCase(value, "os.unix=symlink")) {
    entry.Kind = ekLink;
  } else if (SameText(value, "cdir") || SameText(value, "pdir") || StartsWithNoCase(value, "os.")) {
    // The folder itself, its parent, devices, pipes and the like: nothing a publish run writes.
    return lkSkipped;
  } else {
    return lkUnreadable;
  }
  return lkEntry;
}

TvxListingLineKind ReadFact(std::string_view fact, TvxRemoteEntry& entry, bool& typed) {
  const size_t equals = fact.find('=');
  if (equals == std::string_view::npos) return lkUnreadable;
  const std::string_view key = fact.substr(0, equals);
  const std::string_view value = fact.substr(equals + 1);
  if (SameText(key, "type")) {
    typed = true;
    return ReadTypeFact(value, entry);
  }
  if (SameText(key, "size")) return ParseDecimal(value, 18, entry.Size) ? lkEntry : lkUnreadable;
  if (SameText(key, "unique")) entry.Unique = std::string(value);
  if (SameText(key, "modify")) {
    if (!ParseFactTime(value, entry.MTime)) return lkUnreadable;
    entry.Precision = 1;
  }
  return lkEntry;
}

// ---- LIST, Unix layout -----------------------------------------------------------------------------

bool ParseClock(std::string_view text, int& hour, int& minute) {
  const size_t colon = text.find(':');
  return colon != std::string_view::npos && ParseNumber(text.substr(0, colon), 1, 2, hour) &&
         ParseNumber(text.substr(colon + 1), 2, 2, minute);
}

// A time column leaves out the year: take the latest year that does not put the entry more than a
// day (any server's zone) after now.
bool PlaceInYear(int month, int day, int hour, int minute, int64_t nowUtc, int64_t& seconds) {
  const time_t now = static_cast<time_t>(nowUtc);
  std::tm today{};
  if (!::gmtime_r(&now, &today)) return false;
  const int nowYear = today.tm_year + 1900;
  for (int year = nowYear + 1; year >= nowYear - 1; --year)
    if (UtcCalendarToSeconds(year, month, day, hour, minute, 0, seconds) && seconds <= nowUtc + 86400)
      return true;
  return false;
}

// "Dec 22 10:15" or "Dec 22  2024".
bool ReadUnixDate(const std::vector<TToken>& tokens, size_t month, int64_t nowUtc, TvxRemoteEntry& entry) {
  const int monthNumber = MonthFromName(tokens[month].Text);
  int day = 0, hour = 0, minute = 0, year = 0;
  if (monthNumber == 0 || !ParseNumber(tokens[month + 1].Text, 1, 2, day)) return false;
  const std::string_view last = tokens[month + 2].Text;
  if (ParseClock(last, hour, minute)) {
    if (!PlaceInYear(monthNumber, day, hour, minute, nowUtc, entry.MTime)) return false;
    entry.Precision = 60;
    return true;
  }
  if (!ParseNumber(last, 4, 4, year) || !UtcCalendarToSeconds(year, monthNumber, day, 0, 0, 0, entry.MTime))
    return false;
  entry.Precision = 86400;
  return true;
}

bool IsPermissionChar(char c) {
  return c == '-' || c == 'r' || c == 'w' || c == 'x' || c == 's' || c == 'S' || c == 't' || c == 'T' ||
         c == 'l' || c == 'L';
}

TvxListingLineKind ReadUnixType(std::string_view permissions, TvxRemoteEntry& entry) {
  if (permissions.size() < 10) return lkUnreadable;
  for (size_t i = 1; i < 10; ++i)
    if (!IsPermissionChar(permissions[i])) return lkUnreadable;
  switch (permissions[0]) {
  case '-':
    entry.Kind = ekFile;
    return lkEntry;
  case 'd':
    entry.Kind = ekDir;
    return lkEntry;
  case 'l':
    entry.Kind = ekLink;
    return lkEntry;
  case 'b':
  case 'c':
  case 'p':
  case 's':
    return lkSkipped;
  default:
    return lkUnreadable;
  }
}

// The owner and group columns vary (absent, numeric, with spaces in neither), so the date is found
// as the first "month day time-or-year" run that follows a size.
TvxListingLineKind ParseUnixLine(std::string_view line, int64_t nowUtc, TvxRemoteEntry& entry) {
  const std::vector<TToken> tokens = Tokenize(line);
  if (SameText(tokens[0].Text, "total") && tokens.size() <= 2) return lkSkipped;
  const TvxListingLineKind type = ReadUnixType(tokens[0].Text, entry);
  if (type != lkEntry) return type;
  for (size_t month = 2; month + 2 < tokens.size(); ++month) {
    if (!ParseDecimal(tokens[month - 1].Text, 18, entry.Size) || !ReadUnixDate(tokens, month, nowUtc, entry))
      continue;
    const size_t nameBegin = tokens[month + 2].End() + 1; // one blank separates; more belong to the name
    if (nameBegin >= line.size()) return lkUnreadable;
    std::string_view name = line.substr(nameBegin);
    if (entry.Kind == ekLink) name = name.substr(0, name.find(" -> "));
    if (name.empty()) return lkUnreadable;
    if (IsDotName(name)) return lkSkipped;
    entry.Name = std::string(name);
    return lkEntry;
  }
  return lkUnreadable;
}

// ---- LIST, DOS layout ------------------------------------------------------------------------------

// "12-22-26" or "12-22-2026" (also with "/"); a two-digit year below 70 is in this century.
bool ParseDosDate(std::string_view text, int& year, int& month, int& day) {
  if (text.size() != 8 && text.size() != 10) return false;
  const char separator = text[2];
  if ((separator != '-' && separator != '/') || text[5] != separator) return false;
  if (!ParseNumber(text.substr(0, 2), 2, 2, month) || !ParseNumber(text.substr(3, 2), 2, 2, day) ||
      !ParseNumber(text.substr(6), 2, 4, year))
    return false;
  if (text.size() == 8) year = ExpandTwoDigitYear(year);
  return true;
}

// "10:15AM", "10:15 PM" (the suffix as the next token) or "22:15".
bool ParseDosClock(std::string_view text, std::string_view next, bool& usedNext, int& hour, int& minute) {
  usedNext = false;
  std::string_view suffix;
  if (text.size() > 2 &&
      (SameText(text.substr(text.size() - 2), "AM") || SameText(text.substr(text.size() - 2), "PM"))) {
    suffix = text.substr(text.size() - 2);
    text.remove_suffix(2);
  } else if (SameText(next, "AM") || SameText(next, "PM")) {
    suffix = next;
    usedNext = true;
  }
  if (!ParseClock(text, hour, minute)) return false;
  if (suffix.empty()) return hour <= 23;
  if (hour < 1 || hour > 12) return false;
  hour %= 12;
  if (SameText(suffix, "PM")) hour += 12;
  return true;
}

TvxListingLineKind ParseDosLine(std::string_view line, const std::vector<TToken>& tokens,
                                TvxRemoteEntry& entry) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  bool usedNext = false;
  if (tokens.size() < 4 || !ParseDosDate(tokens[0].Text, year, month, day) ||
      !ParseDosClock(tokens[1].Text, tokens[2].Text, usedNext, hour, minute) ||
      !UtcCalendarToSeconds(year, month, day, hour, minute, 0, entry.MTime))
    return lkUnreadable;
  const size_t sizeToken = usedNext ? 3 : 2;
  if (sizeToken + 1 >= tokens.size()) return lkUnreadable;
  if (SameText(tokens[sizeToken].Text, "<DIR>"))
    entry.Kind = ekDir;
  else if (ParseDecimal(tokens[sizeToken].Text, 18, entry.Size))
    entry.Kind = ekFile;
  else
    return lkUnreadable;
  // The layout pads before the name, so leading blanks are padding; trailing ones are the name's.
  const std::string_view name = line.substr(tokens[sizeToken + 1].Begin);
  if (IsDotName(name)) return lkSkipped;
  entry.Name = std::string(name);
  entry.Precision = 60;
  return lkEntry;
}

} // namespace

TvxListingLineKind ParseMlsxLine(std::string_view line, TvxRemoteEntry& entry) {
  entry = {};
  line = StripLineEnd(line);
  if (line.empty()) return lkSkipped;
  if (line[0] == ' ' && LooksLikeFacts(line.substr(1))) line.remove_prefix(1);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 1 == line.size() || !LooksLikeFacts(line))
    return lkUnreadable;
  std::string_view facts = line.substr(0, space);
  bool typed = false;
  while (!facts.empty()) {
    const size_t end = facts.find(';');
    const TvxListingLineKind kind = ReadFact(facts.substr(0, end), entry, typed);
    if (kind != lkEntry) return kind;
    facts.remove_prefix(end + 1);
  }
  const std::string_view name = line.substr(space + 1);
  if (!typed) return lkUnreadable;
  if (IsDotName(name)) return lkSkipped;
  entry.Name = std::string(name);
  return lkEntry;
}

TvxListingLineKind ParseListLine(std::string_view line, int64_t nowUtc, TvxRemoteEntry& entry) {
  entry = {};
  line = StripLineEnd(line);
  const std::vector<TToken> tokens = Tokenize(line);
  if (tokens.empty()) return lkSkipped;
  int year, month, day;
  if (ParseDosDate(tokens[0].Text, year, month, day)) return ParseDosLine(line, tokens, entry);
  return ParseUnixLine(line, nowUtc, entry);
}

TvxFtpListing ParseFtpListing(std::string_view text, TvxFtpListingFormat format, int64_t nowUtc) {
  TvxFtpListing listing;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    TvxRemoteEntry entry;
    const TvxListingLineKind kind =
        format == lfMlsd ? ParseMlsxLine(line, entry) : ParseListLine(line, nowUtc, entry);
    if (kind == lkEntry)
      listing.Entries.push_back(std::move(entry));
    else if (kind == lkUnreadable)
      listing.Unreadable.push_back(std::string(StripLineEnd(line)));
  }
  return listing;
}

std::string FtpStatListing(std::string_view reply, int code) {
  const size_t first = reply.find("\r\n");
  const size_t last = reply.rfind("\r\n");
  if (first == std::string_view::npos || last <= first) return "";
  const std::string prefix = std::to_string(code) + "-";
  std::string listing;
  listing.reserve(last - first);
  std::string_view body = reply.substr(first + 2, last - first);
  while (!body.empty()) {
    const size_t end = body.find("\r\n");
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end + 2);
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    listing.append(line).append("\r\n");
  }
  return listing;
}
