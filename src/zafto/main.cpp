#include <signal.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/options.h"
#include "platform/output.h"
#include "zafto/commands.h"

namespace zafto {
namespace {

using options::OptionSet;

// The invocation name exactly as received, directory part included, for the help texts.
std::string programname;
// Behind -v of every command; accepted everywhere, read nowhere.
bool verbose = false;

// One option set per command. Defined together in this order so that start-up builds them in
// this order.
OptionSet validateCmd("validate");
OptionSet listTemplatesCmd("list-templates");
OptionSet newCmd("new");
OptionSet buildCmd("build");
OptionSet generateTqmCmd("generate-tqm");
OptionSet runCmd("run");
OptionSet helpCmd("help");

// The general help text, cut where the invocation name goes: it stands before each piece.
constexpr std::string_view kGeneralHelp[] = {
    " is the tool for managing quORIX application projects\n\nUsage:\n\t",
    " <command> [arguments...]\n\nThe commands are:\n\n"
    "\thelp\t\tprints this message\n"
    "\tlist-templates\tlist all available templates\n"
    "\tnew\t\tcreates a new project\n"
    "\tvalidate\tvalidates that the currrent environment has all dependencies installed\n"
    "\tgenerate-tqm\tgenerates a TQM that loads the given quorix app\n"
    "\trun\t\trun the specified quorix app\n"
    "\tbuild\t\tbuilds the project\n",
};

// Without an option set: the general help on stdout. With one: the optional error line and the
// usage line on stdout, the option list on stderr.
void printUsage(const OptionSet* cmd, std::string_view message,
                const std::vector<std::string>& positionalHint) {
  if (cmd == nullptr) {
    std::string text(programname);
    text += kGeneralHelp[0];
    text += programname;
    text += kGeneralHelp[1];
    WriteStdout(text);
    return;
  }
  if (!message.empty()) {
    WriteStdout("[ERROR] " + std::string(message) + "\n\n");
  }
  std::string hint;
  for (size_t i = 0; i < positionalHint.size(); ++i) {
    if (i > 0) {
      hint += ' ';
    }
    hint += positionalHint[i];
  }
  WriteStdout("Usage:\n\t" + programname + " " + cmd->Name() + " [options] " + hint +
              "\n\nOptions:\n");
  cmd->PrintDefaults();
}

// The signals that end a process for a write: to a reader that went away, and past the file size
// limit. Blocked, each leaves the write failing instead (EPIPE, EFBIG).
void blockWriteSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGXFSZ);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
}

// The directory argument of new, build, generate-tqm and run: the first argument left after the
// options, even an empty one.
std::string directoryArgument(const OptionSet& cmd) {
  return cmd.Args().empty() ? "." : cmd.Args().front();
}

const std::vector<std::string> kDirectoryHint = {"[directory]"};

// The absolute directory for new and build; a relative path needs the working directory, and
// without it the command cannot go on.
std::string absoluteDirectoryOrExit(OptionSet* cmd) {
  std::string abs;
  if (fs::Abs(directoryArgument(*cmd), &abs)) {
    printUsage(cmd, "Invalid destination directory.", kDirectoryHint);
    Exit(1);
  }
  return abs;
}

// The values of the command-specific options, which main holds for the one command that runs.
struct OptionValues {
  std::string TemplateName;  // new -t
  std::string LibPath;       // new -i
  std::string OutputFile;    // generate-tqm -O
  std::string WizerPath;     // build -x
};

// A text option that a command has beside -v.
struct TextOption {
  const char* Name;
  const char* DefaultValue;
  const char* Usage;
  std::string OptionValues::*Value;
};

// Carries out a command once its options are parsed. Returns the exit status, unless the command
// ends the process itself.
using CommandFunction = int (*)(OptionSet* cmd, const OptionValues& values);

int newCommand(OptionSet* cmd, const OptionValues& values) {
  if (values.TemplateName.empty()) {
    printUsage(cmd,
               "No template specified. Use the list-templates command for a list of available "
               "templates.",
               kDirectoryHint);
    return 1;
  }
  std::string dir = absoluteDirectoryOrExit(cmd);
  createNewProject(values.TemplateName, fs::Base(dir), dir, values.LibPath);
  return 0;
}

int buildCommand(OptionSet* cmd, const OptionValues& values) {
  std::string dir = absoluteDirectoryOrExit(cmd);
  buildProject(dir, values.WizerPath);
  return 0;
}

int generateTqmCommand(OptionSet* cmd, const OptionValues& values) {
  // It reports its own failures and ends the process; a returned value carries nothing more.
  (void)generateTqm(values.OutputFile, directoryArgument(*cmd));
  return 0;
}

int runCommand(OptionSet* cmd, const OptionValues& /*values*/) {
  if (Error err = runQuorixApp(directoryArgument(*cmd))) {
    // "Starting kolbret" is already on the line.
    WriteStdout("\nError running kolbretd: " + err.Message() + "\n");
    return 2;
  }
  return 0;
}

int validateCommand(OptionSet* /*cmd*/, const OptionValues& /*values*/) {
  validateDeveloperEnvironment();
  return 0;
}

int listTemplatesCommand(OptionSet* /*cmd*/, const OptionValues& /*values*/) {
  listTemplates();
  return 0;
}

int helpCommand(OptionSet* /*cmd*/, const OptionValues& /*values*/) {
  printUsage(nullptr, "", {});
  return 0;
}

// One entry per command: its option set, whose name is the command's name and which serves its
// help request and usage; the options it has beside -v; and its function.
struct Command {
  OptionSet* Options;
  std::vector<TextOption> TextOptions;
  CommandFunction Function;
};

// The command table, built at start-up after the option sets.
const Command subcommands[] = {
    {&listTemplatesCmd, {}, listTemplatesCommand},
    {&newCmd,
     {{"t", "", "Which template to use when creating a new project", &OptionValues::TemplateName},
      {"i", "",
       "Path to quorix library. Will default to \"/opt/zafto/quorix-js\" for javascript "
       "applications and \"/opt/zafto/quorix-rs\" for Rust applications",
       &OptionValues::LibPath}},
     newCommand},
    {&validateCmd, {}, validateCommand},
    {&buildCmd, {{"x", "/opt/zafto/wizer", "Wizer-path", &OptionValues::WizerPath}}, buildCommand},
    {&generateTqmCmd,
     {{"O", "", "File to write the generated TQM to. Default is to write to stdout",
       &OptionValues::OutputFile}},
     generateTqmCommand},
    {&runCmd, {}, runCommand},
    {&helpCmd, {}, helpCommand},
};

const Command* findCommand(std::string_view name) {
  for (const Command& command : subcommands) {
    if (command.Options->Name() == name) return &command;
  }
  return nullptr;
}

void setupCommonFlags() {
  for (const Command& command : subcommands) {
    command.Options->BoolVar(&verbose, "v", false, "Output verbose information");
  }
}

int run(int argc, char** argv) {
  programname = argc > 0 ? argv[0] : "";
  if (argc < 2) {
    printUsage(nullptr, "", {});
    return 1;
  }

  OptionValues values;
  setupCommonFlags();
  for (const Command& command : subcommands) {
    for (const TextOption& option : command.TextOptions) {
      command.Options->StringVar(&(values.*option.Value), option.Name, option.DefaultValue,
                                 option.Usage);
    }
  }

  std::string_view name = argv[1];
  const Command* command = findCommand(name);
  if (command == nullptr) {
    WriteStdout("[ERROR] unknown subcommand '" + std::string(name) + "'\n");
    return 1;
  }
  command->Options->ParseOrExit(std::vector<std::string>(argv + 2, argv + argc));
  return command->Function(command->Options, values);
}

}  // namespace
}  // namespace zafto

int main(int argc, char** argv) {
  // A reader that went away must not kill the tool halfway through a message: the write fails,
  // is ignored like any other write failure, and the exit status stays the command's. Nor may a
  // write past the file size limit: it fails with "file too large", reported by the step that
  // made it, as a full disk is. Blocked, not ignored, so that the programs the tool starts (with
  // an empty mask) keep the default.
  zafto::blockWriteSignals();
  zafto::Exit(zafto::run(argc, argv));
}
