// The tar writer's header encoding on arbitrary headers: what it writes must decode, block by
// block, to the header it was given, in the plainest form that holds it, and with every numeric
// field a valid number; what it refuses must be what no form holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "platform/tarwriter.h"

namespace {

// Aborting makes libFuzzer record the current input as a failing case.
void check(bool ok) {
  if (!ok) std::abort();
}

// An empty string counts as ASCII; a NUL or any byte from 0x80 up does not.
bool ascii(std::string_view s) {
  for (char c : s) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ustar holds a name in its 100-byte field, or split at a "/" into the 155-byte prefix and the
// name field, neither part empty.
bool ustarName(std::string_view name) {
  if (!ascii(name)) return false;
  if (name.size() <= 100) return true;
  // The split point i runs from 1 to size-2 so that neither part is empty. The prefix (i bytes)
  // must fit its 155-byte field and the rest its 100 bytes; for example, a 150-byte name with '/'
  // at 60 splits into 60 and 89.
  for (size_t i = 1; i < name.size() - 1; ++i) {
    if (name[i] == '/' && i <= 155 && name.size() - i - 1 <= 100) return true;
  }
  return false;
}

// True when v fits in the given number of octal digits: 7 digits allow values below 2^21 =
// 2097152, and 11 digits allow values below 2^33.
bool octal(int64_t v, int digits) { return v >= 0 && v < (int64_t{1} << (3 * digits)); }

std::string text(const char* block, size_t at, size_t len) {
  std::string_view field(block + at, len);
  // find returns npos when the field holds no NUL, so substr keeps the whole field.
  return std::string(field.substr(0, field.find('\0')));
}

// Octal digits then NULs or blanks, or in the GNU form base-256.
bool validNumber(const char* block, size_t at, size_t len, bool gnu, int64_t* out) {
  const auto first = static_cast<unsigned char>(block[at]);
  if (gnu && (first == 0x80 || first == 0xff)) {
    // A first byte of 0xff starts v at all ones, so shifting in the remaining bytes sign-extends a
    // negative value. The marker byte's own bits are dropped, which leaves 56 bits for an 8-byte
    // field.
    uint64_t v = first == 0xff ? ~uint64_t{0} : 0;
    for (size_t i = at + 1; i < at + len; ++i) v = v << 8 | static_cast<unsigned char>(block[i]);
    *out = static_cast<int64_t>(v);
    return true;
  }
  size_t i = at;
  int64_t v = 0;
  for (; i < at + len && block[i] >= '0' && block[i] <= '7'; ++i) v = v * 8 + (block[i] - '0');
  // At least one octal digit is required, so an all-NUL or all-blank field is invalid.
  if (i == at) return false;
  for (; i < at + len; ++i) {
    if (block[i] != '\0' && block[i] != ' ') return false;
  }
  *out = v;
  return true;
}

struct Decoded {
  std::string Name, Uname, Gname;
  int64_t Mode = 0, Uid = 0, Gid = 0, Size = 0, Mtime = 0;
  char Type = 0;
  bool Gnu = false;
  std::set<std::string> PaxKeys;
  bool LongName = false;
};

// Reads the blocks of one entry's header: optional pax or GNU long-name blocks, then the header.
Decoded decode(const std::string& bytes) {
  check(!bytes.empty() && bytes.size() % 512 == 0);
  Decoded d;
  std::map<std::string, std::string> pax;
  std::string longName;
  size_t off = 0;
  for (;;) {
    check(off + 512 <= bytes.size());
    const char* b = bytes.data() + off;
    int64_t sum = 0;
    // The standard tar checksum sums all 512 bytes, counting the 8 checksum bytes at 148 as
    // blanks.
    for (size_t i = 0; i < 512; ++i) {
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    }
    int64_t stored = 0;
    check(validNumber(b, 148, 8, false, &stored) && stored == sum);
    const std::string_view magic(b + 257, 8);
    const bool gnu = magic == std::string_view("ustar  \0", 8);
    check(gnu || magic == std::string_view("ustar\0"
                                           "00",
                                           8));
    int64_t v[7];
    // These are the ustar offsets of mode, uid, gid, size, mtime, devmajor and devminor.
    const size_t at[7] = {100, 108, 116, 124, 136, 329, 337};
    const size_t len[7] = {8, 8, 8, 12, 12, 8, 8};
    for (int i = 0; i < 7; ++i) check(validNumber(b, at[i], len[i], gnu, &v[i]));
    check(v[5] == 0 && v[6] == 0);
    const char type = b[156];
    const int64_t size = v[3];
    // A 'x' pax record block or a GNU 'L' long-name block carries size bytes of data. That data is
    // padded to whole blocks and comes before the entry's own header.
    if (type == 'x' || type == 'L') {
      check(size >= 0 && off + 512 + static_cast<uint64_t>(size) <= bytes.size());
      std::string data = bytes.substr(off + 512, static_cast<size_t>(size));
      if (type == 'L') {
        // The long name's data ends in a NUL, which is stripped.
        check(gnu && !data.empty() && data.back() == '\0');
        longName = data.substr(0, data.size() - 1);
        d.LongName = true;
      } else {
        check(!gnu);
        // "LEN key=value\n", LEN counting the whole record.
        for (size_t p = 0; p < data.size();) {
          size_t blank = data.find(' ', p);
          check(blank != std::string::npos && blank > p);
          size_t n = 0;
          for (size_t i = p; i < blank; ++i) {
            check(data[i] >= '0' && data[i] <= '9');
            n = n * 10 + static_cast<size_t>(data[i] - '0');
          }
          // n must exceed the length prefix plus its blank and stay inside data. For example, "12
          // path=abc\n" is 2+1+8+1 = 12 bytes, and rec is "path=abc".
          check(n > blank + 1 - p && p + n <= data.size() && data[p + n - 1] == '\n');
          std::string rec = data.substr(blank + 1, p + n - blank - 2);
          size_t eq = rec.find('=');
          check(eq != std::string::npos);
          // emplace fails on a key already seen, so a duplicate key aborts.
          check(pax.emplace(rec.substr(0, eq), rec.substr(eq + 1)).second);
          p += n;
        }
      }
      // This skips the data rounded up to whole blocks: a size of 13 advances 512+512.
      off += 512 + (static_cast<size_t>(size) + 511) / 512 * 512;
      continue;
    }
    // The entry's own header ends the blocks.
    check(off + 512 == bytes.size());
    check(type == '0' || type == '5');
    d.Type = type;
    d.Gnu = gnu;
    // The prefix field is read only in the POSIX form.
    const std::string prefix = gnu ? "" : text(b, 345, 155);
    d.Name = prefix.empty() ? text(b, 0, 100) : prefix + "/" + text(b, 0, 100);
    if (d.LongName) d.Name = longName;
    d.Mode = v[0];
    d.Uid = v[1];
    d.Gid = v[2];
    d.Size = v[3];
    d.Mtime = v[4];
    d.Uname = text(b, 265, 32);
    d.Gname = text(b, 297, 32);
    // pax values take precedence over the header fields they name.
    for (const auto& [key, value] : pax) {
      d.PaxKeys.insert(key);
      if (key == "path") d.Name = value;
      if (key == "uname") d.Uname = value;
      if (key == "gname") d.Gname = value;
      if (key == "uid") d.Uid = std::stoll(value);
      if (key == "gid") d.Gid = std::stoll(value);
      if (key == "size") d.Size = std::stoll(value);
      if (key == "mtime") d.Mtime = std::stoll(value);
    }
    return d;
  }
}

}  // namespace

// The test builds a header from the fuzz bytes, predicts whether it is refused and which form it
// takes, then encodes it and compares the decoded result field by field.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  zafto::TarWriter::Header h;
  h.IsDir = in.ConsumeBool();
  h.Mode = in.ConsumeIntegral<mode_t>();
  h.Size = in.ConsumeIntegral<int64_t>();
  h.Mtime.tv_sec = in.ConsumeIntegral<time_t>();
  h.Mtime.tv_nsec = in.ConsumeIntegralInRange<long>(0, 999999999);
  h.Uid = in.ConsumeIntegral<int64_t>();
  h.Gid = in.ConsumeIntegral<int64_t>();
  h.Uname = in.ConsumeRandomLengthString(48);
  h.Gname = in.ConsumeRandomLengthString(48);
  h.Name = in.ConsumeRemainingBytesAsString();

  // A directory entry is expected to carry size 0 whatever h.Size holds.
  const int64_t entrySize = h.IsDir ? 0 : h.Size;
  const auto sec = static_cast<int64_t>(h.Mtime.tv_sec);
  // The expected mtime rounds to the nearest second, with halves going up. For example, 10 s plus
  // 500000000 ns gives 11, except at the int64 maximum, where it stays.
  const int64_t mtime =
      sec + (h.Mtime.tv_nsec >= 500000000 && sec < std::numeric_limits<int64_t>::max() ? 1 : 0);
  // The GNU form is expected exactly when the mode needs more than 7 octal digits.
  const bool gnu = !octal(h.Mode, 7);
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  auto base256 = [](int64_t v) { return v >= -(int64_t{1} << 56) && v < (int64_t{1} << 56); };
  // The GNU form has no pax records. It can therefore hold no name over 32 bytes and no id outside
  // the 56-bit base-256 range.
  const bool refused =
      hasNul(h.Name) || hasNul(h.Uname) || hasNul(h.Gname) || (!h.IsDir && h.Size < 0) ||
      (gnu && (h.Uname.size() > 32 || h.Gname.size() > 32 || !base256(h.Uid) || !base256(h.Gid)));

  std::string out;
  zafto::Error err = zafto::TarWriter::EncodeHeader(h, &out);
  check(static_cast<bool>(err) == refused);
  if (err) {
    check(out.empty());
    return 0;
  }

  Decoded d = decode(out);
  check(d.Name == h.Name && d.Uname == h.Uname && d.Gname == h.Gname);
  check(d.Mode == static_cast<int64_t>(h.Mode) && d.Uid == h.Uid && d.Gid == h.Gid);
  check(d.Size == entrySize && d.Mtime == mtime && d.Type == (h.IsDir ? '5' : '0'));
  check(d.Gnu == gnu);
  if (gnu) {
    // In the GNU form, a long-name block is expected exactly when the name exceeds 100 bytes.
    check(d.PaxKeys.empty() && d.LongName == (h.Name.size() > 100));
    return 0;
  }
  // pax carries exactly the fields that ustar cannot hold.
  std::set<std::string> want;
  if (!ustarName(h.Name)) want.insert("path");
  if (!octal(h.Uid, 7)) want.insert("uid");
  if (!octal(h.Gid, 7)) want.insert("gid");
  // The size and mtime fields are 12 bytes, holding 11 digits plus a terminator.
  if (!octal(entrySize, 11)) want.insert("size");
  if (!octal(mtime, 11)) want.insert("mtime");
  if (!ascii(h.Uname) || h.Uname.size() > 32) want.insert("uname");
  if (!ascii(h.Gname) || h.Gname.size() > 32) want.insert("gname");
  check(d.PaxKeys == want && !d.LongName);
  return 0;
}
