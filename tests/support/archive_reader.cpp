/*
 * Reads a tar archive back for tests in three independent ways that must agree. libarchive's view
 * of the entries comes from ReadArchiveEntries. GNU tar's verbose listing is compared line by line
 * with text built from expected entries through GnuTarLine. ParseRaw walks the 512-byte header
 * blocks by hand. ReadArchiveThreeWays runs all three on one file; breaches are recorded with
 * EXPECT or ADD_FAILURE, so the calling test is marked failed but goes on.
 */
#include "archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <pwd.h>

#include <algorithm>
#include <ctime>
#include <sstream>
#include <string_view>

#include "testsupport.h"

namespace zafto::testing {

// gtest uses this to print ArchiveEntry values in failed comparisons; the mode is shown in octal
// after a 0, so 420 prints as "mode=0644".
std::ostream& operator<<(std::ostream& os, const ArchiveEntry& e) {
  os << "{" << e.Name << (e.IsDir ? " dir" : " file") << " mode=0" << std::oct << e.Mode << std::dec
     << " size=" << e.Size << " mtime=" << e.Mtime << " ids=" << e.Uid << "/" << e.Gid
     << " names=" << e.Uname << "/" << e.Gname << " data=";
  // Short text is shown as it is; a module or a large file only by its length.
  bool text = e.Data.size() <= 64;
  // One byte outside printable ASCII, such as a NUL or a line feed, makes the whole data show as a
  // byte count.
  for (unsigned char c : e.Data) text = text && c >= 0x20 && c < 0x7f;
  if (text) return os << "\"" << e.Data << "\"}";
  return os << e.Data.size() << " bytes}";
}

namespace {

// Lead bytes and continuation bytes only; enough to tell which names libarchive cannot convert.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;  // continuation bytes that must follow
    // Lead bytes 0xc2 to 0xdf take one continuation byte, 0xe0 to 0xef two, 0xf0 to 0xf4 three;
    // 0x80 to 0xc1 and 0xf5 upward are rejected as leads.
    if (c < 0x80) {
      n = 0;
    } else if (c >= 0xc2 && c < 0xe0) {
      n = 1;
    } else if (c >= 0xe0 && c < 0xf0) {
      n = 2;
    } else if (c >= 0xf0 && c < 0xf5) {
      n = 3;
    } else {
      return false;
    }
    // The bytes left must hold the lead and its n continuations: a lone "\xc3" leaves 1 byte with
    // n 1, so it fails.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

ArchiveReadback ReadArchiveEntries(const std::string& path) {
  // Names in pax records are UTF-8; in the C locale the reader cannot hand them out.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  EXPECT_NE(utf8, nullptr);
  locale_t previous = uselocale(utf8);
  ArchiveReadback out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  // The last argument is the block size libarchive reads with; a failed open skips the loop and
  // leaves ReadToEnd false.
  out.Opened = archive_read_open_filename(a, path.c_str(), 10240) == ARCHIVE_OK;
  if (out.Opened) {
    struct archive_entry* e;
    int r;
    bool dataOk = true;
    // A name that is not UTF-8 cannot be converted to the locale's characters: libarchive warns
    // and hands out the bytes as they are, which is what such a name must read back as.
    auto convertible = [](struct archive_entry* entry) {
      for (const char* text : {archive_entry_pathname(entry), archive_entry_uname(entry),
                               archive_entry_gname(entry)}) {
        if (text != nullptr && !validUtf8(text)) return false;
      }
      return true;
    };
    // Reading goes on while headers come cleanly, or with a warning for an entry whose names are
    // not UTF-8; any other warning or error ends the loop, keeps ReadToEnd false and leaves
    // libarchive's message for Error. A failed data read also stops it.
    while (dataOk && ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK ||
                      (r == ARCHIVE_WARN && !convertible(e)))) {
      ArchiveEntry x;
      const char* n = archive_entry_pathname(e);
      x.Name = n ? n : "";
      x.IsDir = archive_entry_filetype(e) == AE_IFDIR;
      EXPECT_TRUE(x.IsDir || archive_entry_filetype(e) == AE_IFREG) << x.Name;
      // 07777 keeps the permission, set-ID and sticky bits and drops the file type.
      x.Mode = archive_entry_mode(e) & 07777;
      x.Size = archive_entry_size(e);
      x.Mtime = archive_entry_mtime(e);
      EXPECT_EQ(archive_entry_mtime_nsec(e), 0) << x.Name;
      EXPECT_FALSE(archive_entry_atime_is_set(e)) << x.Name;
      EXPECT_FALSE(archive_entry_ctime_is_set(e)) << x.Name;
      x.Uid = archive_entry_uid(e);
      x.Gid = archive_entry_gid(e);
      // The UTF-8 forms are taken first; where libarchive has none, the plain form is used, and a
      // missing name becomes empty.
      const char* u = archive_entry_uname_utf8(e);
      const char* g = archive_entry_gname_utf8(e);
      if (u == nullptr) u = archive_entry_uname(e);
      if (g == nullptr) g = archive_entry_gname(e);
      x.Uname = u ? u : "";
      x.Gname = g ? g : "";
      char buf[65536];
      la_ssize_t got;
      while ((got = archive_read_data(a, buf, sizeof buf)) > 0) x.Data.append(buf, got);
      dataOk = got == 0;
      // Only the prefix is set here; libarchive's own message is appended below, because ReadToEnd
      // stays false.
      if (!dataOk) out.Error = "reading " + x.Name + ": ";
      out.Entries.push_back(std::move(x));
    }
    out.ReadToEnd = dataOk && r == ARCHIVE_EOF;
  }
  // This also runs when the file could not be opened, so Error then holds the reason for that.
  if (!out.ReadToEnd) {
    const char* why = archive_error_string(a);
    out.Error += why ? why : "no message";
  }
  archive_read_free(a);
  // The previous locale is put back before freeing, since the thread must not keep using a freed
  // locale.
  uselocale(previous);
  freelocale(utf8);
  return out;
}

std::vector<ArchiveEntry> ReadAllEntries(const std::string& path) {
  ArchiveReadback rb = ReadArchiveEntries(path);
  // Each failure is recorded separately, so an archive that cannot be opened reports both the open
  // failure and the missing end.
  if (!rb.Opened) ADD_FAILURE() << "libarchive cannot open " << path << ": " << rb.Error;
  EXPECT_TRUE(rb.ReadToEnd) << rb.Error;
  return rb.Entries;
}

std::string ModeString(bool isDir, unsigned m) {
  std::string s = isDir ? "d" : "-";
  const char* rwx = "rwx";
  // Bits 8 down to 0 give owner, group and other triples; (8 - i) % 3 picks the letter, so bit 8
  // is 'r', 7 'w', 6 'x', and bit i lands at s[9 - i] after the type character.
  for (int i = 8; i >= 0; --i) s += (m & (1u << i)) ? rwx[(8 - i) % 3] : '-';
  auto special = [&s](int pos, bool on, char lower, char upper) {
    // A special bit takes the execute slot: lowercase when execute is set, uppercase when not, so
    // 04755 gives "-rwsr-xr-x" and 04644 gives "-rwSr--r--".
    if (on) s[pos] = s[pos] == '-' ? upper : lower;
  };
  special(3, m & 04000, 's', 'S');
  special(6, m & 02000, 's', 'S');
  special(9, m & 01000, 't', 'T');
  return s;
}

std::string GnuTarLine(const ArchiveEntry& e, bool numeric) {
  // The time is turned into UTC text to match tar, which GnuTarListing runs with TZ=UTC.
  time_t t = static_cast<time_t>(e.Mtime);
  struct tm tm;
  gmtime_r(&t, &tm);
  char when[64];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::ostringstream s;
  s << ModeString(e.IsDir, e.Mode) << ' '
    << ((numeric || e.Uname.empty()) ? std::to_string(e.Uid) : e.Uname) << '/'
    << ((numeric || e.Gname.empty()) ? std::to_string(e.Gid) : e.Gname) << ' ' << e.Size << ' '
    << when << ' ' << e.Name;
  return s.str();
}

std::vector<std::string> GnuTarListing(const std::string& path, bool numeric) {
  // --quoting-style=literal keeps names unescaped and --full-time prints seconds; --numeric-owner,
  // when asked for, is put first.
  std::vector<std::string> args = {"--full-time", "--quoting-style=literal", "-tvf", path};
  if (numeric) args.insert(args.begin(), "--numeric-owner");
  RunOptions opts;
  // A fixed environment with the C locale and UTC keeps the listing's form the same on any host.
  opts.Env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC"};
  RunResult r = Run("/bin/tar", args, opts);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  std::vector<std::string> lines;
  std::istringstream in(r.Out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f, squeezed;
    // Mode, owner/group, size, date and time are the first five blank-separated fields; tar pads
    // them into columns, and joining them with one blank removes that padding.
    for (int i = 0; i < 5 && fields >> f; ++i) squeezed += f + ' ';
    // Only one blank is skipped, so a name that starts with blanks or holds several in a row stays
    // whole.
    fields.get();  // the blank before the name
    std::string name;
    std::getline(fields, name);
    lines.push_back(squeezed + name);
  }
  return lines;
}

void ExpectGnuTarListing(const std::string& path, const std::vector<ArchiveEntry>& want) {
  // The same archive is listed twice, once with owner names and once with --numeric-owner, against
  // lines built the same way.
  for (bool numeric : {false, true}) {
    std::vector<std::string> lines;
    lines.reserve(want.size());
    for (const ArchiveEntry& e : want) lines.push_back(GnuTarLine(e, numeric));
    EXPECT_EQ(GnuTarListing(path, numeric), lines) << (numeric ? "--numeric-owner" : "");
  }
}

namespace {

// Reads octal digits from off up to the first non-octal byte or len bytes; a field starting with a
// blank or NUL reads as 0, and "0000644\0" reads as 420.
int64_t octal(const std::string& block, size_t off, size_t len) {
  int64_t v = 0;
  for (size_t i = off; i < off + len && block[i] >= '0' && block[i] <= '7'; ++i) {
    v = v * 8 + (block[i] - '0');
  }
  return v;
}

bool isBase256(const std::string& block, size_t off) {
  const auto first = static_cast<unsigned char>(block[off]);
  return first == 0x80 || first == 0xff;
}

// A numeric field as a reader of the plain block takes it: octal, or base-256 in the GNU form.
int64_t number(const std::string& block, size_t off, size_t len) {
  if (!isBase256(block, off)) return octal(block, off, len);
  // The flag byte itself is not part of the value: 0xff starts from all ones, so the following
  // bytes make a negative two's-complement number, while 0x80 starts from zero, so 0x80 followed
  // by bytes ending 01 00 gives 256.
  uint64_t v = static_cast<unsigned char>(block[off]) == 0xff ? ~uint64_t{0} : 0;
  for (size_t i = off + 1; i < off + len; ++i) v = v << 8 | static_cast<unsigned char>(block[i]);
  return static_cast<int64_t>(v);
}

// Octal digits, then nothing but NULs and blanks up to the field's end; in the GNU form a
// base-256 number as well.
bool validNumber(const std::string& block, size_t off, size_t len, bool gnu) {
  if (gnu && isBase256(block, off)) return true;
  size_t i = off;
  while (i < off + len && block[i] >= '0' && block[i] <= '7') ++i;
  // At least one octal digit is needed, so a field of only NULs or blanks fails.
  if (i == off) return false;
  for (; i < off + len; ++i) {
    if (block[i] != '\0' && block[i] != ' ') return false;
  }
  return true;
}

std::string field(const std::string& block, size_t off, size_t len) {
  std::string s = block.substr(off, len);
  // The text runs up to the first NUL, or the whole len bytes where there is none.
  return s.substr(0, s.find('\0'));
}

}  // namespace

RawArchive ParseRaw(const std::string& bytes) {
  RawArchive out;
  // Only the first fault is kept; the walk goes on after most faults, so Headers may still grow,
  // and stops on a truncated archive or a negative size.
  auto fault = [&out](const std::string& what) {
    if (out.Problem.empty()) out.Problem = what;
  };
  // Records from consecutive pax headers gather here, together with their count, until the next
  // ordinary header takes them.
  std::map<std::string, std::string> pending;
  int pendingHeaders = 0;
  std::string longName;
  bool hasLongName = false;
  size_t off = 0;
  while (true) {
    if (off + 512 > bytes.size()) {
      fault("ends inside a header at " + std::to_string(off));
      return out;
    }
    std::string block = bytes.substr(off, 512);
    // A zero block is accepted only as the first of exactly two that end the file; one zero block,
    // or bytes after the pair, is a fault.
    if (block == std::string(512, '\0')) {
      out.Terminated =
          off + 1024 == bytes.size() && bytes.compare(off + 512, 512, std::string(512, '\0')) == 0;
      if (!out.Terminated) fault("zero block at " + std::to_string(off) + " is not the end");
      return out;
    }
    int64_t sum = 0;
    for (size_t i = 0; i < 512; ++i) {
      // The checksum is the sum of all 512 unsigned bytes with the eight checksum bytes counted as
      // blanks, compared with the checksum field read as octal.
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    }
    if (sum != octal(block, 148, 8)) fault("bad checksum at " + std::to_string(off));
    RawHeader h;
    h.Type = block[156];
    h.Magic = block.substr(257, 8);
    const bool gnu = h.Magic == std::string("ustar  \0", 8);
    // The GNU form has no prefix field: those bytes hold times it does not use here.
    std::string prefix = gnu ? "" : field(block, 345, 155);
    h.Name = (prefix.empty() ? "" : prefix + "/") + field(block, 0, 100);
    h.Offset = off;
    // Every numeric field must make sense on its own, also where a pax record overrides it.
    const std::pair<const char*, std::pair<size_t, size_t>> numbers[] = {
        {"mode", {100, 8}},   {"uid", {108, 8}},      {"gid", {116, 8}},     {"size", {124, 12}},
        {"mtime", {136, 12}}, {"devmajor", {329, 8}}, {"devminor", {337, 8}}};
    for (const auto& [field, where] : numbers) {
      if (!validNumber(block, where.first, where.second, gnu)) {
        fault(std::string("bad ") + field + " field at " + std::to_string(off));
      }
    }
    h.Mode = number(block, 100, 8);
    int64_t size = number(block, 124, 12);
    // Only the base-256 form starting with 0xff yields a negative size; the walk stops since no
    // data length can be known.
    if (size < 0) {
      fault("negative size at " + std::to_string(off));
      return out;
    }
    size_t data = off + 512;
    // The data takes whole blocks: size 0 gives 0, 1 gives 512, 512 gives 512 and 513 gives 1024.
    size_t padded = static_cast<size_t>((size + 511) / 512 * 512);
    // The name is copied because h is moved into Headers below, yet it is still needed for the
    // message after the data.
    const std::string name = h.Name;
    if (h.Type == 'x') {
      // Records "LEN key=value\n".
      std::string recs = bytes.substr(std::min(data, bytes.size()), static_cast<size_t>(size));
      size_t p = 0;
      while (p < recs.size()) {
        size_t sp = recs.find(' ', p);
        size_t len = 0;
        for (size_t i = p; sp != std::string::npos && i < sp && recs[i] >= '0' && recs[i] <= '9';
             ++i) {
          len = len * 10 + (recs[i] - '0');
        }
        // Each record's length counts its digits, the blank, key=value and the line feed: "11
        // path=ab\n" has p 0, sp 2 and len 11, passes both tests, and yields "path=ab".
        if (len <= sp + 1 - p || p + len > recs.size()) {
          fault("bad pax record at " + std::to_string(data + p));
          break;
        }
        std::string rec = recs.substr(sp + 1, len - (sp + 1 - p) - 1);
        size_t eq = rec.find('=');
        // A later record replaces an earlier one with the same key, also across consecutive pax
        // headers; a record without '=' stores an empty value under the whole text.
        pending[rec.substr(0, eq)] = eq == std::string::npos ? "" : rec.substr(eq + 1);
        p += len;
      }
      ++pendingHeaders;
    } else if (h.Type == 'L') {
      // A GNU long name: the next header's name, ended by a NUL.
      std::string text = bytes.substr(std::min(data, bytes.size()), static_cast<size_t>(size));
      longName = text.substr(0, text.find('\0'));
      hasLongName = true;
    } else {
      if (hasLongName) h.Name = longName;
      h.LongName = hasLongName;
      hasLongName = false;
      // The moved-from map is cleared so the next header starts from an empty set of records.
      h.Pax = std::move(pending);
      pending.clear();
      h.PaxHeaders = pendingHeaders;
      pendingHeaders = 0;
      out.Headers.push_back(std::move(h));
    }
    off = data + padded;
    // The next header must start within the file; data that runs past the end stops the walk with
    // this fault.
    if (off > bytes.size()) {
      fault("ends inside the data of " + name);
      return out;
    }
  }
}

ArchiveReading ReadArchiveThreeWays(const std::string& path) {
  ArchiveReading out;
  out.Entries = ReadAllEntries(path);
  ExpectGnuTarListing(path, out.Entries);
  std::string bytes = ReadFile(path);
  // A tar archive is a whole number of 512-byte blocks, so any remainder is reported with the
  // size.
  EXPECT_EQ(bytes.size() % 512, 0u) << "archive size " << bytes.size();
  RawArchive raw = ParseRaw(bytes);
  EXPECT_EQ(raw.Problem, "");
  EXPECT_TRUE(raw.Terminated) << "the archive must end right after two zero blocks";
  for (const RawHeader& h : raw.Headers) {
    // The literal is split in two so "\0" followed by "00" is not read as one octal escape; the 8
    // bytes are "ustar", NUL, "00".
    EXPECT_EQ(h.Magic, std::string("ustar\0"
                                   "00",
                                   8))
        << "header at " << h.Offset;
    // Only regular files ('0') and directories ('5') may appear; long-name and pax headers do not
    // count, since ParseRaw keeps neither.
    EXPECT_TRUE(h.Type == '0' || h.Type == '5') << "type " << h.Type << " at " << h.Offset;
    EXPECT_LE(h.PaxHeaders, 1) << "two pax headers in a row before " << h.Offset;
  }
  out.Headers = std::move(raw.Headers);
  return out;
}

std::string UserName(uid_t id) {
  struct passwd* p = getpwuid(id);
  // getpwuid gives null when no account has the id, which comes back as an empty name; getgrgid
  // below works the same way.
  return p ? p->pw_name : "";
}

std::string GroupName(gid_t id) {
  struct group* g = getgrgid(id);
  return g ? g->gr_name : "";
}

}  // namespace zafto::testing
