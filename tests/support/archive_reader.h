#pragma once

// Reading a tar archive back for the archive tests: the entries as libarchive sees them, GNU
// tar's verbose listing, and a walk over the raw 512-byte blocks.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace zafto::testing {

// One entry as a reader reports it, or as a test expects it.
struct ArchiveEntry {
  std::string Name;
  bool IsDir = false;
  unsigned Mode = 0;  // permission bits and set-user-ID, set-group-ID, sticky
  int64_t Size = 0;
  int64_t Mtime = 0;
  int64_t Uid = 0;
  int64_t Gid = 0;
  std::string Uname;
  std::string Gname;
  std::string Data;

  bool operator==(const ArchiveEntry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ArchiveEntry& e);

struct ArchiveReadback {
  std::vector<ArchiveEntry> Entries;  // up to and including the one where reading failed
  bool Opened = false;                // libarchive accepted the file as a tar archive
  bool ReadToEnd = false;             // and met its end without a warning or an error
  std::string Error;                  // libarchive's message where it stopped short
};

// Reads the archive with libarchive in a UTF-8 locale, so that UTF-8 names in pax records come
// out as they were written. Every entry must be a regular file or a directory with a whole-second
// modification time and neither an access nor a change time; a breach fails the calling test.
ArchiveReadback ReadArchiveEntries(const std::string& path);

// ReadArchiveEntries' entries of an archive libarchive must read to its end; fails the calling
// test where it cannot.
std::vector<ArchiveEntry> ReadAllEntries(const std::string& path);

// "drwxr-xr-x"-style mode text, with s/S and t/T for the special bits.
std::string ModeString(bool isDir, unsigned mode);

// The line GNU tar's listing (--full-time, UTC) must show for e: ids in place of names when
// numeric or when the archive holds no name.
std::string GnuTarLine(const ArchiveEntry& e, bool numeric);

// GNU tar's verbose listing of path, one line per entry, the blanks between the first six fields
// squeezed to one and the name kept whole. A failing or complaining tar fails the calling test.
std::vector<std::string> GnuTarListing(const std::string& path, bool numeric);

// GNU tar must list want, with owner names and with numeric ids; fails the calling test if not.
void ExpectGnuTarListing(const std::string& path, const std::vector<ArchiveEntry>& want);

// ---- The raw blocks ----------------------------------------------------------------------------

struct RawHeader {
  char Type = 0;
  std::string Name;                        // prefix "/" name, as ustar stores it
  std::string Magic;                       // the 8 bytes at offset 257
  std::map<std::string, std::string> Pax;  // records of the pax headers right before this one
  int PaxHeaders = 0;                      // how many pax headers stand right before this one
  bool LongName = false;                   // a GNU long-name entry gave the name
  int64_t Mode = 0;                        // the mode field, octal or (GNU form) base-256
  size_t Offset = 0;                       // where the header block starts
};

struct RawArchive {
  std::vector<RawHeader> Headers;  // every header but the pax ones, in order
  bool Terminated = false;         // two zero blocks, then the end of the file
  std::string Problem;             // the first fault in the layout; empty: none
};

// Walks the header blocks of a tar archive held in bytes, checking each header's checksum and
// that each numeric field holds a valid number.
RawArchive ParseRaw(const std::string& bytes);

// ---- All three together ------------------------------------------------------------------------

struct ArchiveReading {
  std::vector<ArchiveEntry> Entries;  // as libarchive reads them
  std::vector<RawHeader> Headers;     // as the block walk finds them
};

// Reads a finished archive three ways that must agree: libarchive reads it to its end, GNU tar
// lists the same entries, and the blocks are ustar headers of regular files and directories with
// valid checksums, at most one pax header before any of them, and two zero blocks that end the
// file. A breach fails the calling test.
ArchiveReading ReadArchiveThreeWays(const std::string& path);

// The owner and group names of ids on this system; empty where there is none.
std::string UserName(uid_t id);
std::string GroupName(gid_t id);

}  // namespace zafto::testing
