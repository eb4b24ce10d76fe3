/*
 * Checks a tar archive writer by writing archives into scratch files and reading them back three
 * ways: as entries through ReadAllEntries, through ExpectGnuTarListing, and block by block through
 * ParseRaw, which shows the magic, type flag, pax records and name of each header. hdr, full and
 * expected build a TarWriter::Header and the entry a reader should get from it, and
 * expectSameEntries compares the two field by field. The writer is driven in one order: Open on an
 * fs::File, then for each entry WriteHeader followed by Write calls whose lengths add up to the
 * header's Size, then Close. BeginBatch and EndBatch may wrap a run of these calls. The suites
 * cover which form a header takes (plain ustar, ustar with pax records, or the GNU form), refusals
 * that stick as the first error, failures of the file itself, and batches.
 */
#include "platform/tarwriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "testsupport.h"

namespace zafto {
namespace {

using testing::ReadFile;
using testing::TempDir;

// ---- Reading back -------------------------------------------------------------------------------

using Entry = testing::ArchiveEntry;
using testing::ParseRaw;
using testing::RawArchive;
using testing::RawHeader;

using testing::ExpectGnuTarListing;
using testing::ReadAllEntries;

// ---- Writing -----------------------------------------------------------------------------------

struct Piece {
  // The header passed to WriteHeader; writeArchive only succeeds when the lengths of Chunks add up
  // to its Size.
  TarWriter::Header Header;
  std::vector<std::string> Chunks;  // written one Write call each
};

// Fields other than name, size and mode keep TarWriter::Header's defaults, which the tests expect
// to read back as mtime 0 with empty owners.
TarWriter::Header hdr(std::string name, int64_t size, mode_t mode = 0644) {
  TarWriter::Header h;
  h.Name = std::move(name);
  h.Size = size;
  h.Mode = mode;
  return h;
}

// Writes pieces into path and closes; every call must succeed.
void writeArchive(const std::string& path, const std::vector<Piece>& pieces) {
  // O_TRUNC gives every run an empty file; the file outlives the writer, which only writes into
  // it.
  fs::File file;
  ASSERT_FALSE(fs::File::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0644, &file));
  {
    TarWriter w;
    ASSERT_FALSE(w.Open(&file));
    for (const Piece& p : pieces) {
      // A failed ASSERT leaves writeArchive early and skips Close; the calling test goes on and
      // then checks whatever the file holds.
      Error err = w.WriteHeader(p.Header);
      ASSERT_FALSE(err) << err.Message();
      for (const std::string& c : p.Chunks) {
        err = w.Write(c);
        ASSERT_FALSE(err) << err.Message();
      }
    }
    // Close adds the two zero blocks that end the archive; every size check below counts those
    // 1024 bytes.
    Error err = w.Close();
    EXPECT_FALSE(err) << err.Message();
  }
}

// The mtime is passed separately because the writer rounds nanoseconds to whole seconds:
// 1700000000 s plus 0.5 s reads back as 1700000001.
Entry expected(const TarWriter::Header& h, int64_t mtime, std::string data) {
  Entry e;
  e.Name = h.Name;
  e.IsDir = h.IsDir;
  e.Mode = h.Mode;
  e.Size = h.Size;
  e.Mtime = mtime;
  e.Uid = h.Uid;
  e.Gid = h.Gid;
  e.Uname = h.Uname;
  e.Gname = h.Gname;
  e.Data = std::move(data);
  return e;
}

// Each field gets its own check so a failure names it; Data goes through EXPECT_TRUE so that up to
// hundreds of KiB of bytes are not printed.
void expectSameEntries(const std::vector<Entry>& got, const std::vector<Entry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].Name);
    EXPECT_EQ(got[i].Name, want[i].Name);
    EXPECT_EQ(got[i].IsDir, want[i].IsDir);
    EXPECT_EQ(got[i].Mode, want[i].Mode);
    EXPECT_EQ(got[i].Size, want[i].Size);
    EXPECT_EQ(got[i].Mtime, want[i].Mtime);
    EXPECT_EQ(got[i].Uid, want[i].Uid);
    EXPECT_EQ(got[i].Gid, want[i].Gid);
    EXPECT_EQ(got[i].Uname, want[i].Uname);
    EXPECT_EQ(got[i].Gname, want[i].Gname);
    EXPECT_TRUE(got[i].Data == want[i].Data) << "data differs";
  }
}

// ---- Single entries: fields, their encoding, and where pax is needed --------------------------

struct HeaderCase {
  const char* Label;
  TarWriter::Header Header;
  // The whole seconds a reader should report after rounding, not the header's own value.
  int64_t WantMtime;
  std::vector<std::string> PaxKeys;  // the records of the entry's pax header; none: plain ustar
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.Label; }

// Unlike hdr, sets every field the writer encodes, so each case states the whole header.
TarWriter::Header full(std::string name, bool dir, mode_t mode, int64_t size, time_t sec, long nsec,
                       int64_t uid, int64_t gid, std::string uname, std::string gname) {
  TarWriter::Header h;
  h.Name = std::move(name);
  h.IsDir = dir;
  h.Mode = mode;
  h.Size = size;
  h.Mtime = {sec, nsec};
  h.Uid = uid;
  h.Gid = gid;
  h.Uname = std::move(uname);
  h.Gname = std::move(gname);
  return h;
}

// 120 bytes: short enough for the 155-byte ustar prefix field.
const std::string kDir120(120, 'd');
// Split at its only "/", the 120-byte prefix and the 90-byte last part each fit their ustar
// fields, so no pax record is needed.
const std::string kLongSplittable = kDir120 + "/" + std::string(90, 'f');  // 211 bytes
// 105 bytes whose last part alone is 101 bytes, one more than the 100-byte name field holds, so no
// split fits and the name goes to a pax "path" record.
const std::string kLongComponent = "top/" + std::string(101, 'f');

class TarWriterHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(TarWriterHeader, ReadsBackWithEveryField) {
  const HeaderCase& c = GetParam();
  TempDir tmp;
  const std::string path = tmp.Join("one.tar");
  // A directory gets no data; letters cycling through the alphabet make a shifted or lost byte
  // show.
  std::string data(static_cast<size_t>(c.Header.IsDir ? 0 : c.Header.Size), 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  writeArchive(path, {{c.Header, {data}}});

  Entry want = expected(c.Header, c.WantMtime, data);
  expectSameEntries(ReadAllEntries(path), {want});
  ExpectGnuTarListing(path, {want});

  const std::string bytes = ReadFile(path);
  RawArchive raw = ParseRaw(bytes);
  EXPECT_EQ(raw.Problem, "");
  EXPECT_TRUE(raw.Terminated);
  // One header block, the data rounded up to 512, 1024 for the end, and 1024 more with pax (a pax
  // header plus one block of records): 13 bytes give 512+512+1024 = 2048.
  EXPECT_EQ(bytes.size(),
            512 + (data.size() + 511) / 512 * 512 + 1024 + (c.PaxKeys.empty() ? 0 : 1024));
  ASSERT_EQ(raw.Headers.size(), 1u);
  const RawHeader& h = raw.Headers[0];
  // The literal is split so that "\0" is not read together with the following "00" as one octal
  // escape.
  EXPECT_EQ(h.Magic, std::string("ustar\0"
                                 "00",
                                 8));
  // Type flag '5' is a directory, '0' a regular file; "dir_named_without_slash" checks that IsDir
  // decides this, not the trailing "/".
  EXPECT_EQ(h.Type, c.Header.IsDir ? '5' : '0');
  std::vector<std::string> keys;
  // The expected keys are written in alphabetical order, which is the order h.Pax yields them.
  for (const auto& [k, v] : h.Pax) keys.push_back(k);
  EXPECT_EQ(keys, c.PaxKeys);
  EXPECT_EQ(h.Pax.count("atime") + h.Pax.count("ctime"), 0u);
  // Without pax the ustar fields alone carry the name, split at a "/" when it is long.
  if (c.PaxKeys.empty()) {
    // ParseRaw rejoins a split prefix and name, so a 211-byte name must come back whole.
    EXPECT_EQ(h.Name, c.Header.Name);
  }
}

// Limits in these cases: 262143 is 0777777 and 2097151 is 07777777, the most seven octal digits
// hold, so 2097152 needs a pax record; 8589934591 is 077777777777, the most eleven digits hold, so
// rounding it up to 8589934592 moves mtime into pax. A time before 1970 has no octal form: -2 s
// plus 0.5 s reads back as -1. A 32-byte owner name fills its field; 33 bytes or non-ASCII bytes
// go to pax.
INSTANTIATE_TEST_SUITE_P(
    Cases, TarWriterHeader,
    ::testing::Values(
        HeaderCase{
            "plain_file",
            full("hello.txt", false, 0640, 13, 1700000000, 200000000, 1000, 100, "alice", "staff"),
            1700000000,
            {}},
        HeaderCase{"directory",
                   full("dir/sub/", true, 0755, 0, 1600000000, 0, 0, 0, "root", "root"),
                   1600000000,
                   {}},
        HeaderCase{"special_bits", full("bits", false, 07755, 1, 5, 0, 1, 2, "", ""), 5, {}},
        HeaderCase{"zero_mode_dir", full("resources/", true, 0, 0, 0, 0, 0, 0, "", ""), 0, {}},
        HeaderCase{
            "dir_named_without_slash", full("resources", true, 0, 0, 0, 0, 0, 0, "", ""), 0, {}},
        HeaderCase{"half_second_rounds_up",
                   full("half", false, 0644, 2, 1700000000, 500000000, 0, 0, "", ""),
                   1700000001,
                   {}},
        HeaderCase{"just_below_half_rounds_down",
                   full("below", false, 0644, 2, 1700000000, 499999999, 0, 0, "", ""),
                   1700000000,
                   {}},
        HeaderCase{
            "before_1970", full("old", false, 0644, 2, -2, 500000000, 0, 0, "", ""), -1, {"mtime"}},
        HeaderCase{"long_name_split_at_slash",
                   full(kLongSplittable, false, 0644, 600, 7, 0, 0, 0, "", ""),
                   7,
                   {}},
        HeaderCase{"long_name_without_split",
                   full(kLongComponent, false, 0644, 3, 7, 0, 0, 0, "", ""),
                   7,
                   {"path"}},
        HeaderCase{"name_of_100_bytes",
                   full(std::string(100, 'n'), false, 0644, 3, 7, 0, 0, 0, "", ""),
                   7,
                   {}},
        HeaderCase{"non_ascii_name",
                   full("caf\xc3\xa9/na\xc3\xafve.txt", false, 0644, 4, 7, 0, 0, 0, "", ""),
                   7,
                   {"path"}},
        HeaderCase{"six_digit_ids", full("u", false, 0644, 1, 7, 0, 262143, 262143, "", ""), 7, {}},
        // Values that fill their ustar field to the last digit or byte stay in ustar.
        HeaderCase{
            "seven_digit_ids", full("u", false, 0644, 1, 7, 0, 262144, 2097151, "", ""), 7, {}},
        HeaderCase{
            "owner_names_of_32_bytes",
            full("o", false, 0644, 1, 7, 0, 5, 5, std::string(32, 'u'), std::string(32, 'g')),
            7,
            {}},
        HeaderCase{"time_after_2038",
                   full("t", false, 0644, 1, 2200000000, 0, 0, 0, "", ""),
                   2200000000,
                   {}},
        HeaderCase{"last_time_ustar_holds",
                   full("t", false, 0644, 1, 8589934591, 499999999, 0, 0, "", ""),
                   8589934591,
                   {}},
        HeaderCase{"time_rounded_to_2242_03_16",
                   full("t", false, 0644, 1, 8589934591, 500000000, 0, 0, "", ""),
                   8589934592,
                   {"mtime"}},
        // A pax header that is needed carries only the fields that do not fit.
        HeaderCase{"pax_only_for_what_does_not_fit",
                   full("caf\xc3\xa9", false, 0644, 1, 2200000000, 0, 300000, 2097152,
                        std::string(32, 'u'), "g"),
                   2200000000,
                   {"gid", "path"}},
        HeaderCase{"big_uid_and_gid",
                   full("u", false, 0644, 1, 7, 0, 2097152, 3000000, "", ""),
                   7,
                   {"gid", "uid"}},
        HeaderCase{"long_owner_name",
                   full("o", false, 0644, 1, 7, 0, 5, 5, std::string(33, 'u'), "g"),
                   7,
                   {"uname"}},
        HeaderCase{"non_ascii_owner_name",
                   full("o", false, 0644, 1, 7, 0, 5, 5, "J\xc3\xb6rg", "g"),
                   7,
                   {"uname"}},
        // Names are bytes: one that is not UTF-8 goes into pax as it is.
        HeaderCase{"name_not_utf8",
                   full("dir/\xff\xfe-latin1-\xe9.txt", false, 0644, 2, 7, 0, 0, 0, "", ""),
                   7,
                   {"path"}},
        HeaderCase{"owner_names_not_utf8",
                   full("o", false, 0644, 1, 7, 0, 5, 5, "J\xf6rg", "gr\xfcn"),
                   7,
                   {"gname", "uname"}},
        HeaderCase{"long_time_before_1970",
                   full("t", false, 0644, 1, -8589934593, 0, 0, 0, "", ""),
                   -8589934593,
                   {"mtime"}}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.Label); });

// pax has no record for the mode, so a mode beyond seven octal digits takes the GNU form: base-256
// numbers where octal does not reach, and a long-name entry for a name beyond 100 bytes.
TEST(TarWriter, ModeBeyondSevenOctalDigitsTakesTheGnuForm) {
  TempDir tmp;
  const std::string path = tmp.Join("gnu.tar");
  // 126 bytes, beyond the 100-byte name field, and since this header has no pax records it travels
  // as a GNU long-name entry.
  const std::string name = std::string(120, 'g') + "/caf\xc3\xa9";
  // The nine-digit mode, the negative mtime and the uid 3000000 each exceed what octal fields
  // hold; the 32-byte owner name still fits its field.
  TarWriter::Header h =
      full(name, false, 0100000755, 5, -5, 0, 3000000, 7, std::string(32, 'u'), "g");
  writeArchive(path, {{h, {"hello"}}});

  const std::string bytes = ReadFile(path);
  RawArchive raw = ParseRaw(bytes);
  EXPECT_EQ(raw.Problem, "");
  EXPECT_TRUE(raw.Terminated);
  ASSERT_EQ(raw.Headers.size(), 1u);
  // The GNU magic, "ustar" followed by two spaces and a NUL, in place of the POSIX "ustar\0" "00".
  EXPECT_EQ(raw.Headers[0].Magic, std::string("ustar  \0", 8));
  EXPECT_TRUE(raw.Headers[0].LongName);
  EXPECT_EQ(raw.Headers[0].Name, name);
  EXPECT_TRUE(raw.Headers[0].Pax.empty());
  // The raw header keeps the whole mode, while the readers below report only its permission bits.
  EXPECT_EQ(raw.Headers[0].Mode, 0100000755);

  // Readers keep the permission bits of such a mode.
  Entry want = expected(h, -5, "hello");
  // 0100000755 read back as 0755.
  want.Mode = 0755;
  expectSameEntries(ReadAllEntries(path), {want});
  ExpectGnuTarListing(path, {want});
}

// A "/" in front cannot be where the name is split (the prefix would be empty and lost), but a
// later one can. GNU tar complains about any leading "/", so only the blocks are read here.
TEST(TarWriter, SplitsALongNameAfterALeadingSlash) {
  // Split at the leading "/" the prefix would be empty; split at the second, the prefix is "/"
  // plus nine a's (10 bytes) and the name 90 b's.
  const std::string name = "/" + std::string(9, 'a') + "/" + std::string(90, 'b');  // 101 bytes
  std::string bytes;
  // EncodeHeader builds the header blocks in memory without a writer or file.
  ASSERT_FALSE(TarWriter::EncodeHeader(hdr(name, 0), &bytes));
  // Two zero blocks make the bytes a terminated archive for ParseRaw.
  bytes.append(1024, '\0');
  RawArchive raw = ParseRaw(bytes);
  EXPECT_EQ(raw.Problem, "");
  ASSERT_EQ(raw.Headers.size(), 1u);
  EXPECT_EQ(raw.Headers[0].Name, name);
  EXPECT_TRUE(raw.Headers[0].Pax.empty());
}

TEST(TarWriter, RefusesHeadersNoFormHolds) {
  TarWriter::Header nul = hdr(std::string("a\0b", 3), 0);
  TarWriter::Header negative = hdr("n", -1);
  // This mode needs the GNU form, which carries no pax records, so a 33-byte owner name has
  // nowhere to go.
  TarWriter::Header gnuOwner =
      full("o", false, 0100000644, 0, 0, 0, 0, 0, std::string(33, 'u'), "");
  // Each refused call must leave out as it was.
  std::string out = "kept";
  EXPECT_EQ(TarWriter::EncodeHeader(nul, &out).Message(),
            std::string("tar: cannot write a header for \"a\0b\": a name holds a NUL byte", 61));
  EXPECT_EQ(TarWriter::EncodeHeader(negative, &out).Message(),
            "tar: entry \"n\" has a negative size");
  EXPECT_EQ(TarWriter::EncodeHeader(gnuOwner, &out).Message(),
            "tar: cannot write a header for \"o\": an owner name of more than 32 bytes beside a "
            "mode that pax cannot hold");
  EXPECT_EQ(out, "kept");
}

// ---- Several entries: padding, pieces, the end of the archive ---------------------------------

TEST(TarWriter, PadsEveryEntryAndEndsAfterTwoZeroBlocks) {
  TempDir tmp;
  const std::string path = tmp.Join("many.tar");
  // Sizes around the block boundary, one large entry in a single piece, and
  // data split across calls at odd places.
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  // Sizes 0, 1, 511, 512 and 513 sit around the 512-byte block: 513 bytes take two data blocks,
  // 511 and 512 one each.
  std::vector<Piece> pieces = {
      {hdr("empty", 0), {}},
      {hdr("one", 1), {"1"}},
      {hdr("d/", 0, 0755), {}},
      {hdr("b511", 511), {std::string(200, 'a'), std::string(311, 'b')}},
      {hdr("b512", 512), {std::string(512, 'c')}},
      {hdr("b513", 513), {std::string(1, 'd'), "", std::string(512, 'e')}},
      {hdr("big", static_cast<int64_t>(big.size())), {big.substr(0, 5), big.substr(5)}},
      {hdr("last", 3), {"xyz"}},
  };
  // hdr has no IsDir parameter, so the directory flag is set here.
  pieces[2].Header.IsDir = true;
  writeArchive(path, pieces);

  std::vector<Entry> want;
  // Starts at the two end blocks; each entry then adds its header and its data rounded up to 512,
  // b513 adding 512 + 1024.
  size_t expectedSize = 1024;
  for (const Piece& p : pieces) {
    std::string data;
    for (const std::string& c : p.Chunks) data += c;
    want.push_back(expected(p.Header, 0, data));
    expectedSize += 512 + (data.size() + 511) / 512 * 512;
  }
  expectSameEntries(ReadAllEntries(path), want);
  ExpectGnuTarListing(path, want);
  const std::string bytes = ReadFile(path);
  EXPECT_EQ(bytes.size(), expectedSize);
  RawArchive raw = ParseRaw(bytes);
  EXPECT_EQ(raw.Problem, "");
  EXPECT_TRUE(raw.Terminated);
  ASSERT_EQ(raw.Headers.size(), pieces.size());
  for (const RawHeader& h : raw.Headers) {
    // Short names, small ids and zero times fit ustar, so no entry takes a pax record.
    EXPECT_EQ(h.Magic, std::string("ustar\0"
                                   "00",
                                   8))
        << h.Name;
    EXPECT_TRUE(h.Pax.empty()) << h.Name;
  }
}

TEST(TarWriter, EmptyArchiveIsTwoZeroBlocks) {
  TempDir tmp;
  const std::string path = tmp.Join("empty.tar");
  writeArchive(path, {});
  // With no entries, Close writes only the two end blocks.
  EXPECT_EQ(ReadFile(path), std::string(1024, '\0'));
}

// ---- Refusals: the failing call, the sticky error, and a close that adds nothing ---------------

struct Step {
  enum Kind { kHeader, kWrite, kClose } Kind;
  // "a:10" means an entry named "a" of 10 bytes.
  std::string Arg;  // the entry name for kHeader (size from the number after ':'), data for kWrite
  bool Fails;
};

struct RefusalCase {
  const char* Label;
  std::vector<Step> Steps;
  std::string ErrorPart;  // text the first error must hold
  // Bytes in the file after the sequence: the header, the data accepted before the failure, and no
  // padding or end blocks.
  size_t FileSize;        // what is in the file after the close: no padding, no zero blocks
  // Decides whether GNU tar must reject the file or list "a" from it.
  bool CutInData;         // the file ends inside an entry's data
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.Label; }

class TarWriterRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TarWriterRefusal, FailsAndCloseWritesNothingMore) {
  const RefusalCase& c = GetParam();
  TempDir tmp;
  const std::string path = tmp.Join("bad.tar");
  fs::File file;
  ASSERT_FALSE(fs::File::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0644, &file));
  Error first;
  {
    TarWriter w;
    ASSERT_FALSE(w.Open(&file));
    for (const Step& s : c.Steps) {
      Error err;
      if (s.Kind == Step::kHeader) {
        size_t colon = s.Arg.find(':');
        // Splits the argument at ':' into the entry name and its size.
        err = w.WriteHeader(hdr(s.Arg.substr(0, colon), std::stoll(s.Arg.substr(colon + 1))));
      } else if (s.Kind == Step::kWrite) {
        err = w.Write(s.Arg);
      } else {
        err = w.Close();
      }
      EXPECT_EQ(static_cast<bool>(err), s.Fails) << s.Arg << ": " << err.Message();
      // Only the first failure is kept; the later calls are checked against it.
      if (err && !first) first = err;
      // Once failed, every call repeats the first error.
      if (first) {
        EXPECT_EQ(err.Message(), first.Message());
      }
    }
    ASSERT_TRUE(first);
    EXPECT_NE(first.Message().find(c.ErrorPart), std::string::npos) << first.Message();
    // Neither a new header nor Close gets past the stored error.
    EXPECT_EQ(w.WriteHeader(hdr("after", 0)).Message(), first.Message());
    EXPECT_EQ(w.Close().Message(), first.Message());
  }
  const std::string bytes = ReadFile(path);
  // A failing call writes none of its bytes: with "a" of 3 bytes, "ab" is kept and "cd" is refused
  // whole, leaving 512 + 2.
  EXPECT_EQ(bytes.size(), c.FileSize);
  // The entries written before the failure are there, without an end.
  RawArchive raw = ParseRaw(bytes);
  // No end blocks were written, so the parser finds no terminator, yet the headers before the
  // failure are readable.
  EXPECT_FALSE(raw.Terminated);
  ASSERT_FALSE(raw.Headers.empty());
  EXPECT_EQ(raw.Headers[0].Name, "a");
  // GNU tar is run on the result to see how a real reader takes the unfinished archive.
  testing::RunResult r = testing::Run("/bin/tar", {"-tf", path});
  if (c.CutInData) {
    EXPECT_NE(r.ExitCode, 0) << "GNU tar accepted a cut-off archive:\n" << r.Out;
  } else {
    // A file holding only the header of an empty "a" is still listed by GNU tar, despite the
    // missing end blocks.
    EXPECT_EQ(r.Out, "a\n") << r.Err;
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
      return std::string(info.param.Label);
    });

TEST(TarWriter, CloseIsIdempotentAndEndsTheArchive) {
  TempDir tmp;
  const std::string path = tmp.Join("c.tar");
  fs::File file;
  ASSERT_FALSE(fs::File::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0644, &file));
  TarWriter w;
  ASSERT_FALSE(w.Open(&file));
  ASSERT_FALSE(w.WriteHeader(hdr("f", 2)));
  ASSERT_FALSE(w.Write("hi"));
  // The second Close returns no error and writes nothing.
  EXPECT_FALSE(w.Close());
  EXPECT_FALSE(w.Close());
  // After Close, both a new header and an empty write are refused.
  EXPECT_TRUE(w.WriteHeader(hdr("g", 0)));
  EXPECT_TRUE(w.Write(""));
  // One header, "hi" padded to one block, and the end blocks, written once.
  EXPECT_EQ(ReadFile(path).size(), 512u + 512u + 1024u);
  // A writer opens a file once, even after it has closed.
  EXPECT_EQ(w.Open(&file).Message(), "tar: archive already opened");
}

// ---- A failing file: each call reports its own write's failure --------------------------------

// Lets writes to regular files fail with EFBIG beyond limit bytes, as on a full disk, instead of
// ending the process with SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    // Ignoring SIGXFSZ turns a write past the limit into an EFBIG error.
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lower = old_;
    // Only the soft limit is lowered; the hard limit stays as it was.
    lower.rlim_cur = limit;
    ok_ = setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~FileSizeLimit() {
    // Restored in reverse order: the limit first, then the handler.
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Ok() const { return ok_; }

 private:
  struct rlimit old_ = {};
  sighandler_t oldHandler_ = SIG_DFL;
  bool ok_ = false;
};

struct FailingFileCase {
  const char* Label;
  std::string Device;  // a device to write to instead of a file in the test directory
  int Flags;           // the archive file's open flags
  rlim_t Limit;        // file size limit; RLIM_INFINITY: none
  // The calls before this index must succeed and every call from it on must return Error.
  int FailsAt;         // 0: the header of a 3-byte entry, 1: its data, 2: the close
  std::string Error;   // {P} stands for the file's path
  // A short write can leave part of a block: a 100-byte limit cuts the first header at 100 bytes.
  size_t FileSize;     // what the file holds afterwards (not checked for a device)
};

void PrintTo(const FailingFileCase& c, std::ostream* os) { *os << c.Label; }

class TarWriterFailingFile : public ::testing::TestWithParam<FailingFileCase> {};

TEST_P(TarWriterFailingFile, TheCallThatWritesReturnsTheError) {
  const FailingFileCase& c = GetParam();
  TempDir tmp;
  const std::string path = c.Device.empty() ? tmp.Join("a.tar") : c.Device;
  // Flags carry no O_CREAT, so the file is made here first; a read-only open needs it to exist.
  if (c.Device.empty()) testing::WriteFile(path, "");
  fs::File file;
  ASSERT_FALSE(fs::File::Open(path, c.Flags, 0644, &file));
  std::string want = c.Error;
  // Puts the actual path into the expected message in place of "{P}".
  want.replace(want.find("{P}"), 3, path);

  std::vector<Error> results;
  {
    // The limit applies while the writer runs; the file was opened before.
    FileSizeLimit limit(c.Limit);
    ASSERT_TRUE(limit.Ok());
    TarWriter w;
    ASSERT_FALSE(w.Open(&file));
    results.push_back(w.WriteHeader(hdr("f", 3)));
    results.push_back(w.Write("abc"));
    results.push_back(w.Close());
    // Nothing more is written, and every later call repeats the first error.
    results.push_back(w.Close());
  }
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    // Example: with a 1536-byte limit the header and the padded data (1024 bytes) fit, and the end
    // blocks are cut at 1536, so only the two Close calls fail.
    if (static_cast<int>(i) < c.FailsAt) {
      EXPECT_FALSE(results[i]) << results[i].Message();
    } else {
      EXPECT_EQ(results[i].Message(), want);
    }
  }
  if (c.Device.empty()) {
    EXPECT_EQ(ReadFile(path).size(), c.FileSize);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TarWriterFailingFile,
    ::testing::Values(FailingFileCase{"header_to_a_read_only_file", "", O_RDONLY, RLIM_INFINITY, 0,
                                      "write {P}: bad file descriptor", 0},
                      FailingFileCase{"header_to_a_full_device", "/dev/full", O_WRONLY,
                                      RLIM_INFINITY, 0, "write {P}: no space left on device", 0},
                      FailingFileCase{"header_beyond_the_size_limit", "", O_RDWR, 100, 0,
                                      "write {P}: file too large", 100},
                      FailingFileCase{"data_beyond_the_size_limit", "", O_RDWR, 512, 1,
                                      "write {P}: file too large", 512},
                      FailingFileCase{"end_blocks_beyond_the_size_limit", "", O_RDWR, 1536, 2,
                                      "write {P}: file too large", 1536}),
    [](const ::testing::TestParamInfo<FailingFileCase>& info) {
      return std::string(info.param.Label);
    });

// ---- Batches: the same bytes, gathered, and no failure lost ------------------------------------

// Many small entries around a record's worth, pieces at odd places and one piece larger than a
// record, to both a batch and a writer without one: the files must not differ in a byte.
TEST(TarWriter, BatchWritesTheSameBytes) {
  TempDir tmp;
  std::vector<Piece> pieces;
  for (int i = 0; i < 300; ++i) {
    // i * 37 % 700 spreads the sizes over 0 to 699, some below a block and some over it.
    const size_t size = static_cast<size_t>(i * 37 % 700);
    // Two pieces split at a third of the size, so Write calls end inside blocks.
    pieces.push_back({hdr("small/" + std::to_string(i), static_cast<int64_t>(size)),
                      {std::string(size / 3, 'a' + i % 26), std::string(size - size / 3, 'z')}});
  }
  std::string big(200 * 1024 + 3, 'B');
  // One piece of more than 200 KiB in the middle of the batch.
  pieces.insert(pieces.begin() + 150,
                {hdr("big", static_cast<int64_t>(big.size())), {big.substr(0, 9), big.substr(9)}});
  // The reference archive, written without a batch.
  writeArchive(tmp.Join("plain.tar"), pieces);

  const std::string path = tmp.Join("batched.tar");
  fs::File file;
  ASSERT_FALSE(fs::File::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0644, &file));
  TarWriter w;
  ASSERT_FALSE(w.Open(&file));
  w.BeginBatch();
  for (const Piece& p : pieces) {
    ASSERT_FALSE(w.WriteHeader(p.Header));
    for (const std::string& c : p.Chunks) ASSERT_FALSE(w.Write(c));
  }
  // The file's size before EndBatch, to show that the batch held some bytes back.
  const size_t gathered = ReadFile(path).size();
  ASSERT_FALSE(w.EndBatch());
  const size_t ended = ReadFile(path).size();
  ASSERT_FALSE(w.Close());
  const std::string plain = ReadFile(tmp.Join("plain.tar"));
  EXPECT_LT(gathered, ended) << "nothing was held back";
  // Batching may change when bytes reach the file, but not which bytes they are.
  EXPECT_TRUE(ReadFile(path) == plain) << "the batch wrote other bytes";
}

struct BatchFailureCase {
  const char* Label;
  std::string Device;         // written instead of a file in the test directory
  rlim_t Limit;               // the file size limit; RLIM_INFINITY: none
  std::vector<size_t> Sizes;  // one entry each, its data in one piece
  // False: all of the batch fits in what is gathered, so EndBatch is the first to meet the
  // failure.
  bool FailsInside;           // a call inside the batch meets the failure, not EndBatch
  std::string Error;          // {P} stands for the file's path
};

void PrintTo(const BatchFailureCase& c, std::ostream* os) { *os << c.Label; }

class TarWriterBatchFailure : public ::testing::TestWithParam<BatchFailureCase> {};

// Every failure to write a batch's bytes reaches a call inside the batch or EndBatch; from there
// on every call repeats it, and the close adds nothing.
TEST_P(TarWriterBatchFailure, IsReturnedByTheBatch) {
  const BatchFailureCase& c = GetParam();
  TempDir tmp;
  const std::string path = c.Device.empty() ? tmp.Join("a.tar") : c.Device;
  fs::File file;
  // No O_TRUNC: the scratch file is new and /dev/full cannot be truncated.
  ASSERT_FALSE(fs::File::Open(path, O_WRONLY | O_CREAT, 0644, &file));
  std::string want = c.Error;
  want.replace(want.find("{P}"), 3, path);

  std::vector<Error> inside;
  Error ended, closed, closedAgain;
  {
    FileSizeLimit limit(c.Limit);
    ASSERT_TRUE(limit.Ok());
    TarWriter w;
    ASSERT_FALSE(w.Open(&file));
    w.BeginBatch();
    for (size_t i = 0; i < c.Sizes.size(); ++i) {
      inside.push_back(
          w.WriteHeader(hdr("f" + std::to_string(i), static_cast<int64_t>(c.Sizes[i]))));
      inside.push_back(w.Write(std::string(c.Sizes[i], 'd')));
    }
    ended = w.EndBatch();
    closed = w.Close();
    closedAgain = w.Close();
  }
  // Index of the first failing call inside the batch, or the number of calls if none failed.
  size_t first = 0;
  while (first < inside.size() && !inside[first]) ++first;
  if (c.FailsInside) {
    ASSERT_LT(first, inside.size()) << "no call inside the batch failed";
  } else {
    EXPECT_EQ(first, inside.size()) << inside[first].Message();
  }
  // From the first failure on, every call inside the batch returns that same error.
  for (size_t i = first; i < inside.size(); ++i) EXPECT_EQ(inside[i].Message(), want) << i;
  EXPECT_EQ(ended.Message(), want);
  EXPECT_EQ(closed.Message(), want);
  EXPECT_EQ(closedAgain.Message(), want);
  if (c.Device.empty()) {
    // Everything up to the limit was written, so the file stops exactly at it.
    EXPECT_EQ(ReadFile(path).size(), c.Limit);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TarWriterBatchFailure,
                         ::testing::Values(BatchFailureCase{"gathered_bytes_to_a_full_device",
                                                            "/dev/full",
                                                            RLIM_INFINITY,
                                                            {3, 0},
                                                            false,
                                                            "write {P}: no space left on device"},
                                           BatchFailureCase{"gathered_bytes_past_the_limit",
                                                            "",
                                                            1000,
                                                            {3, 700},
                                                            false,
                                                            "write {P}: file too large"},
                                           BatchFailureCase{"a_record_past_the_limit", "", 1000,
                                                            std::vector<size_t>(400, 300), true,
                                                            "write {P}: file too large"},
                                           BatchFailureCase{"a_large_piece_past_the_limit",
                                                            "",
                                                            50000,
                                                            {1, 300000},
                                                            true,
                                                            "write {P}: file too large"}),
                         [](const ::testing::TestParamInfo<BatchFailureCase>& info) {
                           return std::string(info.param.Label);
                         });

TEST(TarWriter, UnopenedWriterRefusesWork) {
  TarWriter w;
  // Without Open there is no file, so WriteHeader and Write fail.
  EXPECT_TRUE(w.WriteHeader(hdr("f", 0)));
  EXPECT_TRUE(w.Write("x"));
  // Close of an unopened writer has nothing to finish and returns no error.
  EXPECT_FALSE(w.Close());
}

}  // namespace
}  // namespace zafto
