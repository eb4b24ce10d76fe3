/*
 * Tests the fs layer over POSIX calls: File objects opened by path or relative to a directory
 * descriptor, whole-file writes, directory creation and listing, removal, temporary files, the
 * working directory, and the lexical path helpers. Each test works inside a TempDir from
 * testsupport. Tests that change process-wide state, such as the umask, the working directory or
 * TMPDIR, put it back before they finish; removing the working directory is confined to a
 * death-test child. Error messages are table-driven: each case makes one failing call against a
 * prepared directory and compares the full text, with the op name, the path as given and the
 * lower-case reason.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace zafto::fs {
namespace {

using Tmp = zafto::testing::TempDir;

using zafto::testing::ModeOf;
using zafto::testing::UmaskScope;

// Name labels the generated test, and Op makes the failing call given the prepared directory's
// path.
struct MessageCase {
  const char* Name;
  std::function<Error(const std::string& dir)> Op;
  std::string Want;  // "{}" stands for the test's directory
};

// Cases are printed by their short name rather than by the lambda they hold.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.Name; }

class FsMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(FsMessageTest, NamesOperationPathAndReason) {
  const MessageCase& c = GetParam();
  Tmp tmp;
  // Every case can rely on a regular file "file" and a non-empty directory "full" that holds
  // "sub".
  zafto::testing::WriteFile(tmp.Join("file"), "data");
  zafto::testing::MakeDirs(tmp.Join("full/sub"));
  std::string want = c.Want;
  // Replaces each "{}" with the directory path, searching again from the start after every
  // replacement.
  for (size_t at; (at = want.find("{}")) != std::string::npos;) {
    want.replace(at, 2, tmp.Path());
  }
  Error err = c.Op(tmp.Path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), want);
  // Each fs failure must carry a nonzero errno, so callers can branch on SysErrno and not only on
  // the text.
  EXPECT_NE(err.SysErrno(), 0);
}

const MessageCase kMessageCases[] = {
    {"OpenMissing",
     [](const std::string& d) {
       File f;
       return File::Open(d + "/x", O_RDONLY, 0, &f);
     },
     "open {}/x: no such file or directory"},
    {"ReadOfDirectory",
     [](const std::string& d) {
       File f;
       // Opening a directory read-only succeeds, so the failure comes from Read, and its message
       // names the path that was given to Open.
       if (Error err = File::Open(d + "/full", O_RDONLY, 0, &f)) return err;
       char buf[16];
       size_t n = 0;
       return f.Read(buf, sizeof buf, &n);
     },
     "read {}/full: is a directory"},
    {"MkDirExisting", [](const std::string& d) { return MkDir(d + "/file", 0755); },
     "mkdir {}/file: file exists"},
    {"MkDirNoParent", [](const std::string& d) { return MkDir(d + "/no/x", 0755); },
     "mkdir {}/no/x: no such file or directory"},
    {"WriteFileNoParent", [](const std::string& d) { return WriteFile(d + "/no/x", "", 0644); },
     "open {}/no/x: no such file or directory"},
    {"StatMissing",
     [](const std::string& d) {
       struct stat st;
       return Stat(d + "/x", &st);
     },
     "stat {}/x: no such file or directory"},
    {"StatThroughFile",
     [](const std::string& d) {
       struct stat st;
       return Stat(d + "/file/x", &st);
     },
     "stat {}/file/x: not a directory"},
    {"RemoveMissing", [](const std::string& d) { return Remove(d + "/x"); },
     "remove {}/x: no such file or directory"},
    {"RemoveFullDirectory", [](const std::string& d) { return Remove(d + "/full"); },
     "remove {}/full: directory not empty"},
    {"ChdirToFile", [](const std::string& d) { return Chdir(d + "/file"); },
     "chdir {}/file: not a directory"},
    {"OpenDirectoryOfFile",
     [](const std::string& d) {
       File f;
       return File::Open(d + "/file", O_RDONLY | O_DIRECTORY, 0, &f);
     },
     "open {}/file: not a directory"},
    {"ReadDirOfFile",
     [](const std::string& d) {
       File f;
       if (Error err = File::Open(d + "/file", O_RDONLY, 0, &f)) return err;
       std::vector<std::string> e;
       // ReadDir on a descriptor for a regular file fails, and the expected text reports it as an
       // open of that file's name.
       return ReadDir(f, &e);
     },
     "open {}/file: not a directory"},
    // The messages name the entry by the path the caller gives, not by the name looked up.
    {"LstatAtMissing",
     [](const std::string& d) {
       File dir;
       if (Error err = File::Open(d, O_RDONLY | O_DIRECTORY, 0, &dir)) return err;
       struct stat st;
       return LstatAt(dir, "x", "shown/x", &st);
     },
     "lstat shown/x: no such file or directory"},
    {"OpenAtLinkWithoutFollowing",
     [](const std::string& d) {
       File dir;
       if (Error err = File::Open(d, O_RDONLY | O_DIRECTORY, 0, &dir)) return err;
       // The link holds the relative name "file", so it resolves inside the test directory;
       // O_NOFOLLOW then makes opening it fail with "too many levels of symbolic links".
       if (::symlink("file", (d + "/link").c_str()) != 0) return SysError("symlink", errno);
       File f;
       return File::OpenAt(dir, "link", "shown/link", O_RDONLY | O_NOFOLLOW, &f);
     },
     "open shown/link: too many levels of symbolic links"},
    {"OpenRelativeAsGiven",
     [](const std::string&) {
       File f;
       // The path is reported exactly as passed, with "..", and is not cleaned.
       return File::Open("no/such/../file", O_RDONLY, 0, &f);
     },
     "open no/such/../file: no such file or directory"},
    {"CreateTempNoDir",
     [](const std::string& d) {
       File f;
       // The message shows the pattern with its "*" still in place, joined to the missing
       // directory.
       return CreateTemp(d + "/x", "t-*.cfg", &f);
     },
     "open {}/x/t-*.cfg: no such file or directory"},
};

// Test names come from each case's Name field, so they must consist only of letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Errors, FsMessageTest, ::testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Fs, RemoveTakesFilesAndEmptyDirectories) {
  Tmp tmp;
  zafto::testing::WriteFile(tmp.Join("f"), "x");
  zafto::testing::MakeDirs(tmp.Join("d"));
  // The link names the directory d. Removing the link must leave d in place, which the next check
  // confirms.
  ASSERT_EQ(::symlink("d", tmp.Join("link").c_str()), 0);
  EXPECT_FALSE(Remove(tmp.Join("f")));
  EXPECT_FALSE(Remove(tmp.Join("link")));  // the link itself, not the directory it names
  EXPECT_TRUE(zafto::testing::Exists(tmp.Join("d")));
  EXPECT_FALSE(Remove(tmp.Join("d")));
  EXPECT_FALSE(zafto::testing::Exists(tmp.Join("f")));
  EXPECT_FALSE(zafto::testing::Exists(tmp.Join("d")));
}

// Want is the expected mode of the file; the directory's expected mode is computed in the test.
struct ModeCase {
  mode_t Umask;
  mode_t Requested;
  mode_t Want;
};

// Modes print in octal, and std::dec puts the stream back to decimal afterwards.
void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << "umask " << std::oct << c.Umask << " mode " << c.Requested << std::dec;
}

class FsModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(FsModeTest, NewFilesAndDirectoriesGetModeLessUmask) {
  const ModeCase& c = GetParam();
  Tmp tmp;
  {
    UmaskScope mask(c.Umask);
    ASSERT_FALSE(WriteFile(tmp.Join("f"), "x", c.Requested));
    // Owner bits are always requested for the directory; with umask 077 and 0666 the expected mode
    // is 0766 & ~077 = 0700.
    ASSERT_FALSE(MkDir(tmp.Join("d"), c.Requested | 0700));
  }
  EXPECT_EQ(ModeOf(tmp.Join("f")), c.Want);
  EXPECT_EQ(ModeOf(tmp.Join("d")), (c.Requested | 0700) & ~c.Umask);
}

// For example, umask 022 with 0666 gives 0666 & ~022 = 0644, while 0755 under 022 stays 0755
// because the umask clears only group and other write.
INSTANTIATE_TEST_SUITE_P(Modes, FsModeTest,
                         ::testing::Values(ModeCase{022, 0666, 0644}, ModeCase{022, 0755, 0755},
                                           ModeCase{077, 0666, 0600}, ModeCase{0, 0640, 0640},
                                           ModeCase{0, 0777, 0777}));

TEST(Fs, WriteFileTruncatesAndKeepsExistingMode) {
  Tmp tmp;
  std::string path = tmp.Join("f");
  zafto::testing::WriteFile(path, "a much longer original content", 0600);
  ASSERT_EQ(::chmod(path.c_str(), 0751), 0);
  // The 0644 passed here is not applied to the existing file: the content is truncated and
  // replaced, but the mode stays 0751.
  ASSERT_FALSE(WriteFile(path, "short", 0644));
  EXPECT_EQ(zafto::testing::ReadFile(path), "short");
  EXPECT_EQ(ModeOf(path), 0751);
}

TEST(Fs, WriteAndReadWholeFiles) {
  Tmp tmp;
  std::string big;
  for (int i = 0; i < 200000; ++i) {
    // Because 7 and 256 share no factor, i*7%256 cycles through all 256 byte values, zero
    // included, in every run of 256 bytes.
    big += static_cast<char>(i * 7 % 256);
  }
  // The cases are empty content, an embedded NUL that a C-string copy would cut short, and a
  // 200000-byte buffer.
  const std::string contents[] = {"", std::string("nul\0inside", 10), big};
  for (const std::string& want : contents) {
    ASSERT_FALSE(WriteFile(tmp.Join("f"), want, 0644));
    EXPECT_EQ(zafto::testing::ReadFile(tmp.Join("f")), want);
  }
}

TEST(Fs, DescriptorsAreCloseOnExec) {
  Tmp tmp;
  zafto::testing::WriteFile(tmp.Join("f"), "x");
  File opened;
  ASSERT_FALSE(File::Open(tmp.Join("f"), O_RDONLY, 0, &opened));
  File temp;
  ASSERT_FALSE(CreateTemp(tmp.Path(), "t*", &temp));
  for (const File* f : {&opened, &temp}) {
    // F_GETFD reads the descriptor flags. Both a plain Open and CreateTemp must set FD_CLOEXEC, so
    // processes started with exec do not inherit the descriptor.
    int flags = ::fcntl(f->Fd(), F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC) << f->Name();
  }
}

TEST(Fs, FileReadsWritesAndClosesOnce) {
  Tmp tmp;
  File f;
  ASSERT_FALSE(File::Open(tmp.Join("f"), O_RDWR | O_CREAT, 0644, &f));
  EXPECT_EQ(f.Name(), tmp.Join("f"));
  ASSERT_FALSE(f.Write("hello"));
  // Write leaves the offset just after "hello", so the test rewinds through the raw descriptor
  // before reading it back.
  ASSERT_EQ(::lseek(f.Fd(), 0, SEEK_SET), 0);
  char buf[16];
  size_t n = 0;
  ASSERT_FALSE(f.Read(buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "hello");
  // At end of file Read reports success with n set to 0, not an error.
  ASSERT_FALSE(f.Read(buf, sizeof buf, &n));
  EXPECT_EQ(n, 0u);
  ASSERT_FALSE(f.Close());
  EXPECT_EQ(f.Fd(), -1);
  // A second close must not hit whatever descriptor the number was reused for.
  Error again = f.Close();
  // The second Close fails with EBADF and still names the file.
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "close " + tmp.Join("f") + ": bad file descriptor");
}

TEST(Fs, ReadDirListsNamesInByteOrder) {
  Tmp tmp;
  // The names are chosen to test ordering by case, by punctuation and by high bytes.
  for (const char* f : {"b", "B", "a-b", "\xc3\xa9", "~"}) {
    zafto::testing::WriteFile(tmp.Join(f), "");
  }
  zafto::testing::MakeDirs(tmp.Join("a"));
  zafto::testing::MakeDirs(tmp.Join("z/inner"));
  // The link is listed under its own name and is not followed; z's nested "inner" must not appear,
  // because only direct entries are listed.
  ASSERT_EQ(::symlink("a", tmp.Join("c-link").c_str()), 0);
  File dir;
  ASSERT_FALSE(File::Open(tmp.Path(), O_RDONLY | O_DIRECTORY, 0, &dir));
  std::vector<std::string> names;
  ASSERT_FALSE(ReadDir(dir, &names));
  // Byte order: upper case before lower, "-" before letters, bytes >= 0x80 last.
  EXPECT_EQ(names,
            (std::vector<std::string>{"B", "a", "a-b", "b", "c-link", "z", "~", "\xc3\xa9"}));
  // A second listing of the same descriptor starts from the beginning again.
  std::vector<std::string> again;
  ASSERT_FALSE(ReadDir(dir, &again));
  EXPECT_EQ(again, names);
}

// The entries of an open directory are its own after its path has come to name another one.
TEST(Fs, LstatAtAndOpenAtGoThroughTheDescriptor) {
  Tmp tmp;
  zafto::testing::MakeDirs(tmp.Join("d"));
  zafto::testing::WriteFile(tmp.Join("d/f"), "own");
  zafto::testing::MakeDirs(tmp.Join("other"));
  zafto::testing::WriteFile(tmp.Join("other/f"), "foreign bytes");
  File dir;
  ASSERT_FALSE(File::Open(tmp.Join("d"), O_RDONLY | O_DIRECTORY, 0, &dir));
  // After these two renames the path d names the former "other", whose f holds 13 bytes, while dir
  // still refers to the original directory, whose f holds 3.
  ASSERT_EQ(::rename(tmp.Join("d").c_str(), tmp.Join("moved").c_str()), 0);
  ASSERT_EQ(::rename(tmp.Join("other").c_str(), tmp.Join("d").c_str()), 0);

  struct stat st;
  ASSERT_FALSE(LstatAt(dir, "f", "d/f", &st));
  EXPECT_EQ(st.st_size, 3);
  File f;
  ASSERT_FALSE(File::OpenAt(dir, "f", "d/f", O_RDONLY, &f));
  // Name is the display path passed in, not a path derived from the descriptor.
  EXPECT_EQ(f.Name(), "d/f");
  char buf[32];
  size_t n = 0;
  ASSERT_FALSE(f.Read(buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "own");
}

TEST(Fs, FileStatAndChmodActOnTheOpenFile) {
  Tmp tmp;
  // With umask 022, CreateTemp's owner-only mode is unchanged; Chmod then sets 0644 exactly.
  UmaskScope umask(0022);
  File f;
  ASSERT_FALSE(CreateTemp(tmp.Path(), "t*", &f));
  ASSERT_FALSE(f.Chmod(0644));
  EXPECT_EQ(ModeOf(f.Name()), 0644u);
  struct stat st;
  ASSERT_FALSE(f.Stat(&st));
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits, which S_ISREG checks separately.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(Fs, ReadDirOfEmptyDirectory) {
  Tmp tmp;
  File dir;
  ASSERT_FALSE(File::Open(tmp.Path(), O_RDONLY | O_DIRECTORY, 0, &dir));
  // The vector starts with a stale entry, to show that ReadDir replaces its contents rather than
  // appending to them.
  std::vector<std::string> entries{"stale"};
  ASSERT_FALSE(ReadDir(dir, &entries));
  EXPECT_TRUE(entries.empty());
}

struct PathCase {
  const char* In;
  const char* Want;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.In << '"'; }

class CleanTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(CleanTest, Normalises) { EXPECT_EQ(Clean(GetParam().In), GetParam().Want); }

// Clean works on the text alone. For example, "a/../.." cancels "a" with the first "..", and the
// second has nothing to cancel, giving "..". In "/../../a/..", the root absorbs both leading ".."
// and then "a/.." cancels, giving "/". Names that only begin with dots, such as "..a" or "...",
// are kept as ordinary names.
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanTest,
    ::testing::Values(PathCase{"", "."}, PathCase{".", "."}, PathCase{"/", "/"},
                      PathCase{"//", "/"}, PathCase{"a", "a"}, PathCase{"a/", "a"},
                      PathCase{"a//b///c", "a/b/c"}, PathCase{"./a/./b/.", "a/b"},
                      PathCase{"a/b/../c", "a/c"}, PathCase{"a/..", "."}, PathCase{"a/../..", ".."},
                      PathCase{"../../a", "../../a"}, PathCase{"../a/../..", "../.."},
                      PathCase{"/..", "/"}, PathCase{"/../../a/..", "/"},
                      PathCase{"/a/b/../../..", "/"}, PathCase{"/a/./b//", "/a/b"},
                      PathCase{"a/b/c/../../d", "a/d"}, PathCase{"..a/.b/...", "..a/.b/..."},
                      PathCase{"//a//../b/", "/b"}));

class BaseTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(BaseTest, TakesLastElement) { EXPECT_EQ(Base(GetParam().In), GetParam().Want); }

// Base cleans the path first, so "x/y/.." becomes "x" before its last element is taken, and an
// empty path gives ".".
INSTANTIATE_TEST_SUITE_P(Paths, BaseTest,
                         ::testing::Values(PathCase{"", "."}, PathCase{"/", "/"},
                                           PathCase{"///", "/"}, PathCase{"a", "a"},
                                           PathCase{"/x/y/app", "app"},
                                           PathCase{"/x/y/app/", "app"}, PathCase{"x/y/..", "x"},
                                           PathCase{"..", ".."}));

struct JoinCase {
  const char* A;
  const char* B;
  const char* Want;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << '"' << c.A << "\" + \"" << c.B << '"'; }

class JoinTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinTest, JoinsAndCleans) { EXPECT_EQ(Join(GetParam().A, GetParam().B), GetParam().Want); }

// Join concatenates with one separator and then cleans, so "/a/b" + "../c" gives "/a/c". Empty
// parts drop out, and two empty parts give ".".
INSTANTIATE_TEST_SUITE_P(Paths, JoinTest,
                         ::testing::Values(JoinCase{"a", "b", "a/b"},
                                           JoinCase{"/a/", "/b/", "/a/b"},
                                           JoinCase{"/a/b", "../c", "/a/c"},
                                           JoinCase{"/", "x", "/x"}, JoinCase{"a", "", "a"},
                                           JoinCase{"", "b", "b"}, JoinCase{"", "", "."},
                                           JoinCase{"/w", "./t", "/w/t"}));

TEST(Fs, AbsKeepsAbsolutePathsAndJoinsRelativeOnes) {
  std::string wd;
  ASSERT_FALSE(Getwd(&wd));
  ASSERT_EQ(wd.front(), '/');
  const PathCase cases[] = {{"/a//b/../c/", "/a/c"}, {"/", "/"}};
  for (const PathCase& c : cases) {
    std::string got;
    ASSERT_FALSE(Abs(c.In, &got));
    EXPECT_EQ(got, c.Want) << c.In;
  }
  // Here Want is a suffix appended to the working directory and then cleaned, so "" and "." both
  // give the working directory itself.
  const PathCase relative[] = {{"", ""}, {".", ""}, {"x/y/", "/x/y"}, {"./target", "/target"}};
  for (const PathCase& c : relative) {
    std::string got;
    ASSERT_FALSE(Abs(c.In, &got));
    EXPECT_EQ(got, Clean(wd + c.Want)) << c.In;
  }
  std::string got;
  ASSERT_FALSE(Abs("..", &got));
  // The result is compared with the cleaned form of wd + "/..", which is "/" when wd is the root.
  EXPECT_EQ(got, Clean(wd + "/.."));
}

TEST(Fs, ChdirAndGetwdFollowEachOther) {
  Tmp tmp;
  std::string before;
  ASSERT_FALSE(Getwd(&before));
  ASSERT_FALSE(Chdir(tmp.Path()));
  std::string now;
  Error err = Getwd(&now);
  std::string abs;
  // Both results are checked only after changing back, so a failing assertion does not leave the
  // process in the temporary directory that is about to be deleted.
  Error absErr = Abs("sub", &abs);
  ASSERT_FALSE(Chdir(before));
  ASSERT_FALSE(err);
  ASSERT_FALSE(absErr);
  char real[PATH_MAX];
  // Getwd is compared with the resolved path, because tmp.Path() may pass through symbolic links.
  ASSERT_NE(::realpath(tmp.Path().c_str(), real), nullptr);
  EXPECT_EQ(now, real);
  EXPECT_EQ(abs, std::string(real) + "/sub");
}

// Removing the working directory changes the whole process, so it happens in a child.
TEST(FsDeathTest, AbsFailsWithoutWorkingDirectory) {
  Tmp tmp;
  std::string gone = tmp.Join("gone");
  zafto::testing::MakeDirs(gone);
  // In the child, exit code 3 marks a failed setup. Abs of a relative path needs the working
  // directory and fails with the getwd message. An absolute path needs no working directory: it is
  // cleaned to "/y/z" with an empty error message, and that is what out holds when it is printed.
  EXPECT_EXIT(
      {
        if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) std::_Exit(3);
        std::string out;
        Error rel = Abs("x", &out);
        Error abs = Abs("/y/./z", &out);
        std::fprintf(stderr, "[%s][%s][%s]", rel.Message().c_str(), abs.Message().c_str(),
                     out.c_str());
        std::_Exit(rel && !abs ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^\\[getwd: no such file or directory\\]\\[\\]\\[/y/z\\]$");
}

struct TempDirCase {
  std::optional<std::string> Tmpdir;
  std::string Want;
};

TEST(Fs, TempDirFollowsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  // The value is copied into a string, because the pointer getenv returns may not stay valid after
  // setenv or unsetenv.
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  // An empty TMPDIR is treated the same as an unset one and falls back to "/tmp".
  const TempDirCase cases[] = {{"/var/tmp/x", "/var/tmp/x"}, {"", "/tmp"}, {std::nullopt, "/tmp"}};
  for (const TempDirCase& c : cases) {
    if (c.Tmpdir) {
      ::setenv("TMPDIR", c.Tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(TempDir(), c.Want) << c.Tmpdir.value_or("(unset)");
  }
  // The variable is restored to its state before the test, including being absent.
  if (old) {
    ::setenv("TMPDIR", old->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

struct PatternCase {
  const char* Pattern;
  const char* Prefix;
  const char* Suffix;
};

TEST(Fs, CreateTempMakesNewOwnerOnlyFiles) {
  Tmp tmp;
  UmaskScope mask(0);  // 0600 must come from the call, not from the umask
  const PatternCase cases[] = {
      {"run-*.tqm", "run-", ".tqm"}, {"a*b*c", "a*b", "c"}, {"plain", "plain", ""}};
  for (const PatternCase& c : cases) {
    File first;
    File second;
    ASSERT_FALSE(CreateTemp(tmp.Path(), c.Pattern, &first));
    // A trailing slash on the directory gives the same single-slash form of the name, which the
    // prefix check below relies on.
    ASSERT_FALSE(CreateTemp(tmp.Path() + "/", c.Pattern, &second));
    for (const File* f : {&first, &second}) {
      const std::string& name = f->Name();
      std::string dir = tmp.Path() + "/";
      ASSERT_EQ(name.compare(0, dir.size(), dir), 0) << name;
      std::string base = name.substr(dir.size());
      // The name must be longer than the prefix and suffix together, so some generated part is
      // always present.
      ASSERT_GT(base.size(), std::strlen(c.Prefix) + std::strlen(c.Suffix)) << base;
      EXPECT_EQ(base.substr(0, std::strlen(c.Prefix)), c.Prefix);
      EXPECT_EQ(base.substr(base.size() - std::strlen(c.Suffix)), c.Suffix);
      EXPECT_EQ(ModeOf(name), 0600);
    }
    // Two calls with the same pattern in the same directory must produce different files.
    EXPECT_NE(first.Name(), second.Name());
    ASSERT_FALSE(first.Write("abc"));
    EXPECT_EQ(zafto::testing::ReadFile(first.Name()), "abc");
  }
}

}  // namespace
}  // namespace zafto::fs
