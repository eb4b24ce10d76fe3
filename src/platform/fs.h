#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/reader.h"

// File services. Every failure is a SysError naming the operation and the path exactly as
// given: "mkdir /x: file exists", "open /x: no such file or directory".
namespace zafto::fs {

// read(2) on fd, retried when a signal interrupts it: the tool's one read loop. Stores the count
// in *n; *n == 0 with no error is the end. A failure is "read NAME: reason", or "read: reason"
// when name is empty (a pipe).
Error ReadFd(int fd, std::string_view name, char* buf, size_t cap, size_t* n);
// Writes all of data to fd: the tool's one write loop. Short writes and EINTR are retried; on a
// non-blocking descriptor that is full it waits until fd can take more, since another program
// sharing a terminal or pipe may have made it non-blocking. Only a hard error (EPIPE, EIO,
// ENOSPC...) stops it early: "write NAME: reason", or "write: reason" when name is empty.
Error WriteFd(int fd, std::string_view name, std::string_view data);

// An open file descriptor, closed when the object goes away. Descriptors are opened with
// O_CLOEXEC so that no child process inherits them.
class File : public Reader {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // open(2) with O_CLOEXEC added; "open path: reason".
  static Error Open(const std::string& path, int flags, mode_t mode, File* out);
  // openat(2): name is looked up in the open directory dir, whatever path now leads there. path
  // is how the entry is named in messages and in the new file's Name(): "open path: reason".
  static Error OpenAt(const File& dir, const std::string& name, const std::string& path, int flags,
                      File* out);

  Error Read(char* buf, size_t cap, size_t* n) override;  // "read path: reason"
  Error Write(std::string_view data);                     // "write path: reason"
  Error Close();                                          // "close path: reason"
  Error Stat(struct stat* out) const;                     // fstat; "stat path: reason"
  Error Chmod(mode_t mode) const;                         // fchmod; "chmod path: reason"
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
};

// Creates a directory with mode (before umask); "mkdir path: reason".
Error MkDir(const std::string& path, mode_t mode);
// Creates or truncates path and writes data as its whole content; a new file gets mode (before
// umask), an existing one keeps its mode.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);
Error Stat(const std::string& path, struct stat* out);  // follows links; "stat path: reason"
Error Remove(const std::string& path);                  // file or empty dir; "remove path: reason"
Error Chdir(const std::string& path);                   // "chdir path: reason"
Error Getwd(std::string* out);                          // "getwd: reason"

// The status of the entry name of the open directory dir, a symbolic link not followed; path names
// the entry in the message: "lstat path: reason".
Error LstatAt(const File& dir, const std::string& name, const std::string& path, struct stat* out);

// The names in the open directory dir but "." and "..", in ascending byte order. They come
// through the descriptor, so they belong to the very directory that was opened even if its path
// now leads elsewhere. "open path: reason" when the listing cannot start, "readdirent path:
// reason" when it fails on the way.
Error ReadDir(const File& dir, std::vector<std::string>* names);

// Lexical normalisation: runs of "/" become one, "." elements go, ".." removes the element
// before it (".." directly under the root is dropped; leading ".." of a relative path stay),
// a trailing "/" goes; "" becomes ".".
std::string Clean(std::string_view path);
// Makes path absolute: kept when it begins with "/", else joined to the working directory; then
// cleaned. Fails only when the working directory cannot be determined.
Error Abs(std::string_view path, std::string* out);
// The text after the last "/" of a cleaned path; "/" for the root, "." for "".
std::string Base(std::string_view path);
// a + "/" + b, cleaned.
std::string Join(std::string_view a, std::string_view b);

// The directory for temporary files: $TMPDIR (of two entries the later, as process::Getenv reads
// it) when set and not empty, else "/tmp".
std::string TempDir();
// Creates a new file exclusively (O_EXCL) with mode 0600 in dir; pattern's last "*" (or its end)
// is replaced by a random string. out receives the open file; its Name() is the full path.
Error CreateTemp(const std::string& dir, const std::string& pattern, File* out);

}  // namespace zafto::fs
