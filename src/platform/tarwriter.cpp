#include "platform/tarwriter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace zafto {

namespace {

constexpr size_t kBlock = 512;
using Block = std::array<char, kBlock>;

// Where a field lies in a header block, and its width.
struct Field {
  size_t at;
  size_t len;
};

constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr size_t kTypeAt = 156;
constexpr size_t kMagicAt = 257;  // magic and version, 8 bytes together
constexpr Field kUname{265, 32};
constexpr Field kGname{297, 32};
constexpr Field kDevMajor{329, 8};
constexpr Field kDevMinor{337, 8};
constexpr Field kPrefix{345, 155};

constexpr char kUstarMagic[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
constexpr char kGnuMagic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};

// Text shorter than its field is ended by the zero bytes already there; text of the field's full
// width has no terminator.
void PutText(Block& b, Field f, std::string_view text) {
  std::memcpy(b.data() + f.at, text.data(), std::min(text.size(), f.len));
}

// Octal numbers fill all but the last byte of their field with digits; the last is a NUL.
bool FitsOctal(int64_t v, Field f) { return v >= 0 && v < (int64_t{1} << (3 * (f.len - 1))); }

void PutOctal(Block& b, Field f, int64_t v) {
  for (size_t i = f.len - 1; i-- > 0; v >>= 3) b[f.at + i] = static_cast<char>('0' + (v & 7));
}

// The GNU form's base-256 numbers: the field holds the value in two's complement, big-endian,
// with a first byte of 0x80 (positive) or 0xff (negative) marking the encoding.
bool PutBase256(Block& b, Field f, int64_t v) {
  const size_t bits = 8 * (f.len - 1);
  if (bits < 64) {
    const int64_t limit = int64_t{1} << bits;
    if (v >= limit || v < -limit) return false;
  }
  for (size_t i = f.len - 1; i > 0; --i, v >>= 8) b[f.at + i] = static_cast<char>(v & 0xff);
  b[f.at] = static_cast<char>(v < 0 ? 0xff : 0x80);
  return true;
}

void PutChecksum(Block& b) {
  std::memset(b.data() + kChecksum.at, ' ', kChecksum.len);
  int64_t sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  // Six digits, a NUL and the blank that was counted in the sum.
  PutOctal(b, Field{kChecksum.at, 7}, sum);
  b[kChecksum.at + 6] = '\0';
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
}

// What a reader that ignores the pax records sees in place of a field that pax carries.
std::string AsciiOnly(std::string_view s, size_t max) {
  std::string out(s.substr(0, max));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '_';
  }
  return out;
}

// Puts name into the name field, or splits it at a "/" into the prefix and name fields; writes
// nothing and returns false when neither fits.
bool PlaceName(Block& b, std::string_view name) {
  if (name.size() <= kName.len) {
    PutText(b, kName, name);
    return true;
  }
  // The first "/" that leaves at most 100 bytes after it gives the shortest prefix; a "/" in
  // front would leave the prefix empty, and a reader would lose it.
  const size_t slash = name.find('/', std::max<size_t>(1, name.size() - kName.len - 1));
  if (slash == std::string_view::npos || slash > kPrefix.len || slash + 1 == name.size()) {
    return false;
  }
  PutText(b, kPrefix, name.substr(0, slash));
  PutText(b, kName, name.substr(slash + 1));
  return true;
}

// "LEN key=value\n", LEN counting the whole record with its own digits.
std::string PaxRecord(std::string_view key, std::string_view value) {
  const size_t body = key.size() + value.size() + 3;  // blank, "=", newline
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  std::string r = std::to_string(len);
  r += ' ';
  r += key;
  r += '=';
  r += value;
  r += '\n';
  return r;
}

// Nearest whole second, a half counting up; tv_nsec of a valid timespec lies in [0, 1e9), so this
// holds for times before 1970 too.
int64_t RoundSeconds(const struct timespec& t) {
  const auto sec = static_cast<int64_t>(t.tv_sec);
  return t.tv_nsec >= 500000000L && sec < std::numeric_limits<int64_t>::max() ? sec + 1 : sec;
}

void AppendBlocks(std::string* out, const Block& header, std::string_view data = {}) {
  out->append(header.data(), header.size());
  out->append(data);
  out->append((kBlock - data.size() % kBlock) % kBlock, '\0');
}

// A header that carries no entry of its own (a pax extended header, a GNU long name): its type,
// its name, its data's size; every other field zero.
Block AuxiliaryHeader(char type, std::string_view name, int64_t size, const char* magic) {
  Block b{};
  PutText(b, kName, name);
  PutOctal(b, kMode, 0644);
  PutOctal(b, kUid, 0);
  PutOctal(b, kGid, 0);
  PutOctal(b, kSize, size);
  PutOctal(b, kMtime, 0);
  b[kTypeAt] = type;
  std::memcpy(b.data() + kMagicAt, magic, 8);
  PutOctal(b, kDevMajor, 0);
  PutOctal(b, kDevMinor, 0);
  PutChecksum(b);
  return b;
}

// The pax extended header's own name: a directory of its own beside the entry's last element.
std::string PaxHeaderName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && slash + 1 < name.size()) name.remove_prefix(slash + 1);
  constexpr std::string_view kDir = "PaxHeader/";
  return std::string(kDir) + AsciiOnly(name, kName.len - kDir.size());
}

Error CannotEncode(const TarWriter::Header& h, const char* why) {
  return Error("tar: cannot write a header for \"" + h.name + "\": " + why);
}

// The GNU form: base-256 numbers where octal does not reach, a long-name entry before a name of
// more than 100 bytes; owner names must fit their fields.
Error EncodeGnu(const TarWriter::Header& h, int64_t size, int64_t mtime, std::string* out) {
  if (h.uname.size() > kUname.len || h.gname.size() > kGname.len) {
    return CannotEncode(h,
                        "an owner name of more than 32 bytes beside a mode that pax cannot hold");
  }
  std::string blocks;
  if (h.name.size() > kName.len) {
    std::string data = h.name;
    data += '\0';
    AppendBlocks(
        &blocks,
        AuxiliaryHeader('L', "././@LongLink", static_cast<int64_t>(data.size()), kGnuMagic), data);
  }
  Block b{};
  PutText(b, kName, h.name);
  const std::pair<Field, int64_t> numbers[] = {{kMode, static_cast<int64_t>(h.mode)},
                                               {kUid, h.uid},
                                               {kGid, h.gid},
                                               {kSize, size},
                                               {kMtime, mtime}};
  for (const auto& [field, value] : numbers) {
    if (FitsOctal(value, field)) {
      PutOctal(b, field, value);
    } else if (!PutBase256(b, field, value)) {
      return CannotEncode(h, "a number beyond the GNU fields");
    }
  }
  b[kTypeAt] = h.is_dir ? '5' : '0';
  std::memcpy(b.data() + kMagicAt, kGnuMagic, 8);
  PutText(b, kUname, h.uname);
  PutText(b, kGname, h.gname);
  PutOctal(b, kDevMajor, 0);
  PutOctal(b, kDevMinor, 0);
  PutChecksum(b);
  AppendBlocks(&blocks, b);
  out->append(blocks);
  return Error();
}

}  // namespace

Error TarWriter::EncodeHeader(const Header& h, std::string* out) {
  if (h.name.find('\0') != std::string::npos || h.uname.find('\0') != std::string::npos ||
      h.gname.find('\0') != std::string::npos) {
    return CannotEncode(h, "a name holds a NUL byte");
  }
  if (!h.is_dir && h.size < 0) return Error("tar: entry \"" + h.name + "\" has a negative size");
  const int64_t size = h.is_dir ? 0 : h.size;
  const int64_t mtime = RoundSeconds(h.mtime);
  if (!FitsOctal(h.mode, kMode)) return EncodeGnu(h, size, mtime, out);

  // Every field that ustar cannot hold goes into a pax record; the ustar field then holds what a
  // reader without pax can best use: the name in ASCII, owner names cut short, numbers as 0.
  Block b{};
  std::string records;
  if (!IsAscii(h.name) || !PlaceName(b, h.name)) {
    records += PaxRecord("path", h.name);
    const std::string shown = AsciiOnly(h.name, h.name.size());
    if (!PlaceName(b, shown)) PlaceName(b, shown.substr(0, kName.len));
  }
  const std::pair<Field, int64_t> numbers[] = {
      {kUid, h.uid}, {kGid, h.gid}, {kSize, size}, {kMtime, mtime}};
  const char* const numberKeys[] = {"uid", "gid", "size", "mtime"};
  for (size_t i = 0; i < std::size(numbers); ++i) {
    const auto& [field, value] = numbers[i];
    const bool fits = FitsOctal(value, field);
    PutOctal(b, field, fits ? value : 0);
    if (!fits) records += PaxRecord(numberKeys[i], std::to_string(value));
  }
  const std::pair<Field, const std::string*> owners[] = {{kUname, &h.uname}, {kGname, &h.gname}};
  const char* const ownerKeys[] = {"uname", "gname"};
  for (size_t i = 0; i < std::size(owners); ++i) {
    const auto& [field, text] = owners[i];
    const bool fits = IsAscii(*text) && text->size() <= field.len;
    PutText(b, field, fits ? *text : AsciiOnly(*text, field.len));
    if (!fits) records += PaxRecord(ownerKeys[i], *text);
  }
  PutOctal(b, kMode, static_cast<int64_t>(h.mode));
  b[kTypeAt] = h.is_dir ? '5' : '0';
  std::memcpy(b.data() + kMagicAt, kUstarMagic, 8);
  PutOctal(b, kDevMajor, 0);
  PutOctal(b, kDevMinor, 0);
  PutChecksum(b);

  if (!records.empty()) {
    const auto len = static_cast<int64_t>(records.size());
    if (!FitsOctal(len, kSize)) return CannotEncode(h, "its pax records exceed 8 GiB");
    AppendBlocks(out, AuxiliaryHeader('x', PaxHeaderName(h.name), len, kUstarMagic), records);
  }
  AppendBlocks(out, b);
  return Error();
}

TarWriter::~TarWriter() { Close(); }

Error TarWriter::Open(fs::File* file) {
  if (file_ != nullptr || closed_) return Error("tar: archive already opened");
  file_ = file;
  return Error();
}

Error TarWriter::Usable() const {
  if (error_) return error_;
  if (closed_) return Error("tar: write to a closed archive");
  if (file_ == nullptr) return Error("tar: archive not open");
  return Error();
}

Error TarWriter::Fail(Error err) {
  if (!error_) error_ = std::move(err);
  return error_;
}

Error TarWriter::Put(std::string_view bytes) {
  if (Error err = file_->Write(bytes)) return Fail(err);
  return Error();
}

Error TarWriter::WriteHeader(const Header& header) {
  if (Error err = Usable()) return err;
  if (remaining_ > 0) {
    return Fail(Error("tar: entry \"" + entry_name_ + "\" is short of " +
                      std::to_string(remaining_) + " bytes"));
  }
  // The previous entry's padding goes out with this header, in one write.
  std::string blocks(static_cast<size_t>(padding_), '\0');
  if (Error err = EncodeHeader(header, &blocks)) return Fail(err);
  if (Error err = Put(blocks)) return err;
  entry_name_ = header.name;
  remaining_ = header.is_dir ? 0 : header.size;
  padding_ = (kBlock - remaining_ % kBlock) % kBlock;
  return Error();
}

Error TarWriter::Write(std::string_view data) {
  if (Error err = Usable()) return err;
  if (static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(remaining_)) {
    return Fail(Error("tar: write beyond the size of entry \"" + entry_name_ + "\""));
  }
  if (data.empty()) return Error();
  if (Error err = Put(data)) return err;
  remaining_ -= static_cast<int64_t>(data.size());
  return Error();
}

Error TarWriter::Close() {
  if (closed_) return close_result_;
  closed_ = true;
  if (file_ == nullptr) return close_result_;
  if (!error_ && remaining_ > 0) {
    Fail(Error("tar: entry \"" + entry_name_ + "\" is short of " + std::to_string(remaining_) +
               " bytes"));
  }
  if (!error_) Put(std::string(static_cast<size_t>(padding_) + 2 * kBlock, '\0'));
  close_result_ = error_;
  file_ = nullptr;
  return close_result_;
}

}  // namespace zafto
