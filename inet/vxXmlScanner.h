#pragma once
// A small tolerant XML scanner for the answers of web servers and object stores, not a full XML
// parser: namespace prefixes of any name are accepted (the local name decides), comments, processing
// instructions and declarations are skipped, and broken or cut-off input ends the scan without error,
// so a reader keeps what it read so far.

#include <string>
#include <string_view>

enum TvxXmlTokenKind { xtOpen, xtClose, xtEmpty, xtText, xtEnd };

struct TvxXmlToken {
  TvxXmlTokenKind Kind = xtEnd;
  std::string_view Name; // local name, without a namespace prefix
  std::string_view Text;
  bool Raw = false; // CDATA: no entities to decode
};

class TvxXmlScanner {
public:
  explicit TvxXmlScanner(std::string_view text) : Text_(text) {}

  // The next tag or text run; xtEnd at the end of the input or where it is cut off.
  TvxXmlToken Next();

private:
  TvxXmlToken TextUpTo(size_t end);
  bool SkipPast(std::string_view marker);
  TvxXmlToken Tag();

  std::string_view Text_;
  size_t Pos_ = 0;
};

bool IsXmlSpace(char c);
std::string_view TrimXmlBlanks(std::string_view text);
// Appends a text token with the five predefined entities and character references decoded; anything
// else stays as it stands.
void AppendXmlText(const TvxXmlToken& token, std::string& out);
