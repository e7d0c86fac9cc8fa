#include "inet/vxXmlScanner.h"

#include "util/vxTranslator.h"

#include <cstdint>
#include <utility>

bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view TrimXmlBlanks(std::string_view text) {
  while (!text.empty() && IsXmlSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsXmlSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

TvxXmlToken TvxXmlScanner::Next() {
  while (Pos_ < Text_.size()) {
    if (Text_[Pos_] != '<') return TextUpTo(Text_.find('<', Pos_));
    const std::string_view rest = Text_.substr(Pos_);
    if (rest.starts_with("<!--")) {
      if (!SkipPast("-->")) break;
    } else if (rest.starts_with("<![CDATA[")) {
      const size_t end = Text_.find("]]>", Pos_);
      if (end == std::string_view::npos) break;
      TvxXmlToken token{xtText, {}, Text_.substr(Pos_ + 9, end - Pos_ - 9), true};
      Pos_ = end + 3;
      return token;
    } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
      if (!SkipPast(">")) break;
    } else {
      return Tag();
    }
  }
  Pos_ = Text_.size();
  return {};
}

TvxXmlToken TvxXmlScanner::TextUpTo(size_t end) {
  if (end == std::string_view::npos) end = Text_.size();
  TvxXmlToken token{xtText, {}, Text_.substr(Pos_, end - Pos_), false};
  Pos_ = end;
  return token;
}

bool TvxXmlScanner::SkipPast(std::string_view marker) {
  const size_t end = Text_.find(marker, Pos_);
  if (end == std::string_view::npos) return false;
  Pos_ = end + marker.size();
  return true;
}

// A tag runs to the first ">" outside quoted attribute values; a cut-off tag ends the scan.
TvxXmlToken TvxXmlScanner::Tag() {
  char quote = 0;
  size_t end = Pos_ + 1;
  for (; end < Text_.size(); ++end) {
    const char c = Text_[end];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (end >= Text_.size()) {
    Pos_ = Text_.size();
    return {};
  }
  std::string_view inner = Text_.substr(Pos_ + 1, end - Pos_ - 1);
  Pos_ = end + 1;
  TvxXmlToken token;
  token.Kind = xtOpen;
  if (!inner.empty() && inner.front() == '/') {
    token.Kind = xtClose;
    inner.remove_prefix(1);
  } else if (!inner.empty() && inner.back() == '/') {
    token.Kind = xtEmpty;
    inner.remove_suffix(1);
  }
  size_t nameEnd = 0;
  while (nameEnd < inner.size() && !IsXmlSpace(inner[nameEnd]))
    ++nameEnd;
  const std::string_view name = inner.substr(0, nameEnd);
  const size_t colon = name.rfind(':');
  token.Name = colon == std::string_view::npos ? name : name.substr(colon + 1);
  return token;
}

namespace {

void AppendUtf8(uint32_t code, std::string& out) {
  std::u16string units;
  if (code < 0x10000) {
    units += static_cast<char16_t>(code);
  } else {
    units += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
    units += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
  }
  out += TvxTranslator::EncodeUtf8(units);
}

bool DecodeCharReference(std::string_view body, std::string& out) {
  uint32_t code = 0;
  const bool hex = body.size() > 1 && (body[0] == 'x' || body[0] == 'X');
  const std::string_view digits = hex ? body.substr(1) : body;
  if (digits.empty() || digits.size() > 6) return false;
  for (const char c : digits) {
    const int digit = c >= '0' && c <= '9'          ? c - '0'
                      : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                    : -1;
    if (digit < 0) return false;
    code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
  }
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  AppendUtf8(code, out);
  return true;
}

} // namespace

void AppendXmlText(const TvxXmlToken& token, std::string& out) {
  if (token.Raw) {
    out.append(token.Text);
    return;
  }
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  const std::string_view text = token.Text;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t semicolon = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    if (semicolon == std::string_view::npos || semicolon - i > 10) {
      out += text[i];
      continue;
    }
    const std::string_view body = text.substr(i + 1, semicolon - i - 1);
    bool decoded = false;
    if (!body.empty() && body[0] == '#') {
      decoded = DecodeCharReference(body.substr(1), out);
    } else {
      for (const auto& [name, c] : kEntities)
        if (body == name) {
          out += c;
          decoded = true;
        }
    }
    if (decoded)
      i = semicolon;
    else
      out += text[i];
  }
}
