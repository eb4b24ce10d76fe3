#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/fs.h"

namespace zafto::fs {
namespace {

// Every byte value, in a pattern that does not repeat at the pipe's capacity, so a lost or
// doubled piece shows.
std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 251) % 256);
  return data;
}

TEST(WriteFd, WaitsForASlowReaderOfANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  // Many times what the pipe holds, so that the writer finds it full again and again.
  const std::string data = pattern(1 << 20);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      struct timespec pause = {0, 200000};
      ::nanosleep(&pause, nullptr);
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  Error err = WriteFd(fds[1], {}, data);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the bytes arrived changed or out of order";
}

TEST(WriteFd, StopsWhenTheReaderIsGone) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  ::close(fds[0]);
  sigset_t pipeSet, saved;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipeSet, &saved), 0);
  // More than a pipe holds: a loop that took the broken pipe for a full one would wait forever.
  Error err = WriteFd(fds[1], {}, pattern(1 << 20));
  struct timespec zero = {0, 0};
  while (::sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::close(fds[1]);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.SysErrno(), EPIPE);
  EXPECT_EQ(err.Message(), "write: broken pipe");
}

}  // namespace
}  // namespace zafto::fs
