#pragma once
// The form under which two names are the same to a server that ignores letter case or Unicode
// normalization: full case folding of the canonical decomposition, marks in canonical order (the
// canonical caseless match of Unicode). "Index.html" and "index.html" share one key, and so do
// "é" written as one code point (NFC) and as "e" with a combining accent (NFD).
//
// Names are bytes: what is not well-formed UTF-8 stays in the key byte for byte, so such a name
// equals only itself.

#include <string>
#include <string_view>

std::string NameFoldKey(std::string_view name);
