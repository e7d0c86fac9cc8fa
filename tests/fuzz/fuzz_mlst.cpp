// The replies to MLST and PWD come from the server: any text must be read without crashing or undefined
// behaviour, and what it yields must be self-consistent. The readers are private to the FTP part of
// the engine, so its source is compiled into this target.

#include "inet/vxInetFtp.cpp"

#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  WIN32_FIND_DATAA found{};
  const bool known = ParseMlst(reply, found);
  if (known)
    FuzzCheck(found.dwFileAttributes == FILE_ATTRIBUTE_DIRECTORY ||
                  found.dwFileAttributes == FILE_ATTRIBUTE_NORMAL,
              "a known entry is a file or a directory");
  else
    FuzzCheck(found.dwFileAttributes == 0, "an unknown entry sets no type");
  ParseMlstTime(reply);
  // The folder of a 257 reply, and the last line of any reply, are no longer than the reply and hold no
  // line break of their own.
  const std::string folder = FtpQuotedPath(reply);
  FuzzCheck(folder.size() < reply.size() || folder.empty(), "the folder lies inside the quotes");
  const std::string last = LastReplyLine(reply);
  FuzzCheck(last.find_first_of("\r\n") == std::string::npos, "one line");
  FuzzCheck(reply.find(last) != std::string::npos, "a line of the reply");
  return 0;
}
