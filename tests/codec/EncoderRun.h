#pragma once
// Runs one direction of an encoder over a text and returns what it wrote; shared by the unit
// tests and the fuzz targets.

#include "base/vxStream.h"
#include "codec/vxEncoder.h"

#include <string>

inline std::string RunEncoder(TvxEncoder& encoder, const std::string& input, bool encode) {
  TStringStream source(input);
  TStringStream dest;
  if (encode)
    encoder.EncodeStream(source, dest);
  else
    encoder.DecodeStream(source, dest);
  return dest.DataString();
}
