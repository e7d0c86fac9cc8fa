// The command line: any words must either parse or be refused with a message for the user
// (std::invalid_argument); nothing else may escape, and what parses keeps the values in range.

#include <stdexcept>
#include <string>
#include <vector>

#include "cli/vxCliOptions.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Words are separated by zero bytes, as in argv.
  std::vector<std::string> args;
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  args.push_back(word);
  TvxCliOptions options;
  try {
    options = ParseCliOptions(args);
  } catch (const std::invalid_argument& e) {
    FuzzCheck(*e.what() != '\0', "a refusal says why");
    return 0;
  }
  FuzzCheck(options.Parallel >= 0 && options.Tries >= 1 && options.TimeOutMs >= 1 && options.PauseMs >= 1 &&
                options.BlockSize >= 1,
            "numbers in range");
  FuzzCheck(options.Method == "PUT" || options.Method == "POST", "a known method");
  return 0;
}
