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

// Copies file's bytes until its end into the current entry. A read failure is "read path: reason";
// a refusal of the writer (the file grew past its header's size, say) is the writer's error.
Error CopyInto(TarWriter& writer, fs::File& file, char* chunk) {
  for (;;) {
    size_t n = 0;
    if (Error err = file.Read(chunk, kCopyChunk, &n)) return err;
    if (n == 0) return Error();
    if (Error err = writer.Write(std::string_view(chunk, n))) return err;
  }
}

std::unique_ptr<char[]> NewChunk() { return std::unique_ptr<char[]>(new char[kCopyChunk]); }

constexpr const char* kNonRegular = "tar: cannot add non-regular file";

// What the walk saw of an entry, through the descriptor of the directory that lists it.
struct Seen {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;
  struct timespec mtime = {0, 0};
};

Seen SeenFrom(const struct stat& st) {
  return Seen{st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtim};
}

struct Listed {
  std::string name;
  int status_errno = 0;  // the status could not be had; seen is empty
  Seen seen;
};

// The descriptor must be the very entry the walk saw: a name swapped for a link, a pipe or
// another file between the status and the open is refused, never read.
Error CheckOpened(int fd, const Seen& seen, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
  if ((st.st_mode & S_IFMT) != (seen.mode & S_IFMT) || st.st_dev != seen.dev ||
      st.st_ino != seen.ino) {
    return Error(kNonRegular);
  }
  return Error();
}

// The walk of AddFS: depth first, each directory's entries in byte order of their names. A
// directory is opened, checked, listed whole with every entry's status, and closed before any of
// its entries is visited, so the walk holds at most one directory and one file open at any depth,
// and the stack of pending listings lives on the heap, not on the call stack.
class TreeWalk {
 public:
  TreeWalk(TarWriter& writer, const std::string& dir, const std::string& prefix)
      : writer_(writer), dir_(dir), prefix_(prefix), chunk_(NewChunk()) {}

  Error Run() {
    struct stat st;
    if (::stat(dir_.c_str(), &st) != 0) return SysError("stat", dir_, errno);
    // dir itself gets no entry; a file in its place has nothing below it.
    if (!S_ISDIR(st.st_mode)) return Error();
    std::vector<Frame> pending(1);
    pending[0].rel = ".";
    if (Error err = List(".", SeenFrom(st), &pending[0].entries)) return err;
    while (!pending.empty()) {
      Frame& top = pending.back();
      if (top.next == top.entries.size()) {
        pending.pop_back();
        continue;
      }
      const Listed entry = std::move(top.entries[top.next++]);
      const std::string rel = top.rel == "." ? entry.name : top.rel + "/" + entry.name;
      if (Error err = Visit(rel, entry)) return err;
      if (!S_ISDIR(entry.seen.mode)) continue;
      Frame below;
      below.rel = rel;
      if (Error err = List(rel, entry.seen, &below.entries)) return err;
      pending.push_back(std::move(below));
    }
    return Error();
  }

 private:
  struct Frame {
    std::string rel;  // "." for dir itself
    std::vector<Listed> entries;
    size_t next = 0;
  };

  std::string DiskPath(const std::string& rel) const {
    return rel == "." ? dir_ : dir_ + "/" + rel;
  }

  // Reads the directory's entries and their statuses (links not followed), sorted by name.
  Error List(const std::string& rel, const Seen& seen, std::vector<Listed>* out) {
    const std::string path = DiskPath(rel);
    // dir itself may be reached through a link; nothing below it may.
    const int follow = rel == "." ? 0 : O_NOFOLLOW;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | follow);
    if (fd < 0) {
      // Where a directory was listed a moment ago, a link or a file now stands.
      if (rel != "." && (errno == ELOOP || errno == ENOTDIR)) return Error(kNonRegular);
      return SysError("open", path, errno);
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int saved = errno;
      ::close(fd);
      return SysError("open", path, saved);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, &::closedir);
    if (Error err = CheckOpened(fd, seen, path)) return err;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) return SysError("readdirent", path, errno);
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      Listed entry;
      entry.name = e->d_name;
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.seen = SeenFrom(st);
      } else {
        entry.status_errno = errno;
      }
      out->push_back(std::move(entry));
    }
    // std::string compares as unsigned char: byte order.
    std::sort(out->begin(), out->end(),
              [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return Error();
  }

  // The per-entry step: status, header, and for a file its bytes.
  Error Visit(const std::string& rel, const Listed& entry) {
    const std::string path = DiskPath(rel);
    if (entry.status_errno != 0) return SysError("lstat", path, entry.status_errno);
    const Seen& seen = entry.seen;
    const bool isDir = S_ISDIR(seen.mode);
    if (!isDir && !S_ISREG(seen.mode)) return Error(kNonRegular);

    TarWriter::Header h;
    h.name = prefix_ + rel;
    if (isDir) h.name += '/';
    h.is_dir = isDir;
    h.mode = seen.mode & 07777;
    h.size = isDir ? 0 : static_cast<int64_t>(seen.size);
    h.mtime = seen.mtime;
    h.uid = seen.uid;
    h.gid = seen.gid;
    h.uname = Owners().User(seen.uid);
    h.gname = Owners().Group(seen.gid);
    if (Error err = writer_.WriteHeader(h)) return err;
    if (isDir) return Error();

    // Without blocking: a pipe swapped in must not hold the build up before it is refused.
    fs::File file;
    if (Error err = fs::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &file)) {
      return err.SysErrno() == ELOOP ? Error(kNonRegular) : err;
    }
    if (Error err = CheckOpened(file.Fd(), seen, path)) return err;
    return CopyInto(writer_, file, chunk_.get());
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
  fs::File file;
  if (Error err = fs::File::Open(path, O_RDONLY, 0, &file)) {
    return failure("Could not open file '", "', got error '", err);
  }
  struct stat st;
  if (::fstat(file.Fd(), &st) != 0) {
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
  if (Error err = CopyInto(writer, file, NewChunk().get())) {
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
