#pragma once

#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/tarwriter.h"
#include "platform/texttemplate.h"

// The application archive target/target.tar and the operations that fill it. Paths are relative
// to the project directory, which Build has made the working directory.
namespace zafto::languagesupport {

// What ValidateDependencies of either handler returns when a check failed; the checks' own lines
// have said which.
constexpr const char* kDependenciesNotMet =
    "one or more dependencies are not met see output for details";

// Adds every directory and regular file below dir (not dir itself) with names prefix + path.
Error AddFS(TarWriter& writer, const std::string& dir, const std::string& prefix);

// Entry from bytes: mode 0644, time 0, ids 0, empty names.
Error addStringToTarWriter(const std::string& name, TarWriter& writer, std::string content);
// Entry from a file on disk, streamed in pieces.
Error addFileToTarWriter(const std::string& path, const std::string& name, TarWriter& writer);
// The single directory entry "resources" used when the project has no resources directory.
Error createFolder(TarWriter& writer);

// The archive of one Build: creates (or truncates) target/target.tar, mode 0666 before umask.
// Close() is the build's last step; on a return before it, the archive's writer is closed when the
// archive goes away, and what that close meets stays unreported, as the step that failed first
// has been reported.
class ApplicationArchive {
 public:
  ApplicationArchive() = default;
  ~ApplicationArchive();
  ApplicationArchive(const ApplicationArchive&) = delete;
  ApplicationArchive& operator=(const ApplicationArchive&) = delete;

  // "Failed to create tar file: " and the cause's message
  Error Create();
  // "./resources" as a tree, or the single "resources" entry;
  // "Failed to create resources folder: " and the cause's message
  Error AddResources();
  // "failed write wasmfile: " and the cause's message
  Error AddModule(const std::string& diskPath, const std::string& entryName);
  // Renders manifestTemplate ("quorix.manifest") with Language and ProjectName and adds it;
  // the renderer's error unchanged, or "Failed to write quorix.manifest".
  Error AddManifest(const std::string& manifestTemplate, const std::string& language,
                    const std::string& projectName);
  // Completes the last entry, writes the two zero blocks and closes the file; "Failed to close
  // tar file: " and the cause's message.
  Error Close();
  // The tar writer the steps above fill.
  TarWriter& Tar() { return writer_; }

 private:
  // Declared first, so that it is closed after the writer.
  fs::File file_;
  TarWriter writer_;
};

}  // namespace zafto::languagesupport
