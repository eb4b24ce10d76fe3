/*
 * Serves a fixed, in-memory file tree held as an array of entries, each with a path, a directory
 * flag and a pointer and size for its bytes. Every operation first resolves its path with Find, an
 * exact match against the stored paths. ReadDir derives a directory's children from the paths
 * alone, ReadFile returns a view straight into an entry's bytes, and Open fills an EmbeddedReader
 * that streams those bytes or fails on reads from a directory.
 */
#include "platform/embedfs.h"

#include <algorithm>

namespace zafto {

namespace {

// A path is a sequence of non-empty elements joined by single slashes: "a/b" passes, while "",
// "/a", "a/", "a//b", "./a" and "a/.." fail.
bool validPath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view elem = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Error fail(std::string_view op, std::string_view path, std::string_view reason) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += reason;
  return Error(std::move(message));
}

}  // namespace

// Linear scan in array order; the first entry whose path matches exactly is returned.
const EmbeddedEntry* EmbeddedTree::Find(std::string_view path) const {
  if (!validPath(path)) return nullptr;
  for (size_t i = 0; i < count_; ++i) {
    if (path == entries_[i].Path) return &entries_[i];
  }
  return nullptr;
}

Error EmbeddedTree::ReadDir(std::string_view path, std::vector<DirEntry>* out) const {
  out->clear();
  const EmbeddedEntry* dir = Find(path);
  if (dir == nullptr) return fail("open", path, "file does not exist");
  if (!dir->IsDir) return fail("read", path, "not a directory");
  for (size_t i = 0; i < count_; ++i) {
    std::string_view p = entries_[i].Path;
    // Keeps only paths that start with path followed by "/" and have more after it: for path "a",
    // "ab" fails the slash test and "a/" fails the length test.
    if (p.size() <= path.size() + 1 || p.substr(0, path.size()) != path || p[path.size()] != '/') {
      continue;
    }
    std::string_view name = p.substr(path.size() + 1);
    // Only direct children are listed, so for path "a" the entry "a/b/c" (name "b/c") is skipped.
    if (name.find('/') != std::string_view::npos) continue;
    out->push_back(DirEntry{std::string(name), entries_[i].IsDir});
  }
  std::sort(out->begin(), out->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return Error();
}

Error EmbeddedTree::ReadFile(std::string_view path, std::string_view* out) const {
  const EmbeddedEntry* file = Find(path);
  if (file == nullptr) return fail("open", path, "file does not exist");
  // On success *out points into the entry's own bytes, so it stays valid only as long as those
  // bytes do.
  if (file->IsDir) return fail("read", path, "is a directory");
  *out = std::string_view(reinterpret_cast<const char*>(file->Data), file->Size);
  return Error();
}

Error EmbeddedTree::Open(std::string_view path, EmbeddedReader* out) const {
  const EmbeddedEntry* entry = Find(path);
  if (entry == nullptr) return fail("open", path, "file does not exist");
  out->isDir_ = entry->IsDir;
  // dirPath_ is kept only so that Read can name the directory in its error.
  out->dirPath_ = entry->IsDir ? std::string(path) : std::string();
  out->bytes_ = StringReader(
      entry->IsDir ? std::string_view()
                   : std::string_view(reinterpret_cast<const char*>(entry->Data), entry->Size));
  return Error();
}

// A directory opens without error, but every Read on it fails and reports zero bytes.
Error EmbeddedReader::Read(char* buf, size_t cap, size_t* n) {
  if (isDir_) {
    *n = 0;
    return fail("read", dirPath_, "is a directory");
  }
  return bytes_.Read(buf, cap, n);
}

}  // namespace zafto
