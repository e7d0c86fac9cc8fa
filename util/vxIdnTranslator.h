#pragma once
// Host names with non-ASCII characters written in ASCII, label by label, with Punycode and the
// "xn--" prefix of internationalized domain names. Only this direction exists. No name
// preparation takes place: letter case is kept, nothing is normalized.

#include "base/vxSysUtils.h"

#include <string>

class EvxIdnError : public Exception {
public:
  using Exception::Exception;
};

class TvxIdnTranslator {
public:
  TvxIdnTranslator() = delete;

  // Every "."-separated label through EncodeLabel; empty labels stay.
  static std::string GetAscii(const std::string& host);
  // A label in the ANSI code page: unchanged when it is plain ASCII, otherwise "xn--" and its
  // Punycode form. Raises EvxIdnError when the label is too long to encode.
  static std::string EncodeLabel(const std::string& label);
  // The same for a label given as code points.
  static std::string EncodeLabel(const std::u32string& label);
  // The code points of a label in the ANSI code page. A byte that starts no character of the
  // code page stands for the code point of its own value.
  static std::u32string DecodeLabel(const std::string& label);
};
