#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zafto {

// A tar archive writer over an open file descriptor: plain ustar headers wherever the fields fit,
// a pax extended header only for the fields that do not. It refuses a new header while the
// previous entry lacks bytes and refuses bytes beyond an entry's declared size; after any such
// failure, and after any failure of the underlying library or of the file, every later call
// returns that first error and Close() writes nothing more. Otherwise Close() completes the last
// entry and writes the two zero blocks, and nothing after them.
//
// Output is gathered in a small buffer; everything written is in the file once Close() returns,
// whatever its result.
class TarWriter {
 public:
  struct Header {
    std::string name;
    bool is_dir = false;
    mode_t mode = 0;                 // permission bits plus set-user-ID, set-group-ID and sticky
    int64_t size = 0;                // 0 for a directory
    struct timespec mtime = {0, 0};  // rounded to the nearest second, a half counting up
    int64_t uid = 0;
    int64_t gid = 0;
    std::string uname;
    std::string gname;
  };

  TarWriter();
  ~TarWriter();  // closes
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Starts writing to fd, which stays owned by the caller and must outlive the writer. name is
  // the file's path as shown in messages about failed writes.
  Error Open(int fd, std::string name = "archive");
  Error WriteHeader(const Header& header);
  Error Write(std::string_view data);
  // Idempotent: later calls return the first call's result.
  Error Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zafto
