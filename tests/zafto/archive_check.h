#pragma once

// Reads an application archive back three ways (libarchive, GNU tar, and block by block) so a
// build test can check every entry and the byte layout. Failures are reported with ADD_FAILURE.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace zafto::testing {

struct TarEntry {
  std::string name;
  bool dir = false;
  unsigned mode = 0;  // permission bits with set-user-ID, set-group-ID and sticky
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  std::string data;

  bool operator==(const TarEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TarEntry& e) {
  return os << "{" << e.name << (e.dir ? " dir" : " file") << " mode=0" << std::oct << e.mode
            << std::dec << " size=" << e.size << " mtime=" << e.mtime << " ids=" << e.uid << "/"
            << e.gid << " names=" << e.uname << "/" << e.gname << " data=\"" << e.data << "\"}";
}

// The entries as libarchive reads them. Access and change times must be absent.
inline std::vector<TarEntry> ReadWithLibarchive(const std::string& path) {
  std::vector<TarEntry> entries;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
    ADD_FAILURE() << "libarchive cannot open " << path << ": " << archive_error_string(a);
    archive_read_free(a);
    return entries;
  }
  struct archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    TarEntry t;
    t.name = archive_entry_pathname(e);
    t.dir = archive_entry_filetype(e) == AE_IFDIR;
    EXPECT_TRUE(t.dir || archive_entry_filetype(e) == AE_IFREG) << t.name;
    t.mode = archive_entry_perm(e) & 07777;
    t.size = archive_entry_size(e);
    t.mtime = archive_entry_mtime(e);
    EXPECT_EQ(archive_entry_mtime_nsec(e), 0) << t.name;
    EXPECT_FALSE(archive_entry_atime_is_set(e)) << t.name;
    EXPECT_FALSE(archive_entry_ctime_is_set(e)) << t.name;
    t.uid = archive_entry_uid(e);
    t.gid = archive_entry_gid(e);
    t.uname = archive_entry_uname(e) ? archive_entry_uname(e) : "";
    t.gname = archive_entry_gname(e) ? archive_entry_gname(e) : "";
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) t.data.append(buf, n);
    EXPECT_GE(n, 0) << archive_error_string(a);
    entries.push_back(t);
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return entries;
}

inline std::string ModeString(const TarEntry& e) {
  std::string s = e.dir ? "d" : "-";
  const char* rwx = "rwx";
  for (int i = 8; i >= 0; --i) s += (e.mode & (1u << i)) ? rwx[(8 - i) % 3] : '-';
  auto special = [&](size_t pos, unsigned bit, char set) {
    if (e.mode & bit) s[pos] = s[pos] == 'x' ? set : static_cast<char>(set - 'a' + 'A');
  };
  special(3, 04000, 's');
  special(6, 02000, 's');
  special(9, 01000, 't');
  return s;
}

// GNU tar must list the same entries with the same modes, ids, sizes, times and names.
inline void CheckWithGnuTar(const std::string& path, const std::vector<TarEntry>& entries) {
  RunResult r = Run("/usr/bin/tar", {"--numeric-owner", "--utc", "-tvf", path},
                    {.env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::istringstream lines(r.out);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, entries.size()) << "extra line from tar: " << line;
    const TarEntry& e = entries[i++];
    std::istringstream fields(line);
    std::string mode, ids, size, date, time, name;
    fields >> mode >> ids >> size >> date >> time;
    std::getline(fields >> std::ws, name);
    char when[32];
    time_t t = e.mtime;
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    EXPECT_EQ(mode, ModeString(e)) << line;
    EXPECT_EQ(ids, std::to_string(e.uid) + "/" + std::to_string(e.gid)) << line;
    EXPECT_EQ(size, std::to_string(e.size)) << line;
    EXPECT_EQ(date + " " + time, when) << line;
    EXPECT_EQ(name, e.name) << line;
  }
  EXPECT_EQ(i, entries.size()) << r.out;
}

inline uint64_t Octal(const std::string& block, size_t off, size_t len) {
  uint64_t v = 0;
  for (size_t i = off; i < off + len && block[i] >= '0' && block[i] <= '7'; ++i) {
    v = v * 8 + (block[i] - '0');
  }
  return v;
}

// Walks the blocks: every header is ustar with a valid checksum, and the file ends exactly after
// the two zero blocks. Returns the names of the entries that a pax extended header precedes.
inline std::set<std::string> CheckLayout(const std::string& path) {
  std::set<std::string> paxed;
  std::string bytes = ReadFile(path);
  EXPECT_EQ(bytes.size() % 512, 0u) << "archive size " << bytes.size();
  size_t off = 0;
  bool pending_pax = false;
  std::string pax_path;
  while (off + 512 <= bytes.size()) {
    std::string block = bytes.substr(off, 512);
    if (block == std::string(512, '\0')) break;
    EXPECT_EQ(block.substr(257, 6), std::string("ustar\0", 6)) << "header at " << off;
    EXPECT_EQ(block.substr(263, 2), "00") << "header at " << off;
    uint64_t sum = 0;
    for (size_t i = 0; i < 512; ++i) {
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    }
    EXPECT_EQ(Octal(block, 148, 8), sum) << "checksum of the header at " << off;
    char type = block[156];
    uint64_t size = Octal(block, 124, 12);
    std::string name = block.substr(0, block.find('\0') < 100 ? block.find('\0') : 100);
    std::string prefix = block.substr(345, 155);
    prefix.resize(prefix.find('\0') == std::string::npos ? 155 : prefix.find('\0'));
    if (!prefix.empty()) name = prefix + "/" + name;
    if (type == 'x') {
      EXPECT_FALSE(pending_pax) << "two pax headers in a row at " << off;
      pending_pax = true;
      // Records "LEN key=value\n"; a path record replaces the ustar name.
      std::string records = bytes.substr(off + 512, size);
      pax_path.clear();
      for (size_t at = 0; at < records.size();) {
        size_t len = std::stoul(records.substr(at));
        if (len == 0) break;
        std::string record = records.substr(at, len);
        size_t key = record.find(' ') + 1;
        if (record.compare(key, 5, "path=") == 0) {
          pax_path = record.substr(key + 5, record.size() - key - 6);
        }
        at += len;
      }
    } else {
      EXPECT_TRUE(type == '0' || type == '5') << "type " << type << " at " << off;
      if (pending_pax) paxed.insert(pax_path.empty() ? name : pax_path);
      pending_pax = false;
    }
    off += 512 + (size + 511) / 512 * 512;
  }
  EXPECT_EQ(bytes.size(), off + 1024) << "the archive must end right after two zero blocks";
  if (bytes.size() >= off + 1024) {
    EXPECT_EQ(bytes.substr(off, 1024), std::string(1024, '\0'));
  }
  return paxed;
}

// All three readings; returns libarchive's entries.
inline std::vector<TarEntry> ReadArchive(const std::string& path, std::set<std::string>* paxed) {
  std::vector<TarEntry> entries = ReadWithLibarchive(path);
  CheckWithGnuTar(path, entries);
  std::set<std::string> p = CheckLayout(path);
  if (paxed != nullptr) *paxed = p;
  return entries;
}

}  // namespace zafto::testing
