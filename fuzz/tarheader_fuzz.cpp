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

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Ascii(std::string_view s) {
  for (char c : s) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ustar holds a name in its 100-byte field, or split at a "/" into the 155-byte prefix and the
// name field, neither part empty.
bool UstarName(std::string_view name) {
  if (!Ascii(name)) return false;
  if (name.size() <= 100) return true;
  for (size_t i = 1; i < name.size() - 1; ++i) {
    if (name[i] == '/' && i <= 155 && name.size() - i - 1 <= 100) return true;
  }
  return false;
}

bool Octal(int64_t v, int digits) { return v >= 0 && v < (int64_t{1} << (3 * digits)); }

std::string Text(const char* block, size_t at, size_t len) {
  std::string_view field(block + at, len);
  return std::string(field.substr(0, field.find('\0')));
}

// Octal digits then NULs or blanks, or in the GNU form base-256.
bool ValidNumber(const char* block, size_t at, size_t len, bool gnu, int64_t* out) {
  const auto first = static_cast<unsigned char>(block[at]);
  if (gnu && (first == 0x80 || first == 0xff)) {
    uint64_t v = first == 0xff ? ~uint64_t{0} : 0;
    for (size_t i = at + 1; i < at + len; ++i) v = v << 8 | static_cast<unsigned char>(block[i]);
    *out = static_cast<int64_t>(v);
    return true;
  }
  size_t i = at;
  int64_t v = 0;
  for (; i < at + len && block[i] >= '0' && block[i] <= '7'; ++i) v = v * 8 + (block[i] - '0');
  if (i == at) return false;
  for (; i < at + len; ++i) {
    if (block[i] != '\0' && block[i] != ' ') return false;
  }
  *out = v;
  return true;
}

struct Decoded {
  std::string name, uname, gname;
  int64_t mode = 0, uid = 0, gid = 0, size = 0, mtime = 0;
  char type = 0;
  bool gnu = false;
  std::set<std::string> pax_keys;
  bool long_name = false;
};

// Reads the blocks of one entry's header: optional pax or GNU long-name blocks, then the header.
Decoded Decode(const std::string& bytes) {
  Check(!bytes.empty() && bytes.size() % 512 == 0);
  Decoded d;
  std::map<std::string, std::string> pax;
  std::string longName;
  size_t off = 0;
  for (;;) {
    Check(off + 512 <= bytes.size());
    const char* b = bytes.data() + off;
    int64_t sum = 0;
    for (size_t i = 0; i < 512; ++i) {
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    }
    int64_t stored = 0;
    Check(ValidNumber(b, 148, 8, false, &stored) && stored == sum);
    const std::string_view magic(b + 257, 8);
    const bool gnu = magic == std::string_view("ustar  \0", 8);
    Check(gnu || magic == std::string_view("ustar\0"
                                           "00",
                                           8));
    int64_t v[7];
    const size_t at[7] = {100, 108, 116, 124, 136, 329, 337};
    const size_t len[7] = {8, 8, 8, 12, 12, 8, 8};
    for (int i = 0; i < 7; ++i) Check(ValidNumber(b, at[i], len[i], gnu, &v[i]));
    Check(v[5] == 0 && v[6] == 0);
    const char type = b[156];
    const int64_t size = v[3];
    if (type == 'x' || type == 'L') {
      Check(size >= 0 && off + 512 + static_cast<uint64_t>(size) <= bytes.size());
      std::string data = bytes.substr(off + 512, static_cast<size_t>(size));
      if (type == 'L') {
        Check(gnu && !data.empty() && data.back() == '\0');
        longName = data.substr(0, data.size() - 1);
        d.long_name = true;
      } else {
        Check(!gnu);
        // "LEN key=value\n", LEN counting the whole record.
        for (size_t p = 0; p < data.size();) {
          size_t blank = data.find(' ', p);
          Check(blank != std::string::npos && blank > p);
          size_t n = 0;
          for (size_t i = p; i < blank; ++i) {
            Check(data[i] >= '0' && data[i] <= '9');
            n = n * 10 + static_cast<size_t>(data[i] - '0');
          }
          Check(n > blank + 1 - p && p + n <= data.size() && data[p + n - 1] == '\n');
          std::string rec = data.substr(blank + 1, p + n - blank - 2);
          size_t eq = rec.find('=');
          Check(eq != std::string::npos);
          Check(pax.emplace(rec.substr(0, eq), rec.substr(eq + 1)).second);
          p += n;
        }
      }
      off += 512 + (static_cast<size_t>(size) + 511) / 512 * 512;
      continue;
    }
    // The entry's own header ends the blocks.
    Check(off + 512 == bytes.size());
    Check(type == '0' || type == '5');
    d.type = type;
    d.gnu = gnu;
    const std::string prefix = gnu ? "" : Text(b, 345, 155);
    d.name = prefix.empty() ? Text(b, 0, 100) : prefix + "/" + Text(b, 0, 100);
    if (d.long_name) d.name = longName;
    d.mode = v[0];
    d.uid = v[1];
    d.gid = v[2];
    d.size = v[3];
    d.mtime = v[4];
    d.uname = Text(b, 265, 32);
    d.gname = Text(b, 297, 32);
    for (const auto& [key, value] : pax) {
      d.pax_keys.insert(key);
      if (key == "path") d.name = value;
      if (key == "uname") d.uname = value;
      if (key == "gname") d.gname = value;
      if (key == "uid") d.uid = std::stoll(value);
      if (key == "gid") d.gid = std::stoll(value);
      if (key == "size") d.size = std::stoll(value);
      if (key == "mtime") d.mtime = std::stoll(value);
    }
    return d;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  zafto::TarWriter::Header h;
  h.is_dir = in.ConsumeBool();
  h.mode = in.ConsumeIntegral<mode_t>();
  h.size = in.ConsumeIntegral<int64_t>();
  h.mtime.tv_sec = in.ConsumeIntegral<time_t>();
  h.mtime.tv_nsec = in.ConsumeIntegralInRange<long>(0, 999999999);
  h.uid = in.ConsumeIntegral<int64_t>();
  h.gid = in.ConsumeIntegral<int64_t>();
  h.uname = in.ConsumeRandomLengthString(48);
  h.gname = in.ConsumeRandomLengthString(48);
  h.name = in.ConsumeRemainingBytesAsString();

  const int64_t size_ = h.is_dir ? 0 : h.size;
  const auto sec = static_cast<int64_t>(h.mtime.tv_sec);
  const int64_t mtime =
      sec + (h.mtime.tv_nsec >= 500000000 && sec < std::numeric_limits<int64_t>::max() ? 1 : 0);
  const bool gnu = !Octal(h.mode, 7);
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  auto base256 = [](int64_t v) { return v >= -(int64_t{1} << 56) && v < (int64_t{1} << 56); };
  const bool refused =
      hasNul(h.name) || hasNul(h.uname) || hasNul(h.gname) || (!h.is_dir && h.size < 0) ||
      (gnu && (h.uname.size() > 32 || h.gname.size() > 32 || !base256(h.uid) || !base256(h.gid)));

  std::string out;
  zafto::Error err = zafto::TarWriter::EncodeHeader(h, &out);
  Check(static_cast<bool>(err) == refused);
  if (err) {
    Check(out.empty());
    return 0;
  }

  Decoded d = Decode(out);
  Check(d.name == h.name && d.uname == h.uname && d.gname == h.gname);
  Check(d.mode == static_cast<int64_t>(h.mode) && d.uid == h.uid && d.gid == h.gid);
  Check(d.size == size_ && d.mtime == mtime && d.type == (h.is_dir ? '5' : '0'));
  Check(d.gnu == gnu);
  if (gnu) {
    Check(d.pax_keys.empty() && d.long_name == (h.name.size() > 100));
    return 0;
  }
  // pax carries exactly the fields that ustar cannot hold.
  std::set<std::string> want;
  if (!UstarName(h.name)) want.insert("path");
  if (!Octal(h.uid, 7)) want.insert("uid");
  if (!Octal(h.gid, 7)) want.insert("gid");
  if (!Octal(size_, 11)) want.insert("size");
  if (!Octal(mtime, 11)) want.insert("mtime");
  if (!Ascii(h.uname) || h.uname.size() > 32) want.insert("uname");
  if (!Ascii(h.gname) || h.gname.size() > 32) want.insert("gname");
  Check(d.pax_keys == want && !d.long_name);
  return 0;
}
