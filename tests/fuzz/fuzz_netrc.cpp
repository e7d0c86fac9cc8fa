// A netrc file is the user's, but may be anything: the reader must take any text, and an entry
// asked for by login must have that login.

#include <string>

#include "cli/vxNetrc.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the host and login asked for from a few, so entries do match.
  static const char* const hosts[] = {"example.org", "127.0.0.1", "", "default"};
  static const char* const logins[] = {"", "deploy", "anonymous", "machine"};
  const std::string host = hosts[data[0] & 3];
  const std::string login = logins[(data[0] >> 2) & 3];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto entry = FindNetrcEntry(text, host, login);
  if (entry && !login.empty()) FuzzCheck(entry->Login == login, "the entry has the login asked for");
  return 0;
}
