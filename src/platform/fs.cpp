#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/process.h"

namespace zafto::fs {

namespace {

// Blocks until fd can take more bytes. 0, or the errno of poll's failure (EBADF when fd is not
// open); a closed reader or an error condition is left for the next write to report.
int waitWritable(int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  for (;;) {
    int ready = ::poll(&p, 1, -1);
    if (ready > 0) {
      return (p.revents & POLLNVAL) != 0 ? EBADF : 0;
    }
    if (ready < 0 && errno != EINTR) {
      return errno;
    }
  }
}

Error sysErrorOn(std::string_view op, std::string_view name, int errnum) {
  return name.empty() ? SysError(op, errnum) : SysError(op, name, errnum);
}

}  // namespace

Error ReadFd(int fd, std::string_view name, char* buf, size_t cap, size_t* n) {
  *n = 0;
  for (;;) {
    ssize_t got = ::read(fd, buf, cap);
    if (got >= 0) {
      *n = static_cast<size_t>(got);
      return Error();
    }
    if (errno != EINTR) {
      return sysErrorOn("read", name, errno);
    }
  }
}

Error WriteFd(int fd, std::string_view name, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put >= 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (int e = waitWritable(fd)) {
        return sysErrorOn("write", name, e);
      }
      continue;
    }
    return sysErrorOn("write", name, errno);
  }
  return Error();
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  // A close error cannot be reported from here; callers who care call Close() themselves.
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Error File::Open(const std::string& path, int flags, mode_t mode, File* out) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return SysError("open", path, errno);
  }
  *out = File(fd, path);
  return Error();
}

Error File::OpenAt(const File& dir, const std::string& name, const std::string& path, int flags,
                   File* out) {
  int fd;
  do {
    fd = ::openat(dir.Fd(), name.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return SysError("open", path, errno);
  }
  *out = File(fd, path);
  return Error();
}

Error File::Read(char* buf, size_t cap, size_t* n) { return ReadFd(fd_, name_, buf, cap, n); }

Error File::Write(std::string_view data) { return WriteFd(fd_, name_, data); }

Error File::Close() {
  int fd = std::exchange(fd_, -1);
  // On Linux the descriptor is gone even when close reports EINTR, so it must not be retried.
  if (::close(fd) != 0) {
    return SysError("close", name_, errno);
  }
  return Error();
}

Error File::Stat(struct stat* out) const {
  if (::fstat(fd_, out) != 0) {
    return SysError("stat", name_, errno);
  }
  return Error();
}

Error File::Chmod(mode_t mode) const {
  if (::fchmod(fd_, mode) != 0) {
    return SysError("chmod", name_, errno);
  }
  return Error();
}

Error MkDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) {
    return SysError("mkdir", path, errno);
  }
  return Error();
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  File f;
  // O_CREAT's mode applies to a new file only, so an existing file keeps its permissions.
  if (Error err = File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode, &f)) {
    return err;
  }
  if (Error err = f.Write(data)) {
    return err;
  }
  return f.Close();
}

Error Stat(const std::string& path, struct stat* out) {
  if (::stat(path.c_str(), out) != 0) {
    return SysError("stat", path, errno);
  }
  return Error();
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    return Error();
  }
  int unlinkErrno = errno;
  // unlink refuses directories (EISDIR on Linux, EPERM elsewhere); only then is rmdir's answer
  // the one that explains the failure.
  if (unlinkErrno != EISDIR && unlinkErrno != EPERM) {
    return SysError("remove", path, unlinkErrno);
  }
  if (::rmdir(path.c_str()) == 0) {
    return Error();
  }
  int rmdirErrno = errno;
  if (rmdirErrno == ENOTDIR) {
    return SysError("remove", path, unlinkErrno);
  }
  return SysError("remove", path, rmdirErrno);
}

Error Chdir(const std::string& path) {
  if (::chdir(path.c_str()) != 0) {
    return SysError("chdir", path, errno);
  }
  return Error();
}

Error Getwd(std::string* out) {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(buf.find('\0'));
      *out = std::move(buf);
      return Error();
    }
    if (errno != ERANGE) {
      return SysError("getwd", errno);
    }
    buf.resize(buf.size() * 2);
  }
}

Error LstatAt(const File& dir, const std::string& name, const std::string& path, struct stat* out) {
  if (::fstatat(dir.Fd(), name.c_str(), out, AT_SYMLINK_NOFOLLOW) != 0) {
    return SysError("lstat", path, errno);
  }
  return Error();
}

Error ReadDir(const File& dir, std::vector<std::string>* names) {
  names->clear();
  // The stream takes its own descriptor, so that closing it leaves dir open; it shares dir's
  // position, which is put back to the start.
  int fd = ::fcntl(dir.Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return SysError("open", dir.Name(), errno);
  }
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int e = errno;
    ::close(fd);
    return SysError("open", dir.Name(), e);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, &::closedir);
  ::rewinddir(stream);
  std::vector<std::string> entries;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(stream);
    if (ent == nullptr) {
      if (errno != 0) {
        return SysError("readdirent", dir.Name(), errno);
      }
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) {
      continue;
    }
    entries.emplace_back(ent->d_name);
  }
  // std::string compares as unsigned bytes, which is the order wanted.
  std::sort(entries.begin(), entries.end());
  *names = std::move(entries);
  return Error();
}

std::string Clean(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) {
      out += '/';
    }
    out += elems[k];
  }
  if (out.empty()) {
    out = ".";
  }
  return out;
}

Error Abs(std::string_view path, std::string* out) {
  if (!path.empty() && path.front() == '/') {
    *out = Clean(path);
    return Error();
  }
  std::string wd;
  if (Error err = Getwd(&wd)) {
    return err;
  }
  *out = Join(wd, path);
  return Error();
}

std::string Base(std::string_view path) {
  std::string cleaned = Clean(path);
  if (cleaned == "/") {
    return cleaned;
  }
  size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

std::string Join(std::string_view a, std::string_view b) {
  // An empty side adds nothing; joining it literally would turn "x" into the absolute "/x".
  if (a.empty()) {
    return Clean(b);
  }
  if (b.empty()) {
    return Clean(a);
  }
  std::string joined(a);
  joined += '/';
  joined += b;
  return Clean(joined);
}

std::string TempDir() {
  // Read as the programs the tool starts read it, so that they agree on where temporary files go.
  std::string_view dir = process::Getenv("TMPDIR").value_or("");
  if (!dir.empty()) {
    return std::string(dir);
  }
  return "/tmp";
}

namespace {

std::string randomName() {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // Without the kernel's generator the name only has to differ between attempts; O_EXCL
    // guarantees that no existing file is taken over.
    static unsigned long counter = 0;
    unsigned long mix = static_cast<unsigned long>(::getpid()) * 2654435761UL + ++counter;
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005UL + 1442695040888963407UL;
    }
  }
  static constexpr char kDigits[] = "0123456789";
  std::string name;
  for (unsigned char b : bytes) {
    name += kDigits[b % 10];
    name += kDigits[(b / 10) % 10];
  }
  return name;
}

}  // namespace

Error CreateTemp(const std::string& dir, const std::string& pattern, File* out) {
  std::string prefix = pattern;
  std::string suffix;
  if (size_t star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string base = dir;
  if (!base.empty() && base.back() != '/') {
    base += '/';
  }
  constexpr int kAttempts = 10000;
  for (int attempt = 0;; ++attempt) {
    std::string path = base;
    path += prefix;
    path += randomName();
    path += suffix;
    Error err = File::Open(path, O_RDWR | O_CREAT | O_EXCL, 0600, out);
    if (!err) {
      return Error();
    }
    if (err.SysErrno() != EEXIST || attempt + 1 >= kAttempts) {
      return SysError("open", base + pattern, err.SysErrno());
    }
  }
}

}  // namespace zafto::fs
