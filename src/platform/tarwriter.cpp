#include "platform/tarwriter.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/output.h"

namespace zafto {

namespace {

// libarchive drags a dozen libraries (XML, ICU, compressors) into the process. Every command but
// build must start in about a millisecond, so the library is loaded on the first archive only
// and only the functions below are resolved from it.
constexpr const char* kLibrary = "libarchive.so.13";

struct ArchiveApi {
  decltype(&archive_write_new) write_new;
  decltype(&archive_write_set_format_pax_restricted) set_format_pax_restricted;
  decltype(&archive_write_set_bytes_per_block) set_bytes_per_block;
  decltype(&archive_write_open) open;
  decltype(&archive_write_header) write_header;
  decltype(&archive_write_data) write_data;
  decltype(&archive_write_fail) fail;
  decltype(&archive_write_close) close;
  decltype(&archive_write_free) free;
  decltype(&archive_error_string) error_string;
  decltype(&archive_entry_new) entry_new;
  decltype(&archive_entry_clear) entry_clear;
  decltype(&archive_entry_free) entry_free;
  decltype(&archive_entry_copy_pathname) entry_copy_pathname;
  decltype(&archive_entry_set_mode) entry_set_mode;
  decltype(&archive_entry_set_size) entry_set_size;
  decltype(&archive_entry_set_mtime) entry_set_mtime;
  decltype(&archive_entry_set_uid) entry_set_uid;
  decltype(&archive_entry_set_gid) entry_set_gid;
  decltype(&archive_entry_copy_uname) entry_copy_uname;
  decltype(&archive_entry_copy_gname) entry_copy_gname;
};

template <typename F>
bool Resolve(void* lib, const char* symbol, F* out, std::string* missing) {
  *out = reinterpret_cast<F>(dlsym(lib, symbol));
  if (*out == nullptr && missing->empty()) *missing = symbol;
  return *out != nullptr;
}

struct LoadResult {
  ArchiveApi api{};
  std::string error;  // empty when every function was found
};

LoadResult LoadApi() {
  LoadResult r;
  // Never unloaded: the handle lives as long as the process.
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    r.error = std::string("tar: cannot load ") + kLibrary + ": " + (why ? why : "unknown error");
    return r;
  }
  std::string missing;
  ArchiveApi& a = r.api;
  Resolve(lib, "archive_write_new", &a.write_new, &missing);
  Resolve(lib, "archive_write_set_format_pax_restricted", &a.set_format_pax_restricted, &missing);
  Resolve(lib, "archive_write_set_bytes_per_block", &a.set_bytes_per_block, &missing);
  Resolve(lib, "archive_write_open", &a.open, &missing);
  Resolve(lib, "archive_write_header", &a.write_header, &missing);
  Resolve(lib, "archive_write_data", &a.write_data, &missing);
  Resolve(lib, "archive_write_fail", &a.fail, &missing);
  Resolve(lib, "archive_write_close", &a.close, &missing);
  Resolve(lib, "archive_write_free", &a.free, &missing);
  Resolve(lib, "archive_error_string", &a.error_string, &missing);
  Resolve(lib, "archive_entry_new", &a.entry_new, &missing);
  Resolve(lib, "archive_entry_clear", &a.entry_clear, &missing);
  Resolve(lib, "archive_entry_free", &a.entry_free, &missing);
  Resolve(lib, "archive_entry_copy_pathname", &a.entry_copy_pathname, &missing);
  Resolve(lib, "archive_entry_set_mode", &a.entry_set_mode, &missing);
  Resolve(lib, "archive_entry_set_size", &a.entry_set_size, &missing);
  Resolve(lib, "archive_entry_set_mtime", &a.entry_set_mtime, &missing);
  Resolve(lib, "archive_entry_set_uid", &a.entry_set_uid, &missing);
  Resolve(lib, "archive_entry_set_gid", &a.entry_set_gid, &missing);
  Resolve(lib, "archive_entry_copy_uname", &a.entry_copy_uname, &missing);
  Resolve(lib, "archive_entry_copy_gname", &a.entry_copy_gname, &missing);
  if (!missing.empty()) r.error = std::string("tar: ") + kLibrary + " lacks " + missing;
  return r;
}

const LoadResult& Api() {
  static const LoadResult loaded = LoadApi();
  return loaded;
}

// libarchive converts names to the UTF-8 of pax records from the current locale's character
// set. The tool never sets a locale, and in the C locale every non-ASCII name would fall back
// to raw bytes marked "hdrcharset=BINARY", which common readers warn about. Names on disk are
// UTF-8 in practice, so the library runs under a UTF-8 character type in this thread only;
// names that are not valid UTF-8 still get the raw-byte fallback.
locale_t Utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{nullptr});
  return loc;
}

class ScopedLocale {
 public:
  ScopedLocale() {
    locale_t loc = Utf8Locale();
    if (loc != locale_t{nullptr}) previous_ = uselocale(loc);
  }
  ~ScopedLocale() {
    if (previous_ != locale_t{nullptr}) uselocale(previous_);
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  locale_t previous_ = locale_t{nullptr};
};

// Nearest whole second, a half counting up; tv_nsec of a valid timespec lies in [0, 1e9), so
// this holds for times before 1970 too.
int64_t RoundSeconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) + (t.tv_nsec >= 500000000L ? 1 : 0);
}

// Headers and small entries would cost a system call each; they are gathered here. Larger pieces
// of file data go straight to the file.
constexpr size_t kBufferSize = size_t{64} * 1024;

}  // namespace

struct TarWriter::Impl {
  const ArchiveApi* api = nullptr;
  struct archive* a = nullptr;
  struct archive_entry* entry = nullptr;
  int fd = -1;
  std::string file_name;
  std::unique_ptr<char[]> buffer;
  size_t used = 0;
  Error io_error;       // a failed write to the file, reported in place of the library's message
  bool sealed = false;  // set on the first failure: nothing more goes to the file
  // The library ends every directory name with "/". A directory entry asked for without one (the
  // bare "resources" entry) gets its name back by mending the ustar header on its way out.
  std::string unslash;     // the name field as the library writes it; empty: nothing to mend
  bool capturing = false;  // a header is being written: its bytes go to captured
  std::string captured;

  Error error;  // the first failure; sticky
  std::string entry_name;
  int64_t remaining = 0;  // bytes the current entry still expects
  bool closed = false;
  Error close_result;

  bool Flush() {
    if (used == 0) return true;
    bool ok = WriteAll(fd, std::string_view(buffer.get(), used));
    int saved = errno;
    used = 0;
    if (!ok && !io_error) io_error = SysError("write", file_name, saved);
    return ok;
  }

  // Every byte the library writes arrives here. While a header is being written its bytes are
  // held back in `captured` so that Tidy() can look at the whole header before it goes out.
  bool Put(const char* data, size_t n) {
    if (io_error) return false;
    // After a failure the library still ends the archive on close (padding, zero blocks); those
    // bytes must not reach the file.
    if (sealed) return true;
    if (capturing) {
      captured.append(data, n);
      return true;
    }
    return Emit(data, n);
  }

  bool Emit(const char* data, size_t n) {
    if (used + n > kBufferSize) {
      if (!Flush()) return false;
      if (n >= kBufferSize) {
        if (!WriteAll(fd, std::string_view(data, n))) {
          io_error = SysError("write", file_name, errno);
          return false;
        }
        return true;
      }
    }
    std::memcpy(buffer.get() + used, data, n);
    used += n;
    return true;
  }

  // The bytes of one header call: the previous entry's padding, maybe a pax extended header with
  // its records, and the ustar header block last. The library puts a field into pax earlier than
  // ustar needs: ids from 2^18 on (the field holds up to 8^7 - 1), owner names of exactly 32 bytes
  // (the field holds 32 without a terminator) and times from 2038 on (the field holds up to
  // 8^11 - 1). Records whose value the ustar block already carries are dropped, and the pax header
  // with them when none is left, so pax appears only where a field does not fit.
  void Tidy() {
    if (captured.size() < 512) return;
    const size_t pad = captured.size() % 512;
    const size_t ustarAt = captured.size() - 512;
    char* ustar = captured.data() + ustarAt;
    if (!unslash.empty()) {
      char mended[512];
      if (MendDirectoryName(ustar, mended)) std::memcpy(ustar, mended, 512);
    }
    if (ustarAt < pad + 1024 || captured[pad + kTypeOffset] != 'x') return;
    char* paxBlock = captured.data() + pad;
    const uint64_t paxSize = ParseOctal(paxBlock + kSizeOffset, 12);
    if (pad + 512 + (paxSize + 511) / 512 * 512 != ustarAt) return;

    std::string_view records(paxBlock + 512, static_cast<size_t>(paxSize));
    std::string kept;
    while (!records.empty()) {
      size_t blank = records.find(' ');
      if (blank == std::string_view::npos || blank == 0) return;  // not understood: leave it
      uint64_t len = 0;
      for (size_t i = 0; i < blank; ++i) {
        if (records[i] < '0' || records[i] > '9' || len > records.size()) return;
        len = len * 10 + static_cast<uint64_t>(records[i] - '0');
      }
      if (len <= blank + 2 || len > records.size() || records[len - 1] != '\n') return;
      std::string_view record = records.substr(0, len);
      std::string_view body = record.substr(blank + 1, len - blank - 2);
      size_t eq = body.find('=');
      if (eq == std::string_view::npos) return;
      if (!CarriedByUstar(body.substr(0, eq), body.substr(eq + 1), ustar)) kept += record;
      records.remove_prefix(len);
    }
    if (kept.size() == paxSize) return;

    std::string out = captured.substr(0, pad);
    if (!kept.empty()) {
      std::string block(paxBlock, 512);
      if (!SetOctal(block.data() + kSizeOffset, 12, kept.size())) return;
      SetChecksum(block.data());
      out += block;
      out += kept;
      out.append((512 - kept.size() % 512) % 512, '\0');
    }
    out.append(ustar, 512);
    captured = std::move(out);
  }

  static constexpr size_t kSizeOffset = 124, kSumOffset = 148, kTypeOffset = 156;

  // The value of an octal field as the library writes it: digits, then a blank or NUL. Anything
  // else (base-256 numbers, stray bytes) reads as UINT64_MAX, which matches no record.
  static uint64_t ParseOctal(const char* field, size_t width) {
    uint64_t v = 0;
    size_t i = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) v = v * 8 + (field[i] - '0');
    if (i == 0) return UINT64_MAX;
    for (; i < width; ++i) {
      if (field[i] != ' ' && field[i] != '\0') return UINT64_MAX;
    }
    return v;
  }

  // Rewrites the digits of an octal field in place, keeping their number and the terminator.
  static bool SetOctal(char* field, size_t width, uint64_t v) {
    size_t digits = 0;
    while (digits < width && field[digits] >= '0' && field[digits] <= '7') ++digits;
    for (size_t i = digits; i-- > 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
    return digits > 0 && v == 0;
  }

  static bool CarriedByUstar(std::string_view key, std::string_view value, const char* ustar) {
    constexpr size_t kUidOffset = 108, kGidOffset = 116, kMtimeOffset = 136;
    constexpr size_t kUnameOffset = 265, kGnameOffset = 297, kOwnerField = 32;
    auto number = [&value](uint64_t limit, uint64_t* v) {
      if (value.empty() || value.size() > 19) return false;
      *v = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        *v = *v * 10 + static_cast<uint64_t>(c - '0');
      }
      return *v < limit;
    };
    auto owner = [&value, ustar](size_t at) {
      if (value.size() > kOwnerField) return false;
      for (char c : value) {
        if (c <= 0 || static_cast<unsigned char>(c) >= 0x80) return false;
      }
      if (std::memcmp(ustar + at, value.data(), value.size()) != 0) return false;
      for (size_t i = value.size(); i < kOwnerField; ++i) {
        if (ustar[at + i] != '\0') return false;
      }
      return true;
    };
    uint64_t v;
    if (key == "uid")
      return number(uint64_t{1} << 21, &v) && ParseOctal(ustar + kUidOffset, 8) == v;
    if (key == "gid")
      return number(uint64_t{1} << 21, &v) && ParseOctal(ustar + kGidOffset, 8) == v;
    if (key == "mtime")
      return number(uint64_t{1} << 33, &v) && ParseOctal(ustar + kMtimeOffset, 12) == v;
    if (key == "uname") return owner(kUnameOffset);
    if (key == "gname") return owner(kGnameOffset);
    return false;
  }

  static void SetChecksum(char* block) {
    std::memset(block + kSumOffset, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(block[i]);
    // Six octal digits, a NUL and a blank, as the library writes the field.
    for (int i = 5; i >= 0; --i, sum >>= 3)
      block[kSumOffset + i] = static_cast<char>('0' + (sum & 7));
    block[kSumOffset + 6] = '\0';
  }

  // Copies the ustar directory header in block to out without the final "/" of its name and with
  // a new checksum; false when block is not the header of the entry being written.
  bool MendDirectoryName(const char* block, char* out) const {
    constexpr size_t kNameField = 100;
    if (block[kTypeOffset] != '5' || unslash.size() > kNameField) return false;
    if (std::memcmp(block, unslash.data(), unslash.size()) != 0) return false;
    for (size_t i = unslash.size(); i < kNameField; ++i) {
      if (block[i] != '\0') return false;
    }
    std::memcpy(out, block, 512);
    out[unslash.size() - 1] = '\0';
    SetChecksum(out);
    return true;
  }

  static la_ssize_t OnWrite(struct archive*, void* self, const void* data, size_t n) {
    return static_cast<Impl*>(self)->Put(static_cast<const char*>(data), n)
               ? static_cast<la_ssize_t>(n)
               : -1;
  }

  Error LibraryError(const char* what) {
    if (io_error) return io_error;
    const char* msg = api->error_string(a);
    return Error(std::string("tar: ") + what + ": " + (msg ? msg : "unknown error"));
  }

  // Records the first failure and makes sure the close writes nothing more.
  Error Fail(Error err) {
    if (!error) {
      error = std::move(err);
      sealed = true;
      api->fail(a);
    }
    return error;
  }

  Error Usable() const {
    if (error) return error;
    if (a == nullptr)
      return Error(closed ? "tar: write to a closed archive" : "tar: archive not open");
    return Error();
  }
};

TarWriter::TarWriter() : impl_(std::make_unique<Impl>()) {}

TarWriter::~TarWriter() { Close(); }

Error TarWriter::Open(int fd, std::string name) {
  Impl& s = *impl_;
  if (s.a != nullptr || s.closed) return Error("tar: archive already opened");
  const LoadResult& loaded = Api();
  if (!loaded.error.empty()) return Error(loaded.error);
  s.api = &loaded.api;
  s.fd = fd;
  s.file_name = std::move(name);
  s.buffer.reset(new char[kBufferSize]);

  ScopedLocale utf8;
  s.a = s.api->write_new();
  s.entry = s.api->entry_new();
  if (s.a == nullptr || s.entry == nullptr) {
    if (s.a != nullptr) s.api->free(s.a);
    if (s.entry != nullptr) s.api->entry_free(s.entry);
    s.a = nullptr;
    s.entry = nullptr;
    return Error("tar: out of memory");
  }
  // A block size of 0 writes every piece through unchanged, so the file ends right after the
  // two zero blocks instead of being filled up to a 10 KiB record.
  if (s.api->set_format_pax_restricted(s.a) != ARCHIVE_OK ||
      s.api->set_bytes_per_block(s.a, 0) != ARCHIVE_OK ||
      s.api->open(s.a, &s, nullptr, &Impl::OnWrite, nullptr) != ARCHIVE_OK) {
    Error err = s.LibraryError("open");
    s.api->free(s.a);
    s.api->entry_free(s.entry);
    s.a = nullptr;
    s.entry = nullptr;
    return err;
  }
  return Error();
}

Error TarWriter::WriteHeader(const Header& h) {
  Impl& s = *impl_;
  if (Error err = s.Usable()) return err;
  if (s.remaining > 0) {
    return s.Fail(Error("tar: entry \"" + s.entry_name + "\" is short of " +
                        std::to_string(s.remaining) + " bytes"));
  }
  if (!h.is_dir && h.size < 0) {
    return s.Fail(Error("tar: entry \"" + h.name + "\" has a negative size"));
  }
  const ArchiveApi& api = *s.api;
  api.entry_clear(s.entry);
  api.entry_copy_pathname(s.entry, h.name.c_str());
  api.entry_set_mode(s.entry, (h.is_dir ? AE_IFDIR : AE_IFREG) | (h.mode & 07777));
  api.entry_set_size(s.entry, h.is_dir ? 0 : h.size);
  api.entry_set_mtime(s.entry, static_cast<time_t>(RoundSeconds(h.mtime)), 0);
  api.entry_set_uid(s.entry, h.uid);
  api.entry_set_gid(s.entry, h.gid);
  if (!h.uname.empty()) api.entry_copy_uname(s.entry, h.uname.c_str());
  if (!h.gname.empty()) api.entry_copy_gname(s.entry, h.gname.c_str());

  // Only a plain ASCII name that fits the name field alone is mended: the ustar block then holds
  // the whole name.
  s.unslash.clear();
  if (h.is_dir && !h.name.empty() && h.name.back() != '/' && h.name.size() < 100 &&
      std::all_of(h.name.begin(), h.name.end(),
                  [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; })) {
    s.unslash = h.name + "/";
  }
  int r;
  s.captured.clear();
  s.capturing = true;
  {
    ScopedLocale utf8;
    r = api.write_header(s.a, s.entry);
  }
  s.capturing = false;
  // A warning means a name was stored as raw bytes rather than converted; the header is written.
  if (r >= ARCHIVE_WARN) s.Tidy();
  s.unslash.clear();
  const bool emitted = s.sealed || s.Emit(s.captured.data(), s.captured.size());
  s.captured.clear();
  if (r < ARCHIVE_WARN || !emitted) return s.Fail(s.LibraryError("write header"));
  s.entry_name = h.name;
  s.remaining = h.is_dir ? 0 : h.size;
  return Error();
}

Error TarWriter::Write(std::string_view data) {
  Impl& s = *impl_;
  if (Error err = s.Usable()) return err;
  if (static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(s.remaining)) {
    return s.Fail(Error("tar: write beyond the size of entry \"" + s.entry_name + "\""));
  }
  while (!data.empty()) {
    la_ssize_t n = s.api->write_data(s.a, data.data(), data.size());
    if (n <= 0) return s.Fail(s.LibraryError("write"));
    data.remove_prefix(static_cast<size_t>(n));
    s.remaining -= n;
  }
  return Error();
}

Error TarWriter::Close() {
  Impl& s = *impl_;
  if (s.closed) return s.close_result;
  s.closed = true;
  if (s.a == nullptr) return s.close_result;
  if (!s.error && s.remaining > 0) {
    s.Fail(Error("tar: entry \"" + s.entry_name + "\" is short of " + std::to_string(s.remaining) +
                 " bytes"));
  }
  int r = s.api->close(s.a);
  // Whatever the library did, the bytes gathered so far belong in the file.
  s.Flush();
  if (s.error) {
    s.close_result = s.error;
  } else if (r < ARCHIVE_WARN || s.io_error) {
    s.close_result = s.LibraryError("close");
  }
  s.api->free(s.a);
  s.api->entry_free(s.entry);
  s.a = nullptr;
  s.entry = nullptr;
  s.buffer.reset();
  return s.close_result;
}

}  // namespace zafto
