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
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

class ScopedLocale {
 public:
  ScopedLocale() {
    locale_t loc = Utf8Locale();
    if (loc != static_cast<locale_t>(0)) previous_ = uselocale(loc);
  }
  ~ScopedLocale() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

// Nearest whole second, a half counting up; tv_nsec of a valid timespec lies in [0, 1e9), so
// this holds for times before 1970 too.
int64_t RoundSeconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) + (t.tv_nsec >= 500000000L ? 1 : 0);
}

// Headers and small entries would cost a system call each; they are gathered here. Larger pieces
// of file data go straight to the file.
constexpr size_t kBufferSize = 64 * 1024;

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
  std::string unslash;  // the name field as the library writes it; empty: nothing to mend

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

  bool Put(const char* data, size_t n) {
    if (io_error) return false;
    // After a failure the library still ends the archive on close (padding, zero blocks); those
    // bytes must not reach the file.
    if (sealed) return true;
    char mended[512];
    if (!unslash.empty() && n == 512 && MendDirectoryName(data, mended)) {
      data = mended;
      unslash.clear();
    }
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

  // Copies the ustar directory header in block to out without the final "/" of its name and with
  // a new checksum; false when block is not the header of the entry being written.
  bool MendDirectoryName(const char* block, char* out) const {
    constexpr size_t kNameField = 100, kSumOffset = 148, kSumField = 8, kTypeOffset = 156;
    if (block[kTypeOffset] != '5' || unslash.size() > kNameField) return false;
    if (std::memcmp(block, unslash.data(), unslash.size()) != 0) return false;
    for (size_t i = unslash.size(); i < kNameField; ++i) {
      if (block[i] != '\0') return false;
    }
    std::memcpy(out, block, 512);
    out[unslash.size() - 1] = '\0';
    std::memset(out + kSumOffset, ' ', kSumField);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(out[i]);
    // Six octal digits, a NUL and a blank, as the library writes the field.
    for (int i = 5; i >= 0; --i, sum >>= 3)
      out[kSumOffset + i] = static_cast<char>('0' + (sum & 7));
    out[kSumOffset + 6] = '\0';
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

  // Only a plain ASCII name that fits the name field alone is mended; such a name needs no pax
  // header, so the block that carries it is the first one the header writes.
  s.unslash.clear();
  if (h.is_dir && !h.name.empty() && h.name.back() != '/' && h.name.size() < 100 &&
      std::all_of(h.name.begin(), h.name.end(),
                  [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; })) {
    s.unslash = h.name + "/";
  }
  int r;
  {
    ScopedLocale utf8;
    r = api.write_header(s.a, s.entry);
  }
  s.unslash.clear();
  // A warning means a name was stored as raw bytes rather than converted; the header is written.
  if (r < ARCHIVE_WARN) return s.Fail(s.LibraryError("write header"));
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
