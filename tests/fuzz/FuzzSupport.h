#pragma once
// Helpers shared by the fuzz targets.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../codec/EncoderRun.h"
#include "base/vxStream.h"
#include "codec/vxEncoder.h"

// A finding that is not a crash: report it the way libFuzzer keeps the input.
inline void FuzzCheck(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}
