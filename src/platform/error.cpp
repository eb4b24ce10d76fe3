/*
 * Implements Error as a shared pointer to immutable Data, so copies share one message, cause and
 * errno. A cause chain forms through Data::Cause. SysError is the only code here that stores a
 * non-zero errno, and SysErrno finds it again through any number of wrapping errors.
 */
#include "platform/error.h"

#include <cctype>
#include <cstring>
#include <utility>

namespace zafto {

struct Error::Data {
  std::string Message;
  Error Cause;
  int Errnum = 0;
};

namespace {
// Message returns a reference, so a no-error value needs a lasting empty string to refer to.
const std::string kEmpty;
}  // namespace

Error::Error(std::string message)
    : data_(std::make_shared<const Data>(Data{std::move(message), Error(), 0})) {}

Error::Error(std::string message, Error cause)
    : data_(std::make_shared<const Data>(Data{std::move(message), std::move(cause), 0})) {}

Error Error::Wrap(std::string_view before, const Error& cause, std::string_view after) {
  std::string message(before);
  message += cause.Message();
  message += after;
  return Error(std::move(message), cause);
}

const std::string& Error::Message() const { return data_ ? data_->Message : kEmpty; }

int Error::SysErrno() const {
  // Walks outward-in: for Wrap("load: ", SysError("open", "/x", ENOENT)), the outer Data has errno
  // 0 and the loop returns ENOENT from its cause.
  for (const Data* d = data_.get(); d != nullptr; d = d->Cause.data_.get()) {
    if (d->Errnum != 0) return d->Errnum;
  }
  return 0;
}

std::string SysReason(int errnum) {
  // strerror_r's GNU variant may return a static string instead of filling buf.
  char buf[256];
  std::string reason = strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty()) {
    // The cast to unsigned char keeps tolower defined for bytes above 127; "No such file" becomes
    // "no such file".
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string subject(op);
  subject += ' ';
  subject += path;
  return SysError(subject, errnum);
}

Error SysError(std::string_view op, int errnum) {
  std::string message(op);
  message += ": ";
  message += SysReason(errnum);
  Error err;
  // Builds Data directly, since neither public constructor takes an errno.
  err.data_ = std::make_shared<const Error::Data>(Error::Data{std::move(message), Error(), errnum});
  return err;
}

}  // namespace zafto
