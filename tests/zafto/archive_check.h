#pragma once

// Reads an application archive back three ways (libarchive, GNU tar, and block by block) so a
// build test can check every entry and the byte layout. Failures are reported with ADD_FAILURE.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "testsupport.h"

namespace zafto::testing {

using TarEntry = ArchiveEntry;

// Walks the blocks: every header is ustar with a valid checksum, and the file ends exactly after
// the two zero blocks. Returns the names of the entries that a pax extended header precedes.
inline std::set<std::string> CheckLayout(const std::string& path) {
  std::set<std::string> paxed;
  std::string bytes = ReadFile(path);
  EXPECT_EQ(bytes.size() % 512, 0u) << "archive size " << bytes.size();
  RawArchive raw = ParseRaw(bytes);
  EXPECT_EQ(raw.problem, "");
  EXPECT_TRUE(raw.terminated) << "the archive must end right after two zero blocks";
  for (const RawHeader& h : raw.headers) {
    EXPECT_EQ(h.magic, std::string("ustar\0"
                                   "00",
                                   8))
        << "header at " << h.offset;
    EXPECT_TRUE(h.type == '0' || h.type == '5') << "type " << h.type << " at " << h.offset;
    EXPECT_LE(h.pax_headers, 1) << "two pax headers in a row before " << h.offset;
    if (h.pax_headers > 0) paxed.insert(h.pax.count("path") ? h.pax.at("path") : h.name);
  }
  return paxed;
}

// All three readings; returns libarchive's entries.
inline std::vector<TarEntry> ReadArchive(const std::string& path, std::set<std::string>* paxed) {
  std::vector<TarEntry> entries = ReadAllEntries(path);
  ExpectGnuTarListing(path, entries);
  std::set<std::string> p = CheckLayout(path);
  if (paxed != nullptr) *paxed = p;
  return entries;
}

}  // namespace zafto::testing
