#include "platform/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace zafto {

namespace {

// Blocks until fd can take more bytes. False when poll itself fails or fd is not open; a closed
// reader or an error condition is left for the next write to report.
bool WaitWritable(int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  for (;;) {
    int ready = ::poll(&p, 1, -1);
    if (ready > 0) {
      if ((p.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return false;
      }
      return true;
    }
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    // Another program sharing the terminal or pipe may have made it non-blocking: a full
    // descriptor is no reason to drop what is left.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitWritable(fd)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void WriteStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

}  // namespace zafto
