#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zafto {

// An error value: a message plus an optional cause. A default-constructed Error means "no
// error", so functions return Error and callers test it with `if (err)`.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  // The message of a wrapping error quotes its cause: before + cause.Message() + after.
  static Error Wrap(std::string_view before, const Error& cause, std::string_view after = {});

  explicit operator bool() const { return data_ != nullptr; }
  const std::string& Message() const;
  // The errno of the first error in the chain that came from a system call; 0 when none did.
  int SysErrno() const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
  friend Error SysError(std::string_view op, std::string_view path, int errnum);
  // A failed system call that concerns no path: "op: reason" ("pipe: too many open files").
  Error SysError(std::string_view op, int errnum);
  friend Error SysError(std::string_view op, int errnum);
};

// A failed file operation: "op path: reason", reason being the system's text in lower case
// ("open /x: no such file or directory").
Error SysError(std::string_view op, std::string_view path, int errnum);
// A failed system call that concerns no path: "op: reason" ("pipe: too many open files").
Error SysError(std::string_view op, int errnum);

// The system's description of errnum with its first letter in lower case.
std::string SysReason(int errnum);

}  // namespace zafto
