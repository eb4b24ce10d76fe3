#include "languagesupport/helpers.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive_reader.h"
#include "platform/texttemplate.h"
#include "testsupport.h"

namespace zafto::languagesupport {
namespace {

using testing::MakeDirs;
using testing::SetTime;
using testing::TempDir;

constexpr const char* kModule = "target/wasm32-wasip1/release/my_app.wasm";
constexpr const char* kRustManifest = "manifest_version=1\nmainfile={{.ProjectName}}.wasm";
constexpr const char* kJsManifest = "manifest_version=1\nmainfile=main.wasm";

// ---- Reading an archive back -------------------------------------------------------------------

using Entry = testing::ArchiveEntry;
using Readback = testing::ArchiveReadback;
using testing::GroupName;
using testing::ReadArchiveEntries;
using testing::UserName;

bool needsPax(const std::string& name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return true;
  }
  return false;
}

// Checks a finished archive three ways (ReadArchiveThreeWays): libarchive's entries equal want,
// GNU tar lists the same, and a pax header stands only before a name that needs one.
void expectArchive(const std::string& path, const std::vector<Entry>& want) {
  testing::ArchiveReading reading = testing::ReadArchiveThreeWays(path);
  EXPECT_EQ(reading.Entries, want);
  ASSERT_EQ(reading.Headers.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const bool paxed = reading.Headers[i].PaxHeaders > 0;
    EXPECT_EQ(paxed, needsPax(want[i].Name)) << want[i].Name;
    if (!paxed) {
      EXPECT_EQ(reading.Headers[i].Name, want[i].Name);
    }
  }
}

// ---- Expected entries --------------------------------------------------------------------------

int64_t rounded(const struct timespec& t) { return t.tv_sec + (t.tv_nsec >= 500000000 ? 1 : 0); }

// The entry a resources file or directory must get, taken from the disk.
Entry fromDisk(const std::string& name) {
  const std::string path = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  Entry e;
  e.Name = name;
  e.IsDir = S_ISDIR(st.st_mode);
  e.Mode = st.st_mode & 07777;
  e.Size = e.IsDir ? 0 : st.st_size;
  e.Mtime = rounded(st.st_mtim);
  e.Uid = st.st_uid;
  e.Gid = st.st_gid;
  e.Uname = UserName(st.st_uid);
  e.Gname = GroupName(st.st_gid);
  if (!e.IsDir) e.Data = testing::ReadFile(path);
  return e;
}

Entry moduleEntry(const std::string& disk, const std::string& name) {
  struct stat st = {};
  EXPECT_EQ(stat(disk.c_str(), &st), 0) << disk;
  Entry e;
  e.Name = name;
  e.Mode = st.st_mode & 0777;
  e.Size = st.st_size;
  e.Mtime = rounded(st.st_mtim);
  e.Data = testing::ReadFile(disk);
  return e;
}

Entry manifestEntry(const std::string& text) {
  Entry e;
  e.Name = "quorix.manifest";
  e.Mode = 0644;
  e.Size = static_cast<int64_t>(text.size());
  e.Data = text;
  return e;
}

// The single directory entry of a project without a resources tree.
Entry resourcesDirEntry() {
  Entry e;
  e.Name = "resources";
  e.IsDir = true;
  return e;
}

// ---- Fixture: a project directory as the working directory -------------------------------------

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = testing::Getwd();
    ASSERT_FALSE(previous_.empty());
    ASSERT_EQ(chdir(tmp_.Path().c_str()), 0);
    MakeDirs("target/wasm32-wasip1/release");
  }
  void TearDown() override { EXPECT_EQ(chdir(previous_.c_str()), 0); }

  // The archive steps of a Rust build for my_app, stopping at the first failure.
  static Error BuildMyApp() {
    ApplicationArchive archive;
    if (Error err = archive.Create()) return err;
    if (Error err = archive.AddResources()) return err;
    if (Error err = archive.AddModule(kModule, "my_app.wasm")) return err;
    if (Error err = archive.AddManifest(kRustManifest, "rust", "my_app")) return err;
    return archive.Close();
  }

  TempDir tmp_;
  std::string previous_;
};

// Root passes every permission check. The cases that need a refused open run in a thread that
// gives up the two capabilities which bypass them; credentials are per thread on Linux.
bool runWithoutAccessOverride(const std::function<void()>& body, std::string* why) {
  if (geteuid() != 0) {
    body();
    return true;
  }
  bool ran = false;
  std::thread t([&] {
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2];
    if (syscall(SYS_capget, &hdr, data) != 0) {
      *why = std::string("capget: ") + std::strerror(errno);
      return;
    }
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (syscall(SYS_capset, &hdr, data) != 0) {
      *why = std::string("capset: ") + std::strerror(errno);
      return;
    }
    ran = true;
    body();
  });
  t.join();
  return ran;
}

void makeSocket(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  close(s);
}

// ---- The resources step: what the tree looks like, what the archive holds ---------------------

struct TreeCase {
  const char* Label;
  std::function<void()> Setup;  // runs in the project directory, which holds target/
  bool RefuseAccess;            // run the build where permission bits are enforced
  std::string Error;            // the build's error; empty: success
  // The archive's entry names. Names under resources/ are checked against the disk; the module
  // and manifest entries are checked in full.
  std::vector<std::string> Names;
  bool Terminated;   // the archive ends with the two zero blocks
  size_t CutAt = 0;  // otherwise: the file's size, the last header being the last block
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.Label; }

class ResourcesTree : public ArchiveTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(ResourcesTree, Archive) {
  const TreeCase& c = GetParam();
  c.Setup();
  if (::testing::Test::HasFatalFailure()) return;
  Error err;
  if (c.RefuseAccess) {
    std::string why;
    if (!runWithoutAccessOverride([&err] { err = BuildMyApp(); }, &why)) {
      GTEST_SKIP() << "cannot drop the capabilities that bypass permission bits: " << why;
    }
  } else {
    err = BuildMyApp();
  }
  EXPECT_EQ(err.Message(), c.Error);

  struct stat st;
  const bool resourcesTree = stat("resources", &st) == 0 && S_ISDIR(st.st_mode);
  std::vector<Entry> want;
  for (const std::string& n : c.Names) {
    if (n == "my_app.wasm") {
      want.push_back(moduleEntry(kModule, n));
    } else if (n == "quorix.manifest") {
      want.push_back(manifestEntry("manifest_version=1\nmainfile=my_app.wasm"));
    } else if (n == "resources" && !resourcesTree) {
      want.push_back(resourcesDirEntry());
    } else {
      want.push_back(fromDisk(n));
    }
  }

  if (c.Terminated) {
    expectArchive("target/target.tar", want);
    return;
  }
  // An entry lacks its bytes: the headers written stay, nothing follows them.
  const std::string bytes = testing::ReadFile("target/target.tar");
  EXPECT_EQ(bytes.size(), c.CutAt);
  testing::RawArchive raw = testing::ParseRaw(bytes);
  EXPECT_FALSE(raw.Terminated);
  std::vector<std::string> names;
  for (const testing::RawHeader& h : raw.Headers) {
    EXPECT_EQ(h.Magic, std::string("ustar\0"
                                   "00",
                                   8))
        << h.Name;
    names.push_back(h.Name);
  }
  EXPECT_EQ(names, c.Names);
  Readback rb = ReadArchiveEntries("target/target.tar");
  EXPECT_FALSE(rb.ReadToEnd);
  ASSERT_EQ(rb.Entries.size(), want.size());
  for (size_t i = 0; i + 1 < want.size(); ++i) EXPECT_EQ(rb.Entries[i], want[i]);
}

const char kModuleRaw[] = "\0asm\x01\0\0\0 module";
const std::string kModuleBytes(kModuleRaw, sizeof kModuleRaw - 1);

void module() { testing::WriteFile(kModule, kModuleBytes, 0640); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ResourcesTree,
    ::testing::Values(
        TreeCase{"no_resources",
                 [] { module(); },
                 false,
                 "",
                 {"resources", "my_app.wasm", "quorix.manifest"},
                 true},
        TreeCase{"resources_is_a_file",
                 [] {
                   module();
                   testing::WriteFile("resources", "not archived");
                 },
                 false,
                 "",
                 {"resources", "my_app.wasm", "quorix.manifest"},
                 true},
        TreeCase{"empty_resources",
                 [] {
                   module();
                   MakeDirs("resources");
                 },
                 false,
                 "",
                 {"my_app.wasm", "quorix.manifest"},
                 true},
        TreeCase{"resources_links_to_a_directory",
                 [] {
                   module();
                   MakeDirs("elsewhere/sub");
                   testing::WriteFile("elsewhere/x.txt", "x");
                   testing::WriteFile("elsewhere/sub/y.txt", "yy");
                   ASSERT_EQ(symlink("elsewhere", "resources"), 0);
                 },
                 false,
                 "",
                 {"resources/sub/", "resources/sub/y.txt", "resources/x.txt", "my_app.wasm",
                  "quorix.manifest"},
                 true},
        TreeCase{"byte_order_depth_first",
                 [] {
                   module();
                   MakeDirs("resources/a/c");
                   testing::WriteFile("resources/a/b.txt", "b");
                   testing::WriteFile("resources/a/c/d.txt", "d");
                   testing::WriteFile("resources/a.txt", "a");
                   testing::WriteFile("resources/B.txt", "B");
                   testing::WriteFile("resources/a-b", "-");
                   testing::WriteFile("resources/z.txt", "z");
                   testing::WriteFile("resources/\xc3\xa9t\xc3\xa9.txt", "summer");
                 },
                 false,
                 "",
                 {"resources/B.txt", "resources/a/", "resources/a/b.txt", "resources/a/c/",
                  "resources/a/c/d.txt", "resources/a-b", "resources/a.txt", "resources/z.txt",
                  "resources/\xc3\xa9t\xc3\xa9.txt", "my_app.wasm", "quorix.manifest"},
                 true},
        TreeCase{"symbolic_link_below",
                 [] {
                   module();
                   MakeDirs("resources");
                   testing::WriteFile("resources/a.txt", "a");
                   ASSERT_EQ(symlink("a.txt", "resources/b"), 0);
                   testing::WriteFile("resources/c.txt", "c");
                 },
                 false,
                 "Failed to create resources folder: tar: cannot add non-regular file",
                 {"resources/a.txt"},
                 true},
        TreeCase{"link_to_a_directory_below",
                 [] {
                   module();
                   MakeDirs("resources/d");
                   ASSERT_EQ(symlink("d", "resources/c"), 0);
                 },
                 false,
                 "Failed to create resources folder: tar: cannot add non-regular file",
                 {},
                 true},
        TreeCase{"named_pipe_below",
                 [] {
                   module();
                   MakeDirs("resources/d");
                   testing::WriteFile("resources/d/a.txt", "a");
                   ASSERT_EQ(mkfifo("resources/d/p", 0644), 0);
                 },
                 false,
                 "Failed to create resources folder: tar: cannot add non-regular file",
                 {"resources/d/", "resources/d/a.txt"},
                 true},
        TreeCase{"socket_below",
                 [] {
                   module();
                   MakeDirs("resources");
                   makeSocket("resources/s");
                 },
                 false,
                 "Failed to create resources folder: tar: cannot add non-regular file",
                 {},
                 true},
        TreeCase{"unlistable_subdirectory",
                 [] {
                   module();
                   MakeDirs("resources/a");
                   testing::WriteFile("resources/a/inside.txt", "never read");
                   testing::WriteFile("resources/b.txt", "b");
                   ASSERT_EQ(chmod("resources/a", 0), 0);
                 },
                 true,
                 "Failed to create resources folder: open resources/a: permission denied",
                 {"resources/a/"},
                 true},
        TreeCase{"unopenable_file",
                 [] {
                   module();
                   MakeDirs("resources");
                   testing::WriteFile("resources/a.txt", "a");
                   testing::WriteFile("resources/b.txt", "locked", 0);
                   ASSERT_EQ(chmod("resources/b.txt", 0), 0);
                   testing::WriteFile("resources/c.txt", "c");
                 },
                 true,
                 "Failed to create resources folder: open resources/b.txt: permission denied",
                 {"resources/a.txt", "resources/b.txt"},
                 false,
                 size_t{3} * 512},
        TreeCase{"missing_module",
                 [] {
                   MakeDirs("resources");
                   testing::WriteFile("resources/r.txt", "r");
                 },
                 false,
                 "failed write wasmfile: Could not open file "
                 "'target/wasm32-wasip1/release/my_app.wasm', got error "
                 "'open target/wasm32-wasip1/release/my_app.wasm: no such file or directory'",
                 {"resources/r.txt"},
                 true}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.Label); });

// ---- Fields of every kind of entry --------------------------------------------------------------

uid_t unusedId() {
  for (uid_t id = 4242;; ++id) {
    if (getpwuid(id) == nullptr && getgrgid(id) == nullptr) return id;
  }
}

TEST_F(ArchiveTest, EntriesCarryTheirOwnFields) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files other owners needs root";
  const uid_t stranger = unusedId();
  MakeDirs("resources/d");
  // Larger than the copy's pieces, so it arrives in several.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 253);
  testing::WriteFile("resources/d/big.bin", big);
  testing::WriteFile("resources/g", "g");
  testing::WriteFile(kModule, kModuleBytes);
  // chown clears set-user-ID and set-group-ID, so the modes come after the owners.
  ASSERT_EQ(chown("resources/d/big.bin", stranger, stranger), 0);
  ASSERT_EQ(chown("resources/g", 0, 0), 0);
  ASSERT_EQ(chown(kModule, stranger, stranger), 0);
  ASSERT_EQ(chmod("resources/d/big.bin", 04755), 0);
  ASSERT_EQ(chmod("resources/g", 02640), 0);
  ASSERT_EQ(chmod(kModule, 0751), 0);
  ASSERT_EQ(chmod("resources/d", 01777), 0);
  SetTime("resources/d/big.bin", 1600000000, 500000000);
  SetTime("resources/g", 1600000000, 499999999);
  SetTime("resources/d", 1234567890, 999999999);
  SetTime(kModule, 1500000000, 700000000);

  ASSERT_FALSE(BuildMyApp());

  struct stat dir;
  ASSERT_EQ(stat("resources/d", &dir), 0);
  const std::string root = UserName(0), rootGroup = GroupName(0);
  expectArchive("target/target.tar",
                {
                    {"resources/d/", true, 01777, 0, 1234567891, dir.st_uid, dir.st_gid,
                     UserName(dir.st_uid), GroupName(dir.st_gid), ""},
                    {"resources/d/big.bin", false, 04755, static_cast<int64_t>(big.size()),
                     1600000001, stranger, stranger, "", "", big},
                    {"resources/g", false, 02640, 1, 1600000000, 0, 0, root, rootGroup, "g"},
                    {"my_app.wasm", false, 0751, static_cast<int64_t>(kModuleBytes.size()),
                     1500000001, 0, 0, "", "", kModuleBytes},
                    {"quorix.manifest", false, 0644, 39, 0, 0, 0, "", "",
                     "manifest_version=1\nmainfile=my_app.wasm"},
                });
}

// ---- The manifest -------------------------------------------------------------------------------

struct ManifestCase {
  const char* Label;
  const char* Tmpl;
  const char* Language;
  std::string Project;
  std::string Want;
};

void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.Label; }

class Manifest : public ArchiveTest, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(Manifest, IsTheModuleEntrysExactName) {
  const ManifestCase& c = GetParam();
  MakeDirs("resources");
  {
    ApplicationArchive archive;
    ASSERT_FALSE(archive.Create());
    ASSERT_FALSE(archive.AddResources());
    ASSERT_FALSE(archive.AddManifest(c.Tmpl, c.Language, c.Project));
  }
  expectArchive("target/target.tar", {manifestEntry(c.Want)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Manifest,
    ::testing::Values(
        ManifestCase{"javascript_ignores_the_name", kJsManifest, "javascript", "a+b<&>",
                     "manifest_version=1\nmainfile=main.wasm"},
        ManifestCase{"rust", kRustManifest, "rust", "my_app",
                     "manifest_version=1\nmainfile=my_app.wasm"},
        ManifestCase{"rust_plus_sign", kRustManifest, "rust", "a+b",
                     "manifest_version=1\nmainfile=a+b.wasm"},
        ManifestCase{"rust_html_characters", kRustManifest, "rust", std::string("q\"'<>&\0z", 8),
                     "manifest_version=1\nmainfile=" + std::string("q\"'<>&\0z", 8) + ".wasm"}),
    [](const ::testing::TestParamInfo<ManifestCase>& info) {
      return std::string(info.param.Label);
    });

TEST_F(ArchiveTest, ManifestFailures) {
  const std::string bad = "mainfile={{.Nope}}";
  TextTemplate t;
  ASSERT_FALSE(TextTemplate::Parse("quorix.manifest", bad, &t));
  std::string ignored;
  const Error renderError = t.Execute({{"Language", "rust"}, {"ProjectName", "p"}}, &ignored);
  ASSERT_TRUE(renderError);

  ApplicationArchive archive;
  ASSERT_FALSE(archive.Create());
  EXPECT_EQ(archive.AddManifest(bad, "rust", "p").Message(), renderError.Message());
  archive.Tar().Close();
  EXPECT_EQ(archive.AddManifest(kRustManifest, "rust", "p").Message(),
            "Failed to write quorix.manifest");
}

// ---- The module entry's own failures
// -------------------------------------------------------------

struct ModuleFailure {
  const char* Label;
  std::function<void(TarWriter&)> Prepare;
  std::string Path;
  std::string Want;
};

void PrintTo(const ModuleFailure& c, std::ostream* os) { *os << c.Label; }

class ModuleEntryFailure : public ArchiveTest,
                           public ::testing::WithParamInterface<ModuleFailure> {};

TEST_P(ModuleEntryFailure, QuotesThePathAndTheCause) {
  const ModuleFailure& c = GetParam();
  MakeDirs("adir");
  testing::WriteFile("mod.wasm", "m");
  ApplicationArchive archive;
  ASSERT_FALSE(archive.Create());
  c.Prepare(archive.Tar());
  EXPECT_EQ(archive.AddModule(c.Path, "x.wasm").Message(), c.Want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleEntryFailure,
    ::testing::Values(
        ModuleFailure{"missing", [](TarWriter&) {}, "nowhere/m.wasm",
                      "failed write wasmfile: Could not open file 'nowhere/m.wasm', got error "
                      "'open nowhere/m.wasm: no such file or directory'"},
        ModuleFailure{"closed_writer", [](TarWriter& w) { w.Close(); }, "mod.wasm",
                      "failed write wasmfile: Could not write header for file 'mod.wasm', got "
                      "error 'tar: write to a closed archive'"},
        ModuleFailure{"unreadable_data", [](TarWriter&) {}, "adir",
                      "failed write wasmfile: Could not copy the file 'adir' data to the "
                      "tarball, got error 'read adir: is a directory'"}),
    [](const ::testing::TestParamInfo<ModuleFailure>& info) {
      return std::string(info.param.Label);
    });

// ---- Creating the archive file ------------------------------------------------------------------

TEST_F(ArchiveTest, MissingTargetDirectoryMakesNoArchive) {
  ASSERT_EQ(system("rm -r target"), 0);
  EXPECT_EQ(BuildMyApp().Message(),
            "Failed to create tar file: open target/target.tar: no such file or directory");
  EXPECT_FALSE(testing::Exists("target"));
}

TEST_F(ArchiveTest, BuildingTwiceReplacesTheArchive) {
  module();
  MakeDirs("resources/many");
  for (int i = 0; i < 40; ++i) {
    testing::WriteFile("resources/many/" + std::to_string(i), std::string(1000, 'x'));
  }
  ASSERT_FALSE(BuildMyApp());
  ASSERT_EQ(system("rm -r resources"), 0);
  ASSERT_FALSE(BuildMyApp());
  expectArchive("target/target.tar", {resourcesDirEntry(), moduleEntry(kModule, "my_app.wasm"),
                                      manifestEntry("manifest_version=1\nmainfile=my_app.wasm")});
  // resources/ (a header), module and manifest (a header and a block each), the end.
  EXPECT_EQ(testing::ReadFile("target/target.tar").size(), 512u + 1024u + 1024u + 1024u);
}

TEST_F(ArchiveTest, ArchiveModeFollowsTheUmask) {
  for (mode_t mask : {022, 0}) {
    ASSERT_EQ(system("rm -f target/target.tar"), 0);
    mode_t old = umask(mask);
    {
      ApplicationArchive archive;
      EXPECT_FALSE(archive.Create());
    }
    umask(old);
    struct stat st;
    ASSERT_EQ(stat("target/target.tar", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

// ---- An entry changed after its directory was listed, before its turn -------------------------

// The archive goes into a small pipe that a reader thread drains. The first entry, a.big, is far
// larger than the pipe, so the walk is still copying it when the reader sees its header: the
// reader changes the tree then, after the walk listed the directory and before the turn of the
// entry that follows a.big.
struct TurnCase {
  const char* Label;
  std::function<void()> Setup;  // resources/ and, outside it, elsewhere/
  std::string After;            // the file whose header and first data start the change
  std::function<void()> Change;
  std::string Error;  // the walk's error; empty: none
  // Every entry of the archive as "name" or "name=disk path" where the entry's own file now
  // lives elsewhere; each must carry the fields and bytes of that file on disk.
  std::vector<std::string> Entries;
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.Label; }

// Must never reach the archive: the bytes of a file that is not the entry at its turn.
const std::string kForeign = "FOREIGN-BYTES";

void bigFile(const std::string& path) {
  testing::WriteFile(path, std::string(size_t{256} * 1024, 'x'));
}

// True once the header of name and the first block of its data have arrived: the walk has then
// opened that file, and whatever changes now is met by the turns that follow it.
bool hasHeaderAndData(const std::string& bytes, const std::string& name) {
  for (size_t off = 0; off + 512 <= bytes.size(); off += 512) {
    if (bytes.compare(off, name.size() + 1, name + '\0') == 0) return off + 1024 <= bytes.size();
  }
  return false;
}

void exchange(const char* a, const char* b) {
  ASSERT_EQ(renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE), 0) << std::strerror(errno);
}

// resources/a.big, then resources/b with mode 0640, and a replacement for b outside the tree.
void bigThenB() {
  MakeDirs("resources");
  MakeDirs("elsewhere");
  bigFile("resources/a.big");
  testing::WriteFile("resources/b", "b as listed", 0640);
}

// resources/d1/d2/.../d9 with a file z beside each directory's subdirectory and a.big in d9: ten
// directories pending at once, so that the walk lets the shallow ones give up their descriptors.
constexpr int kChain = 9;

std::string chainDir(int levels) {
  std::string dir = "resources";
  for (int k = 1; k <= levels; ++k) dir += "/d" + std::to_string(k);
  return dir;
}

void deepChain() {
  MakeDirs(chainDir(kChain));
  MakeDirs("elsewhere");
  for (int k = 0; k <= kChain; ++k) {
    testing::WriteFile(chainDir(k) + "/z", "z at level " + std::to_string(k));
  }
  bigFile(chainDir(kChain) + "/a.big");
}

// d1's entry is written before the change; a move from below it then changes its time, which
// the archive must not show, and which would make the entry differ from the disk whenever a new
// second began in between. So the change puts d1's times back as its turn found them.
struct stat statOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

void putTimesBack(const std::string& path, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path << ": " << std::strerror(errno);
}

// The chain's entries in archive order, down to the z of level lastZ. Those below a directory
// that moved are read from the disk where it now stands (the first of moves that applies).
using Moves = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> chainEntries(const Moves& moves, int lastZ = 0) {
  std::vector<std::string> names;
  for (int k = 1; k <= kChain; ++k) names.push_back(chainDir(k) + "/");
  names.push_back(chainDir(kChain) + "/a.big");
  for (int k = kChain; k >= lastZ; --k) names.push_back(chainDir(k) + "/z");
  for (std::string& n : names) {
    for (const auto& [moved, to] : moves) {
      if (n.starts_with(moved + "/")) {
        n += "=" + to + n.substr(moved.size());
        break;
      }
    }
  }
  return names;
}

class ChangedBeforeItsTurn : public ArchiveTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(ChangedBeforeItsTurn, IsArchivedAsItIsAtItsTurn) {
  const TurnCase& c = GetParam();
  c.Setup();
  if (::testing::Test::HasFatalFailure()) return;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  fs::File out(fds[1], "archive pipe");

  std::string got;
  bool changed = false;
  std::thread reader([&] {
    char buf[512];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (!changed && hasHeaderAndData(got, c.After)) {
        c.Change();
        changed = true;
      }
    }
    close(fds[0]);
  });
  // A walk that blocks on a pipe swapped in would hold the test forever.
  alarm(120);
  Error err;
  {
    TarWriter w;
    ASSERT_FALSE(w.Open(&out));
    err = AddFS(w, "resources", "resources/");
    w.Close();
  }
  alarm(0);
  EXPECT_FALSE(out.Close());
  reader.join();

  ASSERT_TRUE(changed) << "the reader never saw " << c.After;
  EXPECT_EQ(err.Message(), c.Error);
  EXPECT_EQ(got.find(kForeign), std::string::npos) << "foreign bytes in the archive";
  std::vector<Entry> want;
  for (const std::string& e : c.Entries) {
    const size_t eq = e.find('=');
    Entry entry = fromDisk(e.substr(eq == std::string::npos ? 0 : eq + 1));
    entry.Name = e.substr(0, eq);
    want.push_back(entry);
  }
  // Every case ends on a refusal before a header or on success: the archive is whole.
  testing::WriteFile("walked.tar", got);
  expectArchive("walked.tar", want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedBeforeItsTurn,
    ::testing::Values(
        // An editor saves by writing a new file and renaming it over the old one.
        TurnCase{"file_renamed_over",
                 [] {
                   bigThenB();
                   testing::WriteFile("elsewhere/b", "b as saved, longer than before", 0604);
                 },
                 "resources/a.big",
                 [] { ASSERT_EQ(rename("elsewhere/b", "resources/b"), 0); },
                 "",
                 {"resources/a.big", "resources/b"}},
        TurnCase{"file_appended_to",
                 bigThenB,
                 "resources/a.big",
                 [] {
                   int fd = open("resources/b", O_WRONLY | O_APPEND | O_CLOEXEC);
                   ASSERT_GE(fd, 0);
                   ASSERT_EQ(write(fd, " and more", 9), 9);
                   close(fd);
                 },
                 "",
                 {"resources/a.big", "resources/b"}},
        TurnCase{"file_chmodded",
                 bigThenB,
                 "resources/a.big",
                 [] { ASSERT_EQ(chmod("resources/b", 04751), 0); },
                 "",
                 {"resources/a.big", "resources/b"}},
        TurnCase{"file_truncated",
                 bigThenB,
                 "resources/a.big",
                 [] { ASSERT_EQ(truncate("resources/b", 0), 0); },
                 "",
                 {"resources/a.big", "resources/b"}},
        TurnCase{"file_for_a_directory",
                 [] {
                   bigThenB();
                   MakeDirs("elsewhere/b");
                   testing::WriteFile("elsewhere/b/in", "inside");
                 },
                 "resources/a.big",
                 [] { exchange("resources/b", "elsewhere/b"); },
                 "",
                 {"resources/a.big", "resources/b/", "resources/b/in"}},
        TurnCase{"file_for_a_link",
                 [] {
                   bigThenB();
                   testing::WriteFile("foreign", kForeign);
                   ASSERT_EQ(symlink("../foreign", "elsewhere/b"), 0);
                 },
                 "resources/a.big",
                 [] { exchange("resources/b", "elsewhere/b"); },
                 "tar: cannot add non-regular file",
                 {"resources/a.big"}},
        TurnCase{"file_for_a_pipe",
                 [] {
                   bigThenB();
                   ASSERT_EQ(mkfifo("elsewhere/b", 0644), 0);
                 },
                 "resources/a.big",
                 [] { exchange("resources/b", "elsewhere/b"); },
                 "tar: cannot add non-regular file",
                 {"resources/a.big"}},
        // The file's own name is unchanged; the directory above it now stands elsewhere, and its
        // path leads to foreign files: the walk goes on in the directory it listed.
        TurnCase{"directory_above_a_file_for_a_link",
                 [] {
                   MakeDirs("resources/d");
                   bigFile("resources/d/a.big");
                   testing::WriteFile("resources/d/f", "own bytes");
                   MakeDirs("elsewhere/real");
                   testing::WriteFile("elsewhere/real/f", kForeign);
                   ASSERT_EQ(symlink("../elsewhere/real", "elsewhere/d"), 0);
                 },
                 "resources/d/a.big",
                 [] { exchange("resources/d", "elsewhere/d"); },
                 "",
                 {"resources/d/=elsewhere/d/", "resources/d/a.big=elsewhere/d/a.big",
                  "resources/d/f=elsewhere/d/f"}},
        TurnCase{"directory_for_a_link",
                 [] {
                   MakeDirs("resources/d");
                   bigFile("resources/a.big");
                   testing::WriteFile("resources/d/f", "own bytes");
                   MakeDirs("elsewhere/real");
                   testing::WriteFile("elsewhere/real/f", kForeign);
                   ASSERT_EQ(symlink("../elsewhere/real", "elsewhere/d"), 0);
                 },
                 "resources/a.big",
                 [] { exchange("resources/d", "elsewhere/d"); },
                 "tar: cannot add non-regular file",
                 {"resources/a.big"}},
        TurnCase{"directory_for_another",
                 [] {
                   MakeDirs("resources/d");
                   bigFile("resources/a.big");
                   testing::WriteFile("resources/d/old", "listed with its directory");
                   MakeDirs("elsewhere/d/sub");
                   testing::WriteFile("elsewhere/d/sub/new", "in the directory at its turn");
                 },
                 "resources/a.big",
                 [] { exchange("resources/d", "elsewhere/d"); },
                 "",
                 {"resources/a.big", "resources/d/", "resources/d/sub/", "resources/d/sub/new"}},
        // The walk goes back up to d1 for its z: ".." of d2 now leads elsewhere, but d1 is still
        // where it was listed.
        TurnCase{"deep_directory_moved_from_below_its_parent", deepChain,
                 chainDir(kChain) + "/a.big",
                 [] {
                   const struct stat d1 = statOf(chainDir(1));
                   ASSERT_EQ(rename(chainDir(2).c_str(), "elsewhere/d2"), 0);
                   putTimesBack(chainDir(1), d1);
                 },
                 "", chainEntries({{chainDir(2), "elsewhere/d2"}})},
        // d1 itself moved: the walk goes on in the directory it listed, as anywhere else.
        TurnCase{"deep_directory_moved_away", deepChain, chainDir(kChain) + "/a.big",
                 [] {
                   const struct stat d1 = statOf(chainDir(1));
                   ASSERT_EQ(rename(chainDir(1).c_str(), "elsewhere/d1"), 0);
                   putTimesBack("elsewhere/d1", d1);
                 },
                 "", chainEntries({{chainDir(1), "elsewhere/d1"}})},
        // Both: nothing leads back to d1 any more.
        TurnCase{"deep_directory_lost", deepChain, chainDir(kChain) + "/a.big",
                 [] {
                   const struct stat d1 = statOf(chainDir(1));
                   ASSERT_EQ(rename(chainDir(2).c_str(), "elsewhere/d2"), 0);
                   ASSERT_EQ(rename(chainDir(1).c_str(), "elsewhere/d1"), 0);
                   putTimesBack("elsewhere/d1", d1);
                 },
                 "tar: directory resources/d1 moved while it was archived",
                 chainEntries({{chainDir(2), "elsewhere/d2"}, {chainDir(1), "elsewhere/d1"}}, 2)}),
    [](const ::testing::TestParamInfo<TurnCase>& info) { return std::string(info.param.Label); });

// ---- AddFS for any directory and prefix ---------------------------------------------------------

TEST_F(ArchiveTest, AddFSNamesEntriesByPrefixAndReportsTheWalkError) {
  MakeDirs("in/tree/sub");
  testing::WriteFile("in/tree/sub/f", "f");
  fs::File file;
  ASSERT_FALSE(fs::File::Open("target/target.tar", O_RDWR | O_CREAT, 0644, &file));
  {
    TarWriter w;
    ASSERT_FALSE(w.Open(&file));
    EXPECT_FALSE(AddFS(w, "in/tree", "p/"));
    EXPECT_EQ(AddFS(w, "in/none", "q/").Message(), "stat in/none: no such file or directory");
    EXPECT_FALSE(w.Close());
  }
  Entry sub = fromDisk("in/tree/sub/");
  sub.Name = "p/sub/";
  Entry f = fromDisk("in/tree/sub/f");
  f.Name = "p/sub/f";
  expectArchive("target/target.tar", {sub, f});
}

}  // namespace
}  // namespace zafto::languagesupport
