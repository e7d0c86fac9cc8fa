#include "cli/vxCliPrompt.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The controlling terminal opened for one question, its echo off until the question is over.
class TQuietTerminal {
public:
  TQuietTerminal() : FFd(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (FFd < 0) return;
    if (tcgetattr(FFd, &FSaved) != 0) return;
    termios quiet = FSaved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    FQuiet = tcsetattr(FFd, TCSAFLUSH, &quiet) == 0;
  }
  ~TQuietTerminal() {
    if (FQuiet) tcsetattr(FFd, TCSAFLUSH, &FSaved);
    if (FFd >= 0) close(FFd);
  }
  TQuietTerminal(const TQuietTerminal&) = delete;
  TQuietTerminal& operator=(const TQuietTerminal&) = delete;

  bool Usable() const { return FQuiet; }
  int Fd() const { return FFd; }

private:
  int FFd;
  termios FSaved{};
  bool FQuiet = false;
};

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

} // namespace

std::optional<std::string> ReadSecretFromTerminal(const std::string& prompt,
                                                  const std::function<bool()>& interrupted) {
  if (!isatty(STDIN_FILENO)) return std::nullopt;
  const TQuietTerminal terminal;
  if (!terminal.Usable()) return std::nullopt;
  WriteAll(terminal.Fd(), prompt);
  std::string secret;
  for (;;) {
    if (interrupted && interrupted()) return std::nullopt;
    pollfd wait{terminal.Fd(), POLLIN, 0};
    const int ready = poll(&wait, 1, 200);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char c = 0;
    const ssize_t n = read(terminal.Fd(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt; // the terminal went away
    if (c == '\n' || c == '\r') return secret;
    secret += c;
  }
}
