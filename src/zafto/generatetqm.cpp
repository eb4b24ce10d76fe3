#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/fs.h"
#include "platform/output.h"
#include "tqm/tqmutils.h"
#include "zafto/commands.h"

namespace zafto {

namespace {

// Links are followed; anything but a directory passes, so the archive may be a link, a pipe or a
// device.
bool fileExists(const std::string& path) {
  struct stat st;
  return !fs::Stat(path, &st) && !S_ISDIR(st.st_mode);
}

Error failure(const Error& cause) { return Error::Wrap("Error generating tqm ", cause); }

}  // namespace

Error writeTqm(const std::string& outputFile, const std::string& appDir) {
  // Joined as plain text: the argument is not cleaned before the tests.
  std::string dir = appDir;
  if (!fileExists(appDir + "/target.tar")) {
    dir = appDir + "/target/";
    if (!fileExists(dir + "/target.tar")) {
      return Error("The given quorix application directory is invalid");
    }
  }
  std::string absDir;
  if (Error err = fs::Abs(dir, &absDir)) return failure(err);
  std::string text;
  if (Error err = tqm::GenerateQuorixTqm(absDir, &text)) return failure(err);

  // A configuration cut short is no configuration: a failed write is reported, on standard output
  // too, where the line may well meet the same fault and only the exit status can tell.
  if (outputFile.empty()) {
    if (Error err = fs::WriteFd(STDOUT_FILENO, {}, text)) return failure(err);
    return Error();
  }
  // Opened only now, so that a failure above leaves an existing file as it was.
  fs::File file;
  if (Error err = fs::File::Open(outputFile, O_WRONLY | O_CREAT | O_TRUNC, 0664, &file)) {
    return failure(err);
  }
  if (Error err = file.Write(text)) return failure(err);
  // Some file systems report a failed write only at the close.
  if (Error err = file.Close()) return failure(err);
  return Error();
}

Error generateTqm(const std::string& outputFile, const std::string& appDir) {
  if (Error err = writeTqm(outputFile, appDir)) {
    WriteStdout(err.Message() + "\n");
    Exit(2);
  }
  return Error();
}

}  // namespace zafto
