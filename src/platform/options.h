#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/output.h"

// Command-line option sets: one per command, each defining its options and parsing the
// arguments that follow the command name.
namespace zafto::options {

// How a parse ended. kHelp and kError have already written their texts.
enum class ParseOutcome { kParsed, kHelp, kError };

class OptionSet {
 public:
  explicit OptionSet(std::string name);
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  const std::string& Name() const { return name_; }

  // Defines an option whose value lands in *target, which receives the default at once.
  // Names are case-sensitive.
  void BoolVar(bool* target, std::string name, bool value, std::string usage);
  void StringVar(std::string* target, std::string name, std::string value, std::string usage);

  // Parses the arguments after the command name. On an option error it writes the diagnostic
  // line, "Usage of NAME:\n" and the option list; on "h" or "help" the last two alone.
  ParseOutcome Parse(const std::vector<std::string>& args);
  // Parse, then end the process: status 2 after an error, 0 after a help request. The tool's
  // one place below the front end that ends the process, because every command wants exactly
  // this and nothing of the command has started yet.
  void ParseOrExit(const std::vector<std::string>& args);
  // The arguments left after the options (valid after Parse returned kParsed).
  const std::vector<std::string>& Args() const { return args_; }

  // Writes the option list, sorted by name, one write per entry.
  void PrintDefaults() const;
  // Where diagnostics and option lists go; nullptr (the default) is standard error.
  void SetOutput(Writer* output) { output_ = output; }

 private:
  struct Option {
    std::string Name;
    std::string Usage;
    std::string DefaultText;  // as shown: the text itself, or "true"/"false"
    bool* BoolTarget = nullptr;
    std::string* StringTarget = nullptr;
  };

  void Write(std::string_view text) const;
  // Writes "Usage of NAME:\n" and the option list.
  void Usage() const;
  ParseOutcome Fail(std::string_view diagnostic);
  const Option* Find(std::string_view name) const;

  std::string name_;
  std::vector<Option> options_;
  std::vector<std::string> args_;
  Writer* output_ = nullptr;
};

}  // namespace zafto::options
