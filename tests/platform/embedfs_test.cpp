/*
 * Tests a read-only in-memory file tree built from a static entry table. It checks that listing a
 * directory returns its direct children in byte order with their directory flags, that whole files
 * come back as views of the table's own bytes, and that a reader streams a file in small chunks.
 * It also checks the exact error messages for missing paths, entries of the wrong kind and paths
 * not written exactly as a table key. A returned error is false on success, so each call is
 * asserted false before its output is used.
 */
#include "platform/embedfs.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace zafto {
namespace {

// sizeof kHello - 1 drops the literal's trailing null, so b.txt is 11 bytes. The other files are
// prefixes of the same buffer; for example, x is its first 5 bytes, "hello".
const unsigned char kHello[] = "hello\nworld";

// A tree laid out as a build would generate it, including a name that sorts differently as a
// path element than as part of a whole path ("a-b" < "a/x" but "a" < "a-b").
// clang-format off
const EmbeddedEntry kEntries[] = {
    {"top", true, nullptr, 0},
    {"top/b.txt", false, kHello, sizeof kHello - 1},
    {"top/a", true, nullptr, 0},
    {"top/a/x", false, kHello, 5},
    {"top/a-b", false, kHello, 0},
    {"top/B", false, kHello, 1},
};
// clang-format on
const EmbeddedTree kTree(kEntries, sizeof kEntries / sizeof kEntries[0]);

// The expected order compares raw bytes. "B" (0x42) comes before lowercase names, and "a" comes
// before "a-b" because it is a prefix. The nested "top/a/x" must not appear.
TEST(EmbeddedTree, ListsDirectEntriesInByteOrder) {
  std::vector<EmbeddedTree::DirEntry> entries;
  ASSERT_FALSE(kTree.ReadDir("top", &entries));
  std::vector<std::string> names;
  std::vector<bool> dirs;
  for (const auto& e : entries) {
    names.push_back(e.Name);
    dirs.push_back(e.IsDir);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a-b", "b.txt"}));
  EXPECT_EQ(dirs, (std::vector<bool>{false, true, false, false}));
}

TEST(EmbeddedTree, ReadsWholeFilesWithoutCopying) {
  std::string_view data;
  ASSERT_FALSE(kTree.ReadFile("top/b.txt", &data));
  EXPECT_EQ(data, "hello\nworld");
  // Equal pointers show the view refers into kHello itself, not a copy.
  EXPECT_EQ(static_cast<const void*>(data.data()), static_cast<const void*>(kHello));
  ASSERT_FALSE(kTree.ReadFile("top/a-b", &data));
  // A zero-length file reads as empty, not as an error.
  EXPECT_EQ(data, "");
}

TEST(EmbeddedTree, StreamsFiles) {
  EmbeddedReader reader;
  ASSERT_FALSE(kTree.Open("top/a/x", &reader));
  char buf[3];
  size_t n = 0;
  std::string got;
  // With a 3-byte buffer, "hello" arrives as 3 and then 2 bytes. End of file shows up as n == 0,
  // not as an error, and that ends the loop.
  do {
    ASSERT_FALSE(reader.Read(buf, sizeof buf, &n));
    got.append(buf, n);
  } while (n > 0);
  EXPECT_EQ(got, "hello");
}

struct ErrorCase {
  const char* Op;
  const char* Path;
  const char* Message;
};

// Lets gtest name each parameter by its operation and path.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.Op << " \"" << c.Path << '"'; }

class EmbeddedTreeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(EmbeddedTreeErrors, Message) {
  const ErrorCase& c = GetParam();
  Error err;
  std::string op = c.Op;
  if (op == "list") {
    std::vector<EmbeddedTree::DirEntry> entries;
    err = kTree.ReadDir(c.Path, &entries);
    EXPECT_TRUE(entries.empty());
  } else if (op == "readfile") {
    std::string_view data;
    err = kTree.ReadFile(c.Path, &data);
  } else {
    EmbeddedReader reader;
    err = kTree.Open(c.Path, &reader);
    // If Open accepts the path, the error is expected from the first Read. n starts at 1 so the
    // check proves that a failed Read sets it to 0.
    if (!err) {
      char buf[4];
      size_t n = 1;
      err = reader.Read(buf, sizeof buf, &n);
      EXPECT_EQ(n, 0u);
    }
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), c.Message);
}

// Paths match table keys exactly. Empty paths, leading, trailing or doubled slashes, "." and ".."
// are not normalized, so each reports a missing file.
INSTANTIATE_TEST_SUITE_P(
    Table, EmbeddedTreeErrors,
    ::testing::Values(ErrorCase{"list", "top/missing", "open top/missing: file does not exist"},
                      ErrorCase{"list", "top/b.txt", "read top/b.txt: not a directory"},
                      ErrorCase{"readfile", "top/a", "read top/a: is a directory"},
                      ErrorCase{"open", "top/a", "read top/a: is a directory"},
                      ErrorCase{"open", "top/nope", "open top/nope: file does not exist"},
                      ErrorCase{"list", "", "open : file does not exist"},
                      ErrorCase{"list", "top/", "open top/: file does not exist"},
                      ErrorCase{"list", "/top", "open /top: file does not exist"},
                      ErrorCase{"readfile", "top//b.txt", "open top//b.txt: file does not exist"},
                      ErrorCase{"readfile", "top/./b.txt", "open top/./b.txt: file does not exist"},
                      ErrorCase{"readfile", "top/a/../b.txt",
                                "open top/a/../b.txt: file does not exist"},
                      ErrorCase{"list", ".", "open .: file does not exist"}));

}  // namespace
}  // namespace zafto
