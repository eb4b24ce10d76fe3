#include "platform/tarwriter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace zafto {

namespace {

constexpr size_t kBlock = 512;
// What a batch gathers before it writes: a few writes a megabyte, a buffer that stays in cache.
constexpr size_t kRecord = size_t{64} * 1024;
using Block = std::array<char, kBlock>;

// Where a field lies in a header block, and its width.
struct Field {
  size_t At;
  size_t Len;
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
void putText(Block& b, Field f, std::string_view text) {
  std::memcpy(b.data() + f.At, text.data(), std::min(text.size(), f.Len));
}

// Octal numbers fill all but the last byte of their field with digits; the last is a NUL.
bool fitsOctal(int64_t v, Field f) { return v >= 0 && v < (int64_t{1} << (3 * (f.Len - 1))); }

void putOctal(Block& b, Field f, int64_t v) {
  for (size_t i = f.Len - 1; i-- > 0; v >>= 3) b[f.At + i] = static_cast<char>('0' + (v & 7));
}

// The GNU form's base-256 numbers: the field holds the value in two's complement, big-endian,
// with a first byte of 0x80 (positive) or 0xff (negative) marking the encoding.
bool putBase256(Block& b, Field f, int64_t v) {
  const size_t bits = 8 * (f.Len - 1);
  if (bits < 64) {
    const int64_t limit = int64_t{1} << bits;
    if (v >= limit || v < -limit) return false;
  }
  for (size_t i = f.Len - 1; i > 0; --i, v >>= 8) b[f.At + i] = static_cast<char>(v & 0xff);
  b[f.At] = static_cast<char>(v < 0 ? 0xff : 0x80);
  return true;
}

void putChecksum(Block& b) {
  std::memset(b.data() + kChecksum.At, ' ', kChecksum.Len);
  int64_t sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  // Six digits, a NUL and the blank that was counted in the sum.
  putOctal(b, Field{kChecksum.At, 7}, sum);
  b[kChecksum.At + 6] = '\0';
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
}

// What a reader that ignores the pax records sees in place of a field that pax carries.
std::string asciiOnly(std::string_view s, size_t max) {
  std::string out(s.substr(0, max));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '_';
  }
  return out;
}

// Puts name into the name field, or splits it at a "/" into the prefix and name fields; writes
// nothing and returns false when neither fits.
bool placeName(Block& b, std::string_view name) {
  if (name.size() <= kName.Len) {
    putText(b, kName, name);
    return true;
  }
  // The first "/" that leaves at most 100 bytes after it gives the shortest prefix; a "/" in
  // front would leave the prefix empty, and a reader would lose it.
  const size_t slash = name.find('/', std::max<size_t>(1, name.size() - kName.Len - 1));
  if (slash == std::string_view::npos || slash > kPrefix.Len || slash + 1 == name.size()) {
    return false;
  }
  putText(b, kPrefix, name.substr(0, slash));
  putText(b, kName, name.substr(slash + 1));
  return true;
}

// "LEN key=value\n", LEN counting the whole record with its own digits.
std::string paxRecord(std::string_view key, std::string_view value) {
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
int64_t roundSeconds(const struct timespec& t) {
  const auto sec = static_cast<int64_t>(t.tv_sec);
  return t.tv_nsec >= 500000000L && sec < std::numeric_limits<int64_t>::max() ? sec + 1 : sec;
}

void appendBlocks(std::string* out, const Block& header, std::string_view data = {}) {
  out->append(header.data(), header.size());
  out->append(data);
  out->append((kBlock - data.size() % kBlock) % kBlock, '\0');
}

// A header that carries no entry of its own (a pax extended header, a GNU long name): its type,
// its name, its data's size; every other field zero.
Block auxiliaryHeader(char type, std::string_view name, int64_t size, const char* magic) {
  Block b{};
  putText(b, kName, name);
  putOctal(b, kMode, 0644);
  putOctal(b, kUid, 0);
  putOctal(b, kGid, 0);
  putOctal(b, kSize, size);
  putOctal(b, kMtime, 0);
  b[kTypeAt] = type;
  std::memcpy(b.data() + kMagicAt, magic, 8);
  putOctal(b, kDevMajor, 0);
  putOctal(b, kDevMinor, 0);
  putChecksum(b);
  return b;
}

// The pax extended header's own name: a directory of its own beside the entry's last element.
std::string paxHeaderName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && slash + 1 < name.size()) name.remove_prefix(slash + 1);
  constexpr std::string_view kDir = "PaxHeader/";
  return std::string(kDir) + asciiOnly(name, kName.Len - kDir.size());
}

Error cannotEncode(const TarWriter::Header& h, const char* why) {
  return Error("tar: cannot write a header for \"" + h.Name + "\": " + why);
}

// The GNU form: base-256 numbers where octal does not reach, a long-name entry before a name of
// more than 100 bytes; owner names must fit their fields.
Error encodeGnu(const TarWriter::Header& h, int64_t size, int64_t mtime, std::string* out) {
  if (h.Uname.size() > kUname.Len || h.Gname.size() > kGname.Len) {
    return cannotEncode(h,
                        "an owner name of more than 32 bytes beside a mode that pax cannot hold");
  }
  std::string blocks;
  if (h.Name.size() > kName.Len) {
    std::string data = h.Name;
    data += '\0';
    appendBlocks(
        &blocks,
        auxiliaryHeader('L', "././@LongLink", static_cast<int64_t>(data.size()), kGnuMagic), data);
  }
  Block b{};
  putText(b, kName, h.Name);
  const std::pair<Field, int64_t> numbers[] = {{kMode, static_cast<int64_t>(h.Mode)},
                                               {kUid, h.Uid},
                                               {kGid, h.Gid},
                                               {kSize, size},
                                               {kMtime, mtime}};
  for (const auto& [field, value] : numbers) {
    if (fitsOctal(value, field)) {
      putOctal(b, field, value);
    } else if (!putBase256(b, field, value)) {
      return cannotEncode(h, "a number beyond the GNU fields");
    }
  }
  b[kTypeAt] = h.IsDir ? '5' : '0';
  std::memcpy(b.data() + kMagicAt, kGnuMagic, 8);
  putText(b, kUname, h.Uname);
  putText(b, kGname, h.Gname);
  putOctal(b, kDevMajor, 0);
  putOctal(b, kDevMinor, 0);
  putChecksum(b);
  appendBlocks(&blocks, b);
  out->append(blocks);
  return Error();
}

}  // namespace

Error TarWriter::EncodeHeader(const Header& h, std::string* out) {
  if (h.Name.find('\0') != std::string::npos || h.Uname.find('\0') != std::string::npos ||
      h.Gname.find('\0') != std::string::npos) {
    return cannotEncode(h, "a name holds a NUL byte");
  }
  if (!h.IsDir && h.Size < 0) return Error("tar: entry \"" + h.Name + "\" has a negative size");
  const int64_t size = h.IsDir ? 0 : h.Size;
  const int64_t mtime = roundSeconds(h.Mtime);
  if (!fitsOctal(h.Mode, kMode)) return encodeGnu(h, size, mtime, out);

  // Every field that ustar cannot hold goes into a pax record; the ustar field then holds what a
  // reader without pax can best use: the name in ASCII, owner names cut short, numbers as 0.
  Block b{};
  std::string records;
  if (!isAscii(h.Name) || !placeName(b, h.Name)) {
    records += paxRecord("path", h.Name);
    const std::string shown = asciiOnly(h.Name, h.Name.size());
    if (!placeName(b, shown)) placeName(b, shown.substr(0, kName.Len));
  }
  const std::pair<Field, int64_t> numbers[] = {
      {kUid, h.Uid}, {kGid, h.Gid}, {kSize, size}, {kMtime, mtime}};
  const char* const numberKeys[] = {"uid", "gid", "size", "mtime"};
  for (size_t i = 0; i < std::size(numbers); ++i) {
    const auto& [field, value] = numbers[i];
    const bool fits = fitsOctal(value, field);
    putOctal(b, field, fits ? value : 0);
    if (!fits) records += paxRecord(numberKeys[i], std::to_string(value));
  }
  const std::pair<Field, const std::string*> owners[] = {{kUname, &h.Uname}, {kGname, &h.Gname}};
  const char* const ownerKeys[] = {"uname", "gname"};
  for (size_t i = 0; i < std::size(owners); ++i) {
    const auto& [field, text] = owners[i];
    const bool fits = isAscii(*text) && text->size() <= field.Len;
    putText(b, field, fits ? *text : asciiOnly(*text, field.Len));
    if (!fits) records += paxRecord(ownerKeys[i], *text);
  }
  putOctal(b, kMode, static_cast<int64_t>(h.Mode));
  b[kTypeAt] = h.IsDir ? '5' : '0';
  std::memcpy(b.data() + kMagicAt, kUstarMagic, 8);
  putOctal(b, kDevMajor, 0);
  putOctal(b, kDevMinor, 0);
  putChecksum(b);

  if (!records.empty()) {
    const auto len = static_cast<int64_t>(records.size());
    if (!fitsOctal(len, kSize)) return cannotEncode(h, "its pax records exceed 8 GiB");
    appendBlocks(out, auxiliaryHeader('x', paxHeaderName(h.Name), len, kUstarMagic), records);
  }
  appendBlocks(out, b);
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
  if (batching_) {
    if (pending_.size() + bytes.size() < kRecord) {
      pending_.append(bytes);
      return Error();
    }
    if (Error err = Flush()) return err;
    if (bytes.size() < kRecord) {
      pending_.append(bytes);
      return Error();
    }
  }
  if (Error err = file_->Write(bytes)) return Fail(err);
  return Error();
}

Error TarWriter::Flush() {
  if (pending_.empty()) return Error();
  Error err = file_->Write(pending_);
  pending_.clear();
  if (err) return Fail(err);
  return Error();
}

void TarWriter::BeginBatch() {
  if (pending_.capacity() < kRecord) pending_.reserve(kRecord);
  batching_ = true;
}

Error TarWriter::EndBatch() {
  batching_ = false;
  // What was handed over before a failure is written, as it would have been outside a batch.
  if (file_ != nullptr) Flush();
  return error_;
}

Error TarWriter::WriteHeader(const Header& header) {
  if (Error err = Usable()) return err;
  if (remaining_ > 0) {
    return Fail(Error("tar: entry \"" + entryName_ + "\" is short of " +
                      std::to_string(remaining_) + " bytes"));
  }
  // The previous entry's padding goes out with this header, in one write.
  std::string blocks(static_cast<size_t>(padding_), '\0');
  if (Error err = EncodeHeader(header, &blocks)) return Fail(err);
  if (Error err = Put(blocks)) return err;
  entryName_ = header.Name;
  remaining_ = header.IsDir ? 0 : header.Size;
  padding_ = (kBlock - remaining_ % kBlock) % kBlock;
  return Error();
}

Error TarWriter::Write(std::string_view data) {
  if (Error err = Usable()) return err;
  if (static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(remaining_)) {
    return Fail(Error("tar: write beyond the size of entry \"" + entryName_ + "\""));
  }
  if (data.empty()) return Error();
  if (Error err = Put(data)) return err;
  remaining_ -= static_cast<int64_t>(data.size());
  return Error();
}

Error TarWriter::Close() {
  if (closed_) return closeResult_;
  closed_ = true;
  if (file_ == nullptr) return closeResult_;
  if (!error_ && remaining_ > 0) {
    Fail(Error("tar: entry \"" + entryName_ + "\" is short of " + std::to_string(remaining_) +
               " bytes"));
  }
  if (!error_) Put(std::string(static_cast<size_t>(padding_) + 2 * kBlock, '\0'));
  EndBatch();
  closeResult_ = error_;
  file_ = nullptr;
  return closeResult_;
}

}  // namespace zafto
