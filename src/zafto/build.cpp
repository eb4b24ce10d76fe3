/*
 * Carries out the build command. It checks that the directory exists and is a directory, opens and
 * parses its quorix.project, picks the handler for the project's language and hands it the build.
 * Each failure prints one line on standard output and ends the process with status 2.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "model/projectfile.h"
#include "platform/fs.h"
#include "platform/output.h"
#include "zafto/commands.h"
#include "zafto/parseprojectfile.h"

namespace zafto {

namespace {

// Never returns, so the checks below need no else branches.
[[noreturn]] void fail(const std::string& line) {
  WriteStdout(line);
  Exit(2);
}

}  // namespace

void buildProject(const std::string& projectDir, const std::string& wizerPath) {
  struct stat st;
  if (Error err = fs::Stat(projectDir, &st)) {
    fail("Could not open project directory: " + err.Message() + "\n");
  }
  if (!S_ISDIR(st.st_mode)) fail("The project " + projectDir + " is not a directory\n");

  // The file stays open through the build and is closed when this function returns.
  fs::File file;
  // Any failure to open is reported as the file being absent, whatever its real cause.
  if (fs::File::Open(projectDir + "/quorix.project", O_RDONLY, 0, &file)) {
    fail("The project " + projectDir + " does not contain a quorix.project file\n");
  }
  model::ProjectFile project;
  if (ParseProjectFile(file, &project)) {
    fail("Error reading quorix.project in project " + projectDir + "\n");
  }

  languagesupport::ProjectHandlerInterface* handler = nullptr;
  // The loop has no break, so if a language appeared twice the later entry would win.
  for (const auto& [language, candidate] : supportedlanguages) {
    if (language == project.Language) handler = candidate.get();
  }
  if (handler == nullptr) fail(project.Language + " is not a supported language\n");

  // Copied first because project is moved into Build and the name is still needed for the final
  // message.
  std::string projectName = project.ProjectName;
  StdoutWriter out;
  if (Error err = handler->Build(out, projectDir, std::move(project), wizerPath)) {
    fail("Failed to build project " + err.Message() + "\n");
  }
  WriteStdout("Build project " + projectName + "\n");
}

}  // namespace zafto
