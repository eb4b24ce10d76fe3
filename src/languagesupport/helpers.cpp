#include "languagesupport/helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zafto::languagesupport {

namespace {

constexpr const char* kArchivePath = "target/target.tar";
constexpr const char* kResourcesDir = "resources";
constexpr const char* kManifestName = "quorix.manifest";

// Files are copied in pieces of this size: big enough to keep system calls few, small enough to
// stay in the processor's cache between the read and the write.
constexpr size_t kCopyChunk = size_t{128} * 1024;

// Owner names are asked of the user and group database once per id for the whole run: a
// resources tree holds thousands of files of the same owner, and each lookup may read
// /etc/passwd or ask a directory service.
class OwnerNames {
 public:
  std::string User(uid_t uid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    std::string name = LookupUser(uid);
    users_.emplace(uid, name);
    return name;
  }

  std::string Group(gid_t gid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = groups_.find(gid);
    if (it != groups_.end()) return it->second;
    std::string name = LookupGroup(gid);
    groups_.emplace(gid, name);
    return name;
  }

 private:
  static std::string LookupUser(uid_t uid) {
    std::vector<char> buf(4096);
    for (;;) {
      struct passwd pw;
      struct passwd* found = nullptr;
      int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      return (rc == 0 && found != nullptr) ? std::string(found->pw_name) : std::string();
    }
  }

  static std::string LookupGroup(gid_t gid) {
    std::vector<char> buf(4096);
    for (;;) {
      struct group gr;
      struct group* found = nullptr;
      int rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      return (rc == 0 && found != nullptr) ? std::string(found->gr_name) : std::string();
    }
  }

  std::mutex mu_;
  std::unordered_map<uid_t, std::string> users_;
  std::unordered_map<gid_t, std::string> groups_;
};

OwnerNames& Owners() {
  static OwnerNames* names = new OwnerNames();  // never destroyed: used until the process ends
  return *names;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);  // a failing close of a file only read changes nothing
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Copies fd's bytes until its end into the current entry. A read failure is "read path: reason";
// a refusal of the writer (the file grew past its header's size, say) is the writer's error.
Error CopyInto(TarWriter& writer, int fd, const std::string& path, char* chunk) {
  for (;;) {
    ssize_t n = ::read(fd, chunk, kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) return Error();
    if (Error err = writer.Write(std::string_view(chunk, static_cast<size_t>(n)))) return err;
  }
}

std::unique_ptr<char[]> NewChunk() { return std::unique_ptr<char[]>(new char[kCopyChunk]); }

struct Child {
  std::string name;
  unsigned char type;  // d_type, DT_UNKNOWN where the file system does not tell
};

// The walk of AddFS: depth first, each directory's entries in byte order of their names, every
// entry handed to Visit. Work happens relative to open directory descriptors so that the kernel
// resolves one name per call instead of the whole path.
class TreeWalk {
 public:
  TreeWalk(TarWriter& writer, const std::string& dir, const std::string& prefix)
      : writer_(writer), dir_(dir), prefix_(prefix), chunk_(NewChunk()) {}

  Error Run() {
    struct stat st;
    if (::stat(dir_.c_str(), &st) != 0)
      return Visit(".", -1, nullptr, SysError("stat", dir_, errno));
    if (Error err = Visit(".", -1, nullptr, Error())) return err;
    if (!S_ISDIR(st.st_mode)) return Error();
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Visit(".", -1, nullptr, SysError("open", dir_, errno));
    return WalkDir(".", fd);
  }

 private:
  std::string DiskPath(const std::string& rel) const {
    return rel == "." ? dir_ : dir_ + "/" + rel;
  }

  // Takes ownership of fd.
  Error WalkDir(const std::string& rel, int fd) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int saved = errno;
      ::close(fd);
      return Visit(rel, -1, nullptr, SysError("open", DiskPath(rel), saved));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, &::closedir);
    std::vector<Child> children;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0)
          return Visit(rel, -1, nullptr, SysError("readdirent", DiskPath(rel), errno));
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      children.push_back(Child{e->d_name, e->d_type});
    }
    // std::string compares as unsigned char: byte order.
    std::sort(children.begin(), children.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });

    for (const Child& c : children) {
      std::string childRel = rel == "." ? c.name : rel + "/" + c.name;
      bool isDir = c.type == DT_DIR;
      if (c.type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::fstatat(::dirfd(d), c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode);
      }
      if (Error err = Visit(childRel, ::dirfd(d), c.name.c_str(), Error())) return err;
      if (!isDir) continue;
      int sub =
          ::openat(::dirfd(d), c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return Visit(childRel, -1, nullptr, SysError("open", DiskPath(childRel), errno));
      if (Error err = WalkDir(childRel, sub)) return err;
    }
    return Error();
  }

  // The per-entry step. parent and name locate the entry for the system calls; rel names it in
  // the archive and, joined to dir, in messages.
  Error Visit(const std::string& rel, int parent, const char* name, Error walkError) {
    if (walkError) return walkError;
    if (rel == ".") return Error();

    const std::string path = DiskPath(rel);
    struct stat st;
    // name is null only together with a walk error or for ".", both handled above.
    // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return SysError("lstat", path, errno);
    }
    const bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode)) return Error("tar: cannot add non-regular file");

    TarWriter::Header h;
    h.name = prefix_ + rel;
    if (isDir) h.name += '/';
    h.is_dir = isDir;
    h.mode = st.st_mode & 07777;
    h.size = isDir ? 0 : static_cast<int64_t>(st.st_size);
    h.mtime = st.st_mtim;
    h.uid = st.st_uid;
    h.gid = st.st_gid;
    h.uname = Owners().User(st.st_uid);
    h.gname = Owners().Group(st.st_gid);
    if (Error err = writer_.WriteHeader(h)) return err;
    if (isDir) return Error();

    Fd file(::openat(parent, name, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return SysError("open", path, errno);
    return CopyInto(writer_, file.get(), path, chunk_.get());
  }

  TarWriter& writer_;
  const std::string& dir_;
  const std::string& prefix_;
  std::unique_ptr<char[]> chunk_;
};

}  // namespace

Error AddFS(TarWriter& writer, const std::string& dir, const std::string& prefix) {
  return TreeWalk(writer, dir, prefix).Run();
}

// The buffer is taken by value, as the archive steps hand it over: the caller's stays untouched.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
Error addStringToTarWriter(const std::string& name, TarWriter& writer, std::string content) {
  TarWriter::Header h;
  h.name = name;
  h.mode = 0644;
  h.size = static_cast<int64_t>(content.size());
  if (Error err = writer.WriteHeader(h)) return err;
  return writer.Write(content);
}

Error addFileToTarWriter(const std::string& path, const std::string& name, TarWriter& writer) {
  auto failure = [&path](const char* before, const char* after, const Error& cause) {
    return Error(before + path + after + cause.Message() + "'");
  };
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return failure("Could not open file '", "', got error '", SysError("open", path, errno));
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    return failure("Could not get stat for file '", "', got error '",
                   SysError("stat", path, errno));
  }
  TarWriter::Header h;
  h.name = name;
  h.mode = st.st_mode & 0777;
  h.size = static_cast<int64_t>(st.st_size);
  h.mtime = st.st_mtim;
  if (Error err = writer.WriteHeader(h)) {
    return failure("Could not write header for file '", "', got error '", err);
  }
  if (Error err = CopyInto(writer, file.get(), path, NewChunk().get())) {
    return failure("Could not copy the file '", "' data to the tarball, got error '", err);
  }
  return Error();
}

Error createFolder(TarWriter& writer) {
  TarWriter::Header h;
  h.name = kResourcesDir;
  h.is_dir = true;
  return writer.WriteHeader(h);
}

// The close's result is not examined: a failure of the archive was already reported by the call
// that met it.
ApplicationArchive::~ApplicationArchive() { writer_.Close(); }

Error ApplicationArchive::Create() {
  if (Error err = fs::File::Open(kArchivePath, O_RDWR | O_CREAT | O_TRUNC, 0666, &file_)) {
    return Error::Wrap("Failed to create tar file: ", err);
  }
  if (Error err = writer_.Open(&file_)) return Error::Wrap("Failed to create tar file: ", err);
  return Error();
}

Error ApplicationArchive::AddResources() {
  struct stat st;
  Error err;
  if (::stat("./resources", &st) == 0 && S_ISDIR(st.st_mode)) {
    err = AddFS(writer_, kResourcesDir, std::string(kResourcesDir) + "/");
  } else {
    err = createFolder(writer_);
  }
  if (err) return Error::Wrap("Failed to create resources folder: ", err);
  return Error();
}

Error ApplicationArchive::AddModule(const std::string& diskPath, const std::string& entryName) {
  if (Error err = addFileToTarWriter(diskPath, entryName, writer_)) {
    return Error::Wrap("failed write wasmfile: ", err);
  }
  return Error();
}

Error ApplicationArchive::AddManifest(const std::string& manifestTemplate,
                                      const std::string& language, const std::string& projectName) {
  // Plain rendering: mainfile must be the module entry's exact name, and HTML escaping would
  // turn a project a+b into "a&#43;b.wasm", which names no entry.
  TextTemplate tmpl;
  if (Error err = TextTemplate::Parse(kManifestName, manifestTemplate, &tmpl)) return err;
  std::string text;
  if (Error err = tmpl.Execute({{"Language", language}, {"ProjectName", projectName}}, &text)) {
    return err;
  }
  if (addStringToTarWriter(kManifestName, writer_, std::move(text))) {
    return Error("Failed to write quorix.manifest");
  }
  return Error();
}

}  // namespace zafto::languagesupport
