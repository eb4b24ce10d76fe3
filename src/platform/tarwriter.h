#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"

namespace zafto {

// A tar archive writer over an open file. Each header and each piece of data goes to the file in
// the call that hands it over, so every call returns its own write error; only inside a batch
// (BeginBatch) do they gather in memory first.
//
// A header is plain ustar wherever its fields fit; otherwise a pax extended header carrying
// exactly the fields that do not fit comes first. Only a mode of more than seven octal digits,
// which pax has no record for, makes the header take the GNU form.
//
// The writer refuses a new header while the previous entry lacks bytes and refuses bytes beyond
// an entry's declared size; after any failure, its own or the file's, every later call returns
// that first error and Close() writes nothing more. Otherwise Close() completes the last entry
// and writes the two zero blocks, and nothing after them.
class TarWriter {
 public:
  struct Header {
    std::string Name;
    bool IsDir = false;
    mode_t Mode = 0;                 // permission bits plus set-user-ID, set-group-ID and sticky
    int64_t Size = 0;                // ignored for a directory
    struct timespec Mtime = {0, 0};  // rounded to the nearest second, a half counting up
    int64_t Uid = 0;
    int64_t Gid = 0;
    std::string Uname;
    std::string Gname;
  };

  TarWriter() = default;
  ~TarWriter();  // closes
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Starts writing to file, which stays the caller's and must stay open until Close().
  Error Open(fs::File* file);
  Error WriteHeader(const Header& header);
  Error Write(std::string_view data);
  // Later calls return the first call's result. Ends an open batch first.
  Error Close();

  // Between BeginBatch() and EndBatch(), headers and small pieces of data gather in memory and go
  // to the file a record at a time: a tree of many small files would otherwise cost a write or
  // two per file. A piece of data of a record or more still goes straight to the file. So a call
  // inside the batch may return the failure of writing bytes that earlier calls handed over, and
  // EndBatch() writes what is left and returns the first failure since the batch began: the
  // caller reports it as the failure of the step that opened the batch.
  void BeginBatch();
  Error EndBatch();

  // Appends to out the blocks that announce an entry: a pax extended header with its records
  // where one is needed, then the entry's own header. Fails, appending nothing, for a header no
  // form can hold (a NUL byte in a name, a negative size, a number beyond the GNU fields).
  static Error EncodeHeader(const Header& header, std::string* out);

 private:
  Error Usable() const;
  Error Fail(Error err);
  Error Put(std::string_view bytes);
  Error Flush();

  fs::File* file_ = nullptr;
  Error error_;  // the first failure; sticky
  std::string entryName_;
  int64_t remaining_ = 0;  // bytes the current entry still expects
  int64_t padding_ = 0;    // zero bytes that complete the current entry's data to a block
  bool closed_ = false;
  Error closeResult_;
  bool batching_ = false;
  std::string pending_;  // a batch's bytes not yet written
};

}  // namespace zafto
