#include "languagesupport/helpers.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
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

OwnerNames& owners() {
  static OwnerNames* names = new OwnerNames();  // never destroyed: used until the process ends
  return *names;
}

// Copies the bytes of file, whose header announced size of them, into the current entry. Each
// read asks for one byte more than the entry still lacks, so the read that completes the entry
// also shows whether the file goes on: no read is spent on finding the end of a file of the size
// announced. A file that grew is refused by the writer with its error; one that shrank leaves its
// entry short, which the next header or the close reports. A read failure is "read path: reason".
Error copyInto(TarWriter& writer, fs::File& file, int64_t size, char* chunk) {
  auto remaining = static_cast<uint64_t>(size);
  for (;;) {
    const size_t want = remaining < kCopyChunk ? static_cast<size_t>(remaining) + 1 : kCopyChunk;
    size_t n = 0;
    if (Error err = file.Read(chunk, want, &n)) return err;
    if (n == 0) return Error();
    if (Error err = writer.Write(std::string_view(chunk, n))) return err;
    remaining -= n;
    if (remaining == 0 && n < want) return Error();
  }
}

std::unique_ptr<char[]> newChunk() { return std::unique_ptr<char[]>(new char[kCopyChunk]); }

constexpr const char* kNonRegular = "tar: cannot add non-regular file";

// The descriptor must be the very entry the walk saw: a name swapped for a link, a pipe or
// another file between the status and the open is refused, never read.
Error checkOpened(const fs::File& opened, const struct stat& seen) {
  struct stat st;
  if (Error err = opened.Stat(&st)) return err;
  if ((st.st_mode & S_IFMT) != (seen.st_mode & S_IFMT) || st.st_dev != seen.st_dev ||
      st.st_ino != seen.st_ino) {
    return Error(kNonRegular);
  }
  return Error();
}

// The walk of AddFS: depth first, each directory's entries in byte order of their names. Each
// entry is looked at in its turn: its status, taken through its directory's descriptor (a link
// not followed), makes its header, and what is opened, through the same descriptor, must be that
// entry. So an entry replaced, grown or chmodded after its directory was listed is archived as it
// is when its turn comes, and a name that meanwhile leads elsewhere never brings in foreign
// bytes. A listing holds names only.
//
// A directory stays on the walk's stack only while it still has entries to visit: one whose last
// entry is a subdirectory hands over to it. Of the directories on the stack, dir itself and the
// deepest few keep their descriptors; the others give theirs up and get it back, through ".."
// from the directory finished last, when their turn comes again, so however deep the tree, the
// walk holds a bounded number of descriptors. The stack lives on the heap, not on the call stack.
class TreeWalk {
 public:
  TreeWalk(TarWriter& writer, const std::string& dir, const std::string& prefix)
      : writer_(writer), dir_(dir), prefix_(prefix), chunk_(newChunk()) {}

  Error Run() {
    struct stat st;
    if (Error err = fs::Stat(dir_, &st)) return err;
    // dir itself gets no entry; a file in its place has nothing below it.
    if (!S_ISDIR(st.st_mode)) return Error();
    std::vector<Frame> pending(1);
    pending[0].Rel = ".";
    // dir itself may be reached through a link; nothing below it may.
    if (Error err = fs::File::Open(dir_, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0, &pending[0].Dir)) {
      return err;
    }
    if (Error err = List(st, &pending[0])) return err;
    while (!pending.empty()) {
      Frame& top = pending.back();
      if (top.Next == top.Names.size()) {
        Frame done = std::move(top);
        pending.pop_back();
        if (!pending.empty() && pending.back().Dir.Fd() < 0) {
          if (Error err = Reopen(pending[0], done, &pending.back())) return err;
        }
        continue;
      }
      const std::string& name = top.Names[top.Next++];
      std::string rel = top.Rel == "." ? name : top.Rel + "/" + name;
      Frame below;
      if (Error err = Visit(top, name, rel, &below)) return err;
      if (below.Dir.Fd() < 0) continue;
      if (top.Next == top.Names.size()) pending.pop_back();
      pending.push_back(std::move(below));
      // dir itself keeps its descriptor: it is where every reopening could start over.
      if (pending.size() > kOpenDirs + 1) pending[pending.size() - kOpenDirs - 1].Dir = fs::File();
    }
    return Error();
  }

 private:
  // The directories below dir that keep their descriptors while the walk is deeper in the tree.
  static constexpr size_t kOpenDirs = 8;

  struct Frame {
    fs::File Dir;      // closed while deeper directories hold the walk's descriptors
    std::string Rel;   // "." for dir itself
    size_t Depth = 0;  // the number of names in Rel
    dev_t Dev = 0;     // the directory's identity, for its reopening
    ino_t Ino = 0;
    std::vector<std::string> Names;
    size_t Next = 0;
  };

  // Gives frame its directory back: through ".." from done, the directory below it that the walk
  // has just finished, or, where done was moved away from below it, down from dir itself by the
  // names on the way, no link followed. Either way it must be the very directory listed before;
  // one that was itself moved away is refused.
  Error Reopen(const Frame& root, const Frame& done, Frame* frame) const {
    const std::string path = DiskPath(frame->Rel);
    std::vector<std::string> steps(done.Depth - frame->Depth, "..");
    if (!Follow(done.Dir, steps, path, frame)) {
      steps.clear();
      for (size_t from = 0, to = 0; to != std::string::npos; from = to + 1) {
        to = frame->Rel.find('/', from);
        steps.push_back(frame->Rel.substr(from, to - from));
      }
      if (!Follow(root.Dir, steps, path, frame)) {
        return Error("tar: directory " + path + " moved while it was archived");
      }
    }
    return Error();
  }

  // Opens the directories named by steps one after the other, starting at start; true when that
  // leads to frame's own directory, which frame then holds under the name path.
  static bool Follow(const fs::File& start, const std::vector<std::string>& steps,
                     const std::string& path, Frame* frame) {
    fs::File at;
    const fs::File* from = &start;
    for (const std::string& step : steps) {
      fs::File next;
      if (fs::File::OpenAt(*from, step, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK,
                           &next)) {
        return false;
      }
      at = std::move(next);
      from = &at;
    }
    struct stat st;
    if (at.Stat(&st) || st.st_dev != frame->Dev || st.st_ino != frame->Ino) return false;
    frame->Dir = std::move(at);
    return true;
  }

  std::string DiskPath(const std::string& rel) const {
    return rel == "." ? dir_ : dir_ + "/" + rel;
  }

  // Every entry stays one that a path can name, as whoever unpacks the archive will name it: an
  // entry deeper than that is refused with the system's own reason. This also bounds the walk's
  // depth, and the memory its pending listings take.
  static Error CheckPathLength(const std::string& path) {
    if (path.size() >= PATH_MAX) return SysError("open", path, ENAMETOOLONG);
    return Error();
  }

  // Reads the names of the directory frame->Dir, which must be the entry the walk looked at.
  static Error List(const struct stat& seen, Frame* frame) {
    if (Error err = checkOpened(frame->Dir, seen)) return err;
    frame->Dev = seen.st_dev;
    frame->Ino = seen.st_ino;
    return fs::ReadDir(frame->Dir, &frame->Names);
  }

  // The per-entry step: status, header, and for a file its bytes; for a directory, its listing
  // goes to *below.
  Error Visit(const Frame& parent, const std::string& name, const std::string& rel, Frame* below) {
    const std::string path = DiskPath(rel);
    struct stat st;
    if (Error err = fs::LstatAt(parent.Dir, name, path, &st)) return err;
    const bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode)) return Error(kNonRegular);

    TarWriter::Header h;
    h.Name = prefix_ + rel;
    if (isDir) h.Name += '/';
    h.IsDir = isDir;
    h.Mode = st.st_mode & 07777;
    h.Size = isDir ? 0 : static_cast<int64_t>(st.st_size);
    h.Mtime = st.st_mtim;
    h.Uid = st.st_uid;
    h.Gid = st.st_gid;
    h.Uname = owners().User(st.st_uid);
    h.Gname = owners().Group(st.st_gid);
    if (Error err = writer_.WriteHeader(h)) return err;
    if (Error err = CheckPathLength(path)) return err;

    // Without blocking: a pipe swapped in must not hold the build up before it is refused.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (isDir ? O_DIRECTORY : 0);
    fs::File opened;
    if (Error err = fs::File::OpenAt(parent.Dir, name, path, flags, &opened)) {
      // Where the entry stood a moment ago, a link or something of another kind now stands.
      const int e = err.SysErrno();
      return e == ELOOP || (isDir && e == ENOTDIR) ? Error(kNonRegular) : err;
    }
    if (isDir) {
      below->Dir = std::move(opened);
      below->Rel = rel;
      below->Depth = parent.Depth + 1;
      return List(st, below);
    }
    if (Error err = checkOpened(opened, st)) return err;
    return copyInto(writer_, opened, h.Size, chunk_.get());
  }

  TarWriter& writer_;
  const std::string& dir_;
  const std::string& prefix_;
  std::unique_ptr<char[]> chunk_;
};

}  // namespace

Error AddFS(TarWriter& writer, const std::string& dir, const std::string& prefix) {
  // Whatever stops the walk, the entries written before it reach the file before AddFS returns,
  // and a failure to write them is AddFS's own.
  writer.BeginBatch();
  Error err = TreeWalk(writer, dir, prefix).Run();
  Error written = writer.EndBatch();
  return err ? err : written;
}

// The buffer is taken by value, as the archive steps hand it over: the caller's stays untouched.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
Error addStringToTarWriter(const std::string& name, TarWriter& writer, std::string content) {
  TarWriter::Header h;
  h.Name = name;
  h.Mode = 0644;
  h.Size = static_cast<int64_t>(content.size());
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
  if (Error err = file.Stat(&st)) {
    return failure("Could not get stat for file '", "', got error '", err);
  }
  TarWriter::Header h;
  h.Name = name;
  h.Mode = st.st_mode & 0777;
  h.Size = static_cast<int64_t>(st.st_size);
  h.Mtime = st.st_mtim;
  if (Error err = writer.WriteHeader(h)) {
    return failure("Could not write header for file '", "', got error '", err);
  }
  if (Error err = copyInto(writer, file, h.Size, newChunk().get())) {
    return failure("Could not copy the file '", "' data to the tarball, got error '", err);
  }
  return Error();
}

Error createFolder(TarWriter& writer) {
  TarWriter::Header h;
  h.Name = kResourcesDir;
  h.IsDir = true;
  return writer.WriteHeader(h);
}

// Only on a return before Close(): the step that failed has been reported, and the close adds
// the end only to an archive whose every write succeeded.
ApplicationArchive::~ApplicationArchive() { writer_.Close(); }

Error ApplicationArchive::Close() {
  if (Error err = writer_.Close()) return Error::Wrap("Failed to close tar file: ", err);
  if (Error err = file_.Close()) return Error::Wrap("Failed to close tar file: ", err);
  return Error();
}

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
  if (!fs::Stat("./resources", &st) && S_ISDIR(st.st_mode)) {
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
