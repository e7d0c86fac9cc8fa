#pragma once
// Helpers shared by the fuzz targets.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/vxStream.h"
#include "codec/vxEncoder.h"

// Runs one direction of the encoder over data and returns what it wrote.
inline std::string FuzzCode(TvxEncoder& encoder, const std::string& data, bool encode) {
  TStringStream source(data);
  TStringStream dest;
  if (encode)
    encoder.EncodeStream(source, dest);
  else
    encoder.DecodeStream(source, dest);
  return dest.DataString();
}

// A finding that is not a crash: report it the way libFuzzer keeps the input.
inline void FuzzCheck(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}
