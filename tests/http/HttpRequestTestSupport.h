#pragma once
// What the tests of request bodies share: reading a stream back in small steps and scratch files
// for submit-file items.

#include "base/TestSupport.h"
#include "base/vxStream.h"

#include <fstream>
#include <string>
#include <vector>

// Everything left in the stream, read step bytes at a time so that the reads cross part boundaries.
inline std::string ReadAllOf(TStream& stream, int32_t step = 3) {
  std::string result;
  std::vector<char> buffer(static_cast<size_t>(step));
  for (int32_t got; (got = stream.Read(buffer.data(), step)) > 0;)
    result.append(buffer.data(), static_cast<size_t>(got));
  return result;
}

// A file of this test process's own with the content given; its path.
inline std::string WriteTempFile(const std::string& name, const std::string& content) {
  const std::string path = ProcessTempPath(name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}
