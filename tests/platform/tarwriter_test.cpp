#include "platform/tarwriter.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace zafto {
namespace {

using testing::ReadFile;
using testing::RunOptions;
using testing::TempDir;

// ---- Reading back -------------------------------------------------------------------------------

// One entry as a reader reports it.
struct Entry {
  std::string name;
  bool is_dir = false;
  mode_t mode = 0;  // permission bits and set-user-ID, set-group-ID, sticky
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  std::string data;
};

// The library under the writer is loaded at run time rather than linked; its reader is reached
// the same way here, so this test needs nothing beyond the writer's own library.
struct Reader {
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_support_format_tar) support_tar;
  decltype(&archive_read_open_filename) open_filename;
  decltype(&archive_read_next_header) next_header;
  decltype(&archive_read_data) read_data;
  decltype(&archive_read_free) read_free;
  decltype(&archive_error_string) error_string;
  decltype(&archive_entry_pathname) pathname;
  decltype(&archive_entry_filetype) filetype;
  decltype(&archive_entry_mode) mode;
  decltype(&archive_entry_size) size;
  decltype(&archive_entry_mtime) mtime;
  decltype(&archive_entry_mtime_nsec) mtime_nsec;
  decltype(&archive_entry_atime_is_set) atime_is_set;
  decltype(&archive_entry_ctime_is_set) ctime_is_set;
  decltype(&archive_entry_uid) uid;
  decltype(&archive_entry_gid) gid;
  decltype(&archive_entry_uname_utf8) uname_utf8;
  decltype(&archive_entry_gname_utf8) gname_utf8;

  static const Reader& Get() {
    static const Reader r = Load();
    return r;
  }

 private:
  template <typename F>
  static void Sym(void* lib, const char* name, F* out) {
    *out = reinterpret_cast<F>(dlsym(lib, name));
    if (*out == nullptr) ADD_FAILURE() << "libarchive lacks " << name;
  }
  static Reader Load() {
    Reader r{};
    void* lib = dlopen("libarchive.so.13", RTLD_NOW);
    if (lib == nullptr) {
      ADD_FAILURE() << dlerror();
      return r;
    }
    Sym(lib, "archive_read_new", &r.read_new);
    Sym(lib, "archive_read_support_format_tar", &r.support_tar);
    Sym(lib, "archive_read_open_filename", &r.open_filename);
    Sym(lib, "archive_read_next_header", &r.next_header);
    Sym(lib, "archive_read_data", &r.read_data);
    Sym(lib, "archive_read_free", &r.read_free);
    Sym(lib, "archive_error_string", &r.error_string);
    Sym(lib, "archive_entry_pathname", &r.pathname);
    Sym(lib, "archive_entry_filetype", &r.filetype);
    Sym(lib, "archive_entry_mode", &r.mode);
    Sym(lib, "archive_entry_size", &r.size);
    Sym(lib, "archive_entry_mtime", &r.mtime);
    Sym(lib, "archive_entry_mtime_nsec", &r.mtime_nsec);
    Sym(lib, "archive_entry_atime_is_set", &r.atime_is_set);
    Sym(lib, "archive_entry_ctime_is_set", &r.ctime_is_set);
    Sym(lib, "archive_entry_uid", &r.uid);
    Sym(lib, "archive_entry_gid", &r.gid);
    Sym(lib, "archive_entry_uname_utf8", &r.uname_utf8);
    Sym(lib, "archive_entry_gname_utf8", &r.gname_utf8);
    return r;
  }
};

// Reads the whole archive with libarchive; fails the test on any reader error.
std::vector<Entry> ReadWithLibarchive(const std::string& path) {
  const Reader& lib = Reader::Get();
  // Names in pax records are UTF-8; in the C locale the reader cannot hand them out.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  EXPECT_NE(utf8, static_cast<locale_t>(0));
  locale_t previous = uselocale(utf8);
  struct Restore {
    locale_t previous, utf8;
    ~Restore() {
      uselocale(previous);
      freelocale(utf8);
    }
  } restore{previous, utf8};
  std::vector<Entry> out;
  if (lib.read_new == nullptr) return out;
  struct archive* a = lib.read_new();
  lib.support_tar(a);
  if (lib.open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
    ADD_FAILURE() << "libarchive cannot open " << path << ": " << lib.error_string(a);
    lib.read_free(a);
    return out;
  }
  struct archive_entry* e;
  int r;
  while ((r = lib.next_header(a, &e)) == ARCHIVE_OK) {
    Entry x;
    const char* n = lib.pathname(e);
    x.name = n ? n : "";
    x.is_dir = lib.filetype(e) == AE_IFDIR;
    EXPECT_TRUE(x.is_dir || lib.filetype(e) == AE_IFREG) << x.name;
    x.mode = lib.mode(e) & 07777;
    x.size = lib.size(e);
    x.mtime = lib.mtime(e);
    EXPECT_EQ(lib.mtime_nsec(e), 0) << x.name;
    EXPECT_FALSE(lib.atime_is_set(e)) << x.name;
    EXPECT_FALSE(lib.ctime_is_set(e)) << x.name;
    x.uid = lib.uid(e);
    x.gid = lib.gid(e);
    const char* u = lib.uname_utf8(e);
    const char* g = lib.gname_utf8(e);
    x.uname = u ? u : "";
    x.gname = g ? g : "";
    char buf[8192];
    la_ssize_t got;
    while ((got = lib.read_data(a, buf, sizeof buf)) > 0) x.data.append(buf, got);
    EXPECT_EQ(got, 0) << "reading " << x.name << ": " << lib.error_string(a);
    out.push_back(std::move(x));
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << lib.error_string(a);
  lib.read_free(a);
  return out;
}

std::string ModeString(bool is_dir, mode_t m) {
  std::string s = is_dir ? "d" : "-";
  const char* rwx = "rwx";
  for (int i = 8; i >= 0; --i) s += (m & (1u << i)) ? rwx[(8 - i) % 3] : '-';
  auto special = [&s](int pos, bool on, char lower, char upper) {
    if (on) s[pos] = s[pos] == '-' ? upper : lower;
  };
  special(3, m & 04000, 's', 'S');
  special(6, m & 02000, 's', 'S');
  special(9, m & 01000, 't', 'T');
  return s;
}

std::string UtcTime(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The line GNU tar prints for e with --full-time in UTC.
std::string TarLine(const Entry& e, bool numeric) {
  std::string owner = (numeric || e.uname.empty()) ? std::to_string(e.uid) : e.uname;
  std::string group = (numeric || e.gname.empty()) ? std::to_string(e.gid) : e.gname;
  std::ostringstream s;
  s << ModeString(e.is_dir, e.mode) << ' ' << owner << '/' << group << ' ' << e.size << ' '
    << UtcTime(e.mtime) << ' ' << e.name;
  return s.str();
}

// GNU tar's listing with runs of blanks squeezed, one line per entry.
std::vector<std::string> ListWithGnuTar(const std::string& path, bool numeric) {
  std::vector<std::string> args = {"--full-time", "--quoting-style=literal"};
  if (numeric) args.push_back("--numeric-owner");
  args.push_back("-tvf");
  args.push_back(path);
  RunOptions opts;
  opts.env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC"};
  testing::RunResult r = testing::Run("/bin/tar", args, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::string squeezed;
    // The name is the text after the time: keep it whole, blanks included.
    int fields = 0;
    size_t i = 0;
    while (i < line.size() && fields < 5) {
      size_t end = line.find(' ', i);
      if (end == std::string::npos) end = line.size();
      if (end > i) {
        squeezed += line.substr(i, end - i) + ' ';
        ++fields;
      }
      i = end + 1;
    }
    squeezed += i <= line.size() ? line.substr(i) : "";
    lines.push_back(squeezed);
  }
  return lines;
}

// ---- The bytes themselves ----------------------------------------------------------------------

struct RawHeader {
  char type = 0;
  std::string name;                        // prefix "/" name, as ustar stores it
  std::string magic;                       // the 8 bytes at offset 257
  std::map<std::string, std::string> pax;  // records of a pax header right before this one
};

struct RawArchive {
  std::vector<RawHeader> headers;
  bool terminated = false;  // two zero blocks, then the end of the file
  std::string problem;
};

int64_t Octal(const std::string& block, size_t off, size_t len) {
  int64_t v = 0;
  for (size_t i = off; i < off + len && block[i] >= '0' && block[i] <= '7'; ++i)
    v = v * 8 + (block[i] - '0');
  return v;
}

std::string Field(const std::string& block, size_t off, size_t len) {
  std::string s = block.substr(off, len);
  return s.substr(0, s.find('\0'));
}

RawArchive ParseRaw(const std::string& bytes) {
  RawArchive out;
  std::map<std::string, std::string> pending;
  size_t off = 0;
  while (true) {
    if (off + 512 > bytes.size()) {
      out.problem = "ends inside a header at " + std::to_string(off);
      return out;
    }
    std::string block = bytes.substr(off, 512);
    if (block == std::string(512, '\0')) {
      out.terminated =
          off + 1024 == bytes.size() && bytes.compare(off + 512, 512, std::string(512, '\0')) == 0;
      if (!out.terminated) out.problem = "zero block at " + std::to_string(off) + " is not the end";
      return out;
    }
    int64_t sum = 0;
    for (size_t i = 0; i < 512; ++i) {
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    }
    if (sum != Octal(block, 148, 8)) out.problem = "bad checksum at " + std::to_string(off);
    RawHeader h;
    h.type = block[156];
    std::string prefix = Field(block, 345, 155);
    h.name = (prefix.empty() ? "" : prefix + "/") + Field(block, 0, 100);
    h.magic = block.substr(257, 8);
    int64_t size = Octal(block, 124, 12);
    size_t data = off + 512;
    size_t padded = static_cast<size_t>((size + 511) / 512 * 512);
    if (h.type == 'x') {
      std::string recs = bytes.substr(data, static_cast<size_t>(size));
      size_t p = 0;
      while (p < recs.size()) {
        size_t sp = recs.find(' ', p);
        size_t len = std::stoul(recs.substr(p, sp - p));
        std::string rec = recs.substr(sp + 1, len - (sp + 1 - p) - 1);
        size_t eq = rec.find('=');
        pending[rec.substr(0, eq)] = rec.substr(eq + 1);
        p += len;
      }
    } else {
      h.pax = std::move(pending);
      pending.clear();
      out.headers.push_back(std::move(h));
    }
    off = data + padded;
    if (off > bytes.size()) {
      out.problem = "ends inside the data of " + h.name;
      return out;
    }
  }
}

// ---- Writing -----------------------------------------------------------------------------------

struct Piece {
  TarWriter::Header header;
  std::vector<std::string> chunks;  // written one Write call each
};

TarWriter::Header Hdr(std::string name, int64_t size, mode_t mode = 0644) {
  TarWriter::Header h;
  h.name = std::move(name);
  h.size = size;
  h.mode = mode;
  return h;
}

// Writes pieces into path and closes; every call must succeed.
void WriteArchive(const std::string& path, const std::vector<Piece>& pieces) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    TarWriter w;
    ASSERT_FALSE(w.Open(fd, path));
    for (const Piece& p : pieces) {
      Error err = w.WriteHeader(p.header);
      ASSERT_FALSE(err) << err.Message();
      for (const std::string& c : p.chunks) {
        err = w.Write(c);
        ASSERT_FALSE(err) << err.Message();
      }
    }
    Error err = w.Close();
    EXPECT_FALSE(err) << err.Message();
  }
  ::close(fd);
}

Entry Expected(const TarWriter::Header& h, int64_t mtime, std::string data) {
  Entry e;
  e.name = h.name;
  e.is_dir = h.is_dir;
  e.mode = h.mode;
  e.size = h.size;
  e.mtime = mtime;
  e.uid = h.uid;
  e.gid = h.gid;
  e.uname = h.uname;
  e.gname = h.gname;
  e.data = std::move(data);
  return e;
}

void ExpectSameEntries(const std::vector<Entry>& got, const std::vector<Entry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].is_dir, want[i].is_dir);
    EXPECT_EQ(got[i].mode, want[i].mode);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].mtime, want[i].mtime);
    EXPECT_EQ(got[i].uid, want[i].uid);
    EXPECT_EQ(got[i].gid, want[i].gid);
    EXPECT_EQ(got[i].uname, want[i].uname);
    EXPECT_EQ(got[i].gname, want[i].gname);
    EXPECT_TRUE(got[i].data == want[i].data) << "data differs";
  }
}

void ExpectGnuTarListing(const std::string& path, const std::vector<Entry>& want) {
  for (bool numeric : {false, true}) {
    std::vector<std::string> expected;
    for (const Entry& e : want) expected.push_back(TarLine(e, numeric));
    EXPECT_EQ(ListWithGnuTar(path, numeric), expected) << (numeric ? "--numeric-owner" : "");
  }
}

// ---- Single entries: fields, their encoding, and where pax is needed --------------------------

struct HeaderCase {
  const char* label;
  TarWriter::Header header;
  int64_t want_mtime;
  std::vector<std::string> pax_keys;  // the records of the entry's pax header; none: plain ustar
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.label; }

TarWriter::Header Full(std::string name, bool dir, mode_t mode, int64_t size, time_t sec, long nsec,
                       int64_t uid, int64_t gid, std::string uname, std::string gname) {
  TarWriter::Header h;
  h.name = std::move(name);
  h.is_dir = dir;
  h.mode = mode;
  h.size = size;
  h.mtime = {sec, nsec};
  h.uid = uid;
  h.gid = gid;
  h.uname = std::move(uname);
  h.gname = std::move(gname);
  return h;
}

const std::string kDir120(120, 'd');
const std::string kLongSplittable = kDir120 + "/" + std::string(90, 'f');  // 211 bytes
const std::string kLongComponent = "top/" + std::string(101, 'f');

class TarWriterHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(TarWriterHeader, ReadsBackWithEveryField) {
  const HeaderCase& c = GetParam();
  TempDir tmp;
  const std::string path = tmp.Join("one.tar");
  std::string data(static_cast<size_t>(c.header.is_dir ? 0 : c.header.size), 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  WriteArchive(path, {{c.header, {data}}});

  Entry want = Expected(c.header, c.want_mtime, data);
  ExpectSameEntries(ReadWithLibarchive(path), {want});
  ExpectGnuTarListing(path, {want});

  const std::string bytes = ReadFile(path);
  RawArchive raw = ParseRaw(bytes);
  EXPECT_EQ(raw.problem, "");
  EXPECT_TRUE(raw.terminated);
  EXPECT_EQ(bytes.size(),
            512 + (data.size() + 511) / 512 * 512 + 1024 + (c.pax_keys.empty() ? 0 : 1024));
  ASSERT_EQ(raw.headers.size(), 1u);
  const RawHeader& h = raw.headers[0];
  EXPECT_EQ(h.magic, std::string("ustar\0"
                                 "00",
                                 8));
  EXPECT_EQ(h.type, c.header.is_dir ? '5' : '0');
  std::vector<std::string> keys;
  for (const auto& [k, v] : h.pax) keys.push_back(k);
  EXPECT_EQ(keys, c.pax_keys);
  EXPECT_EQ(h.pax.count("atime") + h.pax.count("ctime"), 0u);
  // Without pax the ustar fields alone carry the name, split at a "/" when it is long.
  if (c.pax_keys.empty()) {
    EXPECT_EQ(h.name, c.header.name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TarWriterHeader,
    ::testing::Values(
        HeaderCase{
            "plain_file",
            Full("hello.txt", false, 0640, 13, 1700000000, 200000000, 1000, 100, "alice", "staff"),
            1700000000,
            {}},
        HeaderCase{"directory",
                   Full("dir/sub/", true, 0755, 0, 1600000000, 0, 0, 0, "root", "root"),
                   1600000000,
                   {}},
        HeaderCase{"special_bits", Full("bits", false, 07755, 1, 5, 0, 1, 2, "", ""), 5, {}},
        HeaderCase{"zero_mode_dir", Full("resources/", true, 0, 0, 0, 0, 0, 0, "", ""), 0, {}},
        HeaderCase{
            "dir_named_without_slash", Full("resources", true, 0, 0, 0, 0, 0, 0, "", ""), 0, {}},
        HeaderCase{"half_second_rounds_up",
                   Full("half", false, 0644, 2, 1700000000, 500000000, 0, 0, "", ""),
                   1700000001,
                   {}},
        HeaderCase{"just_below_half_rounds_down",
                   Full("below", false, 0644, 2, 1700000000, 499999999, 0, 0, "", ""),
                   1700000000,
                   {}},
        HeaderCase{
            "before_1970", Full("old", false, 0644, 2, -2, 500000000, 0, 0, "", ""), -1, {"mtime"}},
        HeaderCase{"long_name_split_at_slash",
                   Full(kLongSplittable, false, 0644, 600, 7, 0, 0, 0, "", ""),
                   7,
                   {}},
        HeaderCase{"long_name_without_split",
                   Full(kLongComponent, false, 0644, 3, 7, 0, 0, 0, "", ""),
                   7,
                   {"path"}},
        HeaderCase{"name_of_100_bytes",
                   Full(std::string(100, 'n'), false, 0644, 3, 7, 0, 0, 0, "", ""),
                   7,
                   {}},
        HeaderCase{"non_ascii_name",
                   Full("caf\xc3\xa9/na\xc3\xafve.txt", false, 0644, 4, 7, 0, 0, 0, "", ""),
                   7,
                   {"path"}},
        HeaderCase{"six_digit_ids", Full("u", false, 0644, 1, 7, 0, 262143, 262143, "", ""), 7, {}},
        // The library alone would put these into pax although the ustar fields hold them.
        HeaderCase{
            "seven_digit_ids", Full("u", false, 0644, 1, 7, 0, 262144, 2097151, "", ""), 7, {}},
        HeaderCase{
            "owner_names_of_32_bytes",
            Full("o", false, 0644, 1, 7, 0, 5, 5, std::string(32, 'u'), std::string(32, 'g')),
            7,
            {}},
        HeaderCase{"time_after_2038",
                   Full("t", false, 0644, 1, 2200000000, 0, 0, 0, "", ""),
                   2200000000,
                   {}},
        HeaderCase{"last_time_ustar_holds",
                   Full("t", false, 0644, 1, 8589934591, 499999999, 0, 0, "", ""),
                   8589934591,
                   {}},
        HeaderCase{"time_rounded_to_2242_03_16",
                   Full("t", false, 0644, 1, 8589934591, 500000000, 0, 0, "", ""),
                   8589934592,
                   {"mtime"}},
        // A pax header that is needed carries only the fields that do not fit.
        HeaderCase{"pax_only_for_what_does_not_fit",
                   Full("caf\xc3\xa9", false, 0644, 1, 2200000000, 0, 300000, 2097152,
                        std::string(32, 'u'), "g"),
                   2200000000,
                   {"gid", "path"}},
        HeaderCase{"big_uid_and_gid",
                   Full("u", false, 0644, 1, 7, 0, 2097152, 3000000, "", ""),
                   7,
                   {"gid", "uid"}},
        HeaderCase{"long_owner_name",
                   Full("o", false, 0644, 1, 7, 0, 5, 5, std::string(33, 'u'), "g"),
                   7,
                   {"uname"}},
        HeaderCase{"non_ascii_owner_name",
                   Full("o", false, 0644, 1, 7, 0, 5, 5, "J\xc3\xb6rg", "g"),
                   7,
                   {"uname"}}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.label); });

// ---- Several entries: padding, pieces, the end of the archive ---------------------------------

TEST(TarWriter, PadsEveryEntryAndEndsAfterTwoZeroBlocks) {
  TempDir tmp;
  const std::string path = tmp.Join("many.tar");
  // Sizes around the block boundary, one larger than the writer's buffer in a single piece, and
  // data split across calls at odd places.
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  std::vector<Piece> pieces = {
      {Hdr("empty", 0), {}},
      {Hdr("one", 1), {"1"}},
      {Hdr("d/", 0, 0755), {}},
      {Hdr("b511", 511), {std::string(200, 'a'), std::string(311, 'b')}},
      {Hdr("b512", 512), {std::string(512, 'c')}},
      {Hdr("b513", 513), {std::string(1, 'd'), "", std::string(512, 'e')}},
      {Hdr("big", static_cast<int64_t>(big.size())), {big.substr(0, 5), big.substr(5)}},
      {Hdr("last", 3), {"xyz"}},
  };
  pieces[2].header.is_dir = true;
  WriteArchive(path, pieces);

  std::vector<Entry> want;
  size_t expected_size = 1024;
  for (const Piece& p : pieces) {
    std::string data;
    for (const std::string& c : p.chunks) data += c;
    want.push_back(Expected(p.header, 0, data));
    expected_size += 512 + (data.size() + 511) / 512 * 512;
  }
  ExpectSameEntries(ReadWithLibarchive(path), want);
  ExpectGnuTarListing(path, want);
  const std::string bytes = ReadFile(path);
  EXPECT_EQ(bytes.size(), expected_size);
  RawArchive raw = ParseRaw(bytes);
  EXPECT_EQ(raw.problem, "");
  EXPECT_TRUE(raw.terminated);
  ASSERT_EQ(raw.headers.size(), pieces.size());
  for (const RawHeader& h : raw.headers) {
    EXPECT_EQ(h.magic, std::string("ustar\0"
                                   "00",
                                   8))
        << h.name;
    EXPECT_TRUE(h.pax.empty()) << h.name;
  }
}

TEST(TarWriter, EmptyArchiveIsTwoZeroBlocks) {
  TempDir tmp;
  const std::string path = tmp.Join("empty.tar");
  WriteArchive(path, {});
  EXPECT_EQ(ReadFile(path), std::string(1024, '\0'));
}

// ---- Refusals: the failing call, the sticky error, and a close that adds nothing ---------------

struct Step {
  enum Kind { kHeader, kWrite, kClose } kind;
  std::string arg;  // the entry name for kHeader (size from the number after ':'), data for kWrite
  bool fails;
};

struct RefusalCase {
  const char* label;
  std::vector<Step> steps;
  std::string error_part;  // text the first error must hold
  size_t file_size;        // what is in the file after the close: no padding, no zero blocks
  bool cut_in_data;        // the file ends inside an entry's data
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class TarWriterRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TarWriterRefusal, FailsAndCloseWritesNothingMore) {
  const RefusalCase& c = GetParam();
  TempDir tmp;
  const std::string path = tmp.Join("bad.tar");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  Error first;
  {
    TarWriter w;
    ASSERT_FALSE(w.Open(fd, path));
    for (const Step& s : c.steps) {
      Error err;
      if (s.kind == Step::kHeader) {
        size_t colon = s.arg.find(':');
        err = w.WriteHeader(Hdr(s.arg.substr(0, colon), std::stoll(s.arg.substr(colon + 1))));
      } else if (s.kind == Step::kWrite) {
        err = w.Write(s.arg);
      } else {
        err = w.Close();
      }
      EXPECT_EQ(static_cast<bool>(err), s.fails) << s.arg << ": " << err.Message();
      if (err && !first) first = err;
      // Once failed, every call repeats the first error.
      if (first) {
        EXPECT_EQ(err.Message(), first.Message());
      }
    }
    ASSERT_TRUE(first);
    EXPECT_NE(first.Message().find(c.error_part), std::string::npos) << first.Message();
    EXPECT_EQ(w.WriteHeader(Hdr("after", 0)).Message(), first.Message());
    EXPECT_EQ(w.Close().Message(), first.Message());
  }
  ::close(fd);
  const std::string bytes = ReadFile(path);
  EXPECT_EQ(bytes.size(), c.file_size);
  // The entries written before the failure are there, without an end.
  RawArchive raw = ParseRaw(bytes);
  EXPECT_FALSE(raw.terminated);
  ASSERT_FALSE(raw.headers.empty());
  EXPECT_EQ(raw.headers[0].name, "a");
  testing::RunResult r = testing::Run("/bin/tar", {"-tf", path});
  if (c.cut_in_data) {
    EXPECT_NE(r.exit_code, 0) << "GNU tar accepted a cut-off archive:\n" << r.out;
  } else {
    EXPECT_EQ(r.out, "a\n") << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TarWriterRefusal,
    ::testing::Values(RefusalCase{"header_while_entry_lacks_bytes",
                                  {{Step::kHeader, "a:10", false},
                                   {Step::kWrite, "abcd", false},
                                   {Step::kHeader, "b:0", true},
                                   {Step::kWrite, "ef", true}},
                                  "\"a\" is short of 6 bytes",
                                  512 + 4,
                                  true},
                      RefusalCase{"bytes_beyond_the_size",
                                  {{Step::kHeader, "a:3", false},
                                   {Step::kWrite, "ab", false},
                                   {Step::kWrite, "cd", true},
                                   {Step::kHeader, "b:0", true}},
                                  "beyond the size of entry \"a\"",
                                  512 + 2,
                                  true},
                      RefusalCase{"write_without_an_entry_to_fill",
                                  {{Step::kHeader, "a:0", false}, {Step::kWrite, "x", true}},
                                  "beyond the size of entry \"a\"",
                                  512,
                                  false},
                      RefusalCase{"close_while_last_entry_lacks_bytes",
                                  {{Step::kHeader, "a:700", false},
                                   {Step::kWrite, std::string(600, 'q'), false},
                                   {Step::kClose, "", true}},
                                  "\"a\" is short of 100 bytes",
                                  512 + 600,
                                  true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) {
      return std::string(info.param.label);
    });

TEST(TarWriter, CloseIsIdempotentAndEndsTheArchive) {
  TempDir tmp;
  const std::string path = tmp.Join("c.tar");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  TarWriter w;
  ASSERT_FALSE(w.Open(fd, path));
  ASSERT_FALSE(w.WriteHeader(Hdr("f", 2)));
  ASSERT_FALSE(w.Write("hi"));
  EXPECT_FALSE(w.Close());
  EXPECT_FALSE(w.Close());
  EXPECT_TRUE(w.WriteHeader(Hdr("g", 0)));
  EXPECT_TRUE(w.Write(""));
  EXPECT_EQ(ReadFile(path).size(), 512u + 512u + 1024u);
  ::close(fd);
}

TEST(TarWriter, FailingFileWriteIsReported) {
  TempDir tmp;
  const std::string path = tmp.Join("ro.tar");
  testing::WriteFile(path, "");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  TarWriter w;
  ASSERT_FALSE(w.Open(fd, "ro.tar"));
  // Large enough to pass the writer's buffer, so the failure shows during the writes; the close
  // must report it too and add nothing.
  Error err = w.WriteHeader(Hdr("f", 1 << 20));
  if (!err) err = w.Write(std::string(1 << 20, 'z'));
  EXPECT_EQ(err.Message(), "write ro.tar: bad file descriptor");
  EXPECT_EQ(w.Close().Message(), "write ro.tar: bad file descriptor");
  EXPECT_EQ(ReadFile(path), "");
  ::close(fd);
}

TEST(TarWriter, UnopenedWriterRefusesWork) {
  TarWriter w;
  EXPECT_TRUE(w.WriteHeader(Hdr("f", 0)));
  EXPECT_TRUE(w.Write("x"));
  EXPECT_FALSE(w.Close());
}

}  // namespace
}  // namespace zafto
