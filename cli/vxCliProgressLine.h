#pragma once
#include "util/vxProgress.h"

#include <cstddef>
#include <string>

// The progress line fitted to `width` columns: the whole line when it fits, else without the least
// useful parts first (the total of bytes, then the rate, the bytes done, the time left, the failures),
// and cut at the width as the last resort. Every character counts as one column (the line is ASCII).
std::string FitProgressLine(const TvxProgress& progress, double elapsedSeconds, size_t width);

// The columns of the terminal on standard output, less one, so a line never reaches the last column
// (where some terminals wrap); 79 when it cannot be told.
size_t ProgressLineWidth();
