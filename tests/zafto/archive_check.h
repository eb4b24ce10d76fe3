#pragma once

// Reads an application archive back three ways (libarchive, GNU tar, and block by block) so a
// build test can check every entry and which of them carry a pax header. Failures are reported
// with ADD_FAILURE.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "testsupport.h"

namespace zafto::testing {

using TarEntry = ArchiveEntry;

// All three readings (ReadArchiveThreeWays); returns libarchive's entries and, where paxed is
// given, the names of the entries that a pax extended header precedes.
inline std::vector<TarEntry> ReadArchive(const std::string& path, std::set<std::string>* paxed) {
  ArchiveReading reading = ReadArchiveThreeWays(path);
  if (paxed != nullptr) {
    paxed->clear();
    for (const RawHeader& h : reading.Headers) {
      if (h.PaxHeaders > 0) paxed->insert(h.Pax.count("path") ? h.Pax.at("path") : h.Name);
    }
  }
  return reading.Entries;
}

}  // namespace zafto::testing
