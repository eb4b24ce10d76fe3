#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "languagesupport/projecthandlerinterface.h"
#include "platform/error.h"

// The commands' functions, called by the dispatcher in main.cpp. Each prints its own messages;
// those marked "ends the process" end it themselves on a failure with the command's status.
namespace zafto {

// build: ends the process (2) on a failure.
void buildProject(const std::string& projectDir, const std::string& wizerPath);
// validate: ends the process (1) when a check failed.
void validateDeveloperEnvironment();
// list-templates: ends the process (1) when the templates cannot be read.
void listTemplates();
// new: ends the process (2) on a failure.
void createNewProject(const std::string& templateName, const std::string& projectName,
                      const std::string& destDir, const std::string& libPath);
// generate-tqm: ends the process (2) on a failure; returns no error otherwise.
Error generateTqm(const std::string& outputFile, const std::string& appDir);
// generateTqm's work without ending the process, so that run can remove its temporary file first.
// A failure comes back with the message that the caller prints as one line before exit status 2.
Error writeTqm(const std::string& outputFile, const std::string& appDir);
// run: ends the process (2) on failures of its own; returns the failure to start the daemon.
Error runQuorixApp(const std::string& appDir);

// The language table: "javascript" to a JsProjectHandler, then "rust" to a RustProjectHandler.
using LanguageTable =
    std::vector<std::pair<std::string, std::unique_ptr<languagesupport::ProjectHandlerInterface>>>;
extern const LanguageTable supportedlanguages;

// Ends the process with status; output is unbuffered, so nothing is pending.
[[noreturn]] void Exit(int status);

}  // namespace zafto
