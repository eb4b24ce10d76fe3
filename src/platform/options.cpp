/*
 * Registers boolean and string options, each bound to a caller's variable that takes its default
 * at once. Parse walks the arguments in order, sets each named option and stops at the first
 * argument that is not an option, keeping the rest in args_. Every failure writes a diagnostic
 * followed by the usage text, either to output_ or to standard error. Options must be registered
 * before Parse is called.
 */
#include "platform/options.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/text.h"

namespace zafto::options {

namespace {

// Only these twelve spellings are accepted; for any other text *value is left untouched and false
// is returned.
bool parseBool(std::string_view text, bool* value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    *value = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    *value = false;
    return true;
  }
  return false;
}

}  // namespace

OptionSet::OptionSet(std::string name) : name_(std::move(name)) {}

// The default is stored as text so that PrintDefaults can later decide whether to show it.
void OptionSet::BoolVar(bool* target, std::string name, bool value, std::string usage) {
  *target = value;
  options_.push_back(
      Option{std::move(name), std::move(usage), value ? "true" : "false", target, nullptr});
}

void OptionSet::StringVar(std::string* target, std::string name, std::string value,
                          std::string usage) {
  *target = value;
  options_.push_back(Option{std::move(name), std::move(usage), std::move(value), nullptr, target});
}

// With duplicate names, the option registered first is the one found.
const OptionSet::Option* OptionSet::Find(std::string_view name) const {
  for (const Option& o : options_) {
    if (o.Name == name) {
      return &o;
    }
  }
  return nullptr;
}

void OptionSet::Write(std::string_view text) const {
  if (output_ != nullptr) {
    output_->Write(text);
  } else {
    WriteStderr(text);
  }
}

// Sorts pointers rather than options_, so registration order, which Find depends on, stays as it
// was.
void OptionSet::PrintDefaults() const {
  std::vector<const Option*> sorted;
  for (const Option& o : options_) {
    sorted.push_back(&o);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->Name < b->Name; });
  for (const Option* o : sorted) {
    std::string entry = "  -" + o->Name;
    if (o->StringTarget != nullptr) {
      entry += " string";
    }
    // A one-letter boolean fits before the tab stop; anything longer gets its own line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : o->Usage) {
      if (c == '\n') {
        entry += "\n    \t";
      } else {
        entry.push_back(c);
      }
    }
    // A string default shows only when non-empty, a boolean one only when true.
    if (o->StringTarget != nullptr && !o->DefaultText.empty()) {
      entry += " (default " + Quote(o->DefaultText, QuoteStyle::kPrintable) + ")";
    } else if (o->BoolTarget != nullptr && o->DefaultText == "true") {
      entry += " (default true)";
    }
    entry.push_back('\n');
    Write(entry);
  }
}

void OptionSet::Usage() const {
  Write("Usage of " + name_ + ":\n");
  PrintDefaults();
}

ParseOutcome OptionSet::Fail(std::string_view diagnostic) {
  Write(std::string(diagnostic) + "\n");
  Usage();
  return ParseOutcome::kError;
}

ParseOutcome OptionSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash ends the options and stays in the
    // remaining arguments.
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++i;  // "--" ends the options and is dropped
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects "---x", "-=x" and "--=x".
    if (name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    bool hasValue = false;
    std::string_view value;
    // Splits at the first "=", so "-o=a=b" gives name "o" and value "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Option* option = Find(name);
    if (option == nullptr) {
      // "-h" and "-help" show usage only when no option of that name is registered.
      if (name == "h" || name == "help") {
        Usage();
        return ParseOutcome::kHelp;
      }
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    if (option->BoolTarget != nullptr) {
      bool parsed = true;
      // A boolean option without "=" becomes true and never takes the next argument, so in "-v
      // false" parsing stops at "false".
      if (hasValue && !parseBool(value, &parsed)) {
        return Fail("invalid boolean value " + Quote(value, QuoteStyle::kPrintable) + " for -" +
                    std::string(name) + ": parse error");
      }
      *option->BoolTarget = parsed;
      continue;
    }
    // Without "=", the next argument is taken as the value even if it starts with "-".
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        return Fail("flag needs an argument: -" + std::string(name));
      }
      value = args[++i];
    }
    *option->StringTarget = std::string(value);
  }
  // i now indexes the first argument that is not an option, already past a "--".
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::kParsed;
}

// _exit ends the process at once, running no atexit handlers or static destructors; help exits
// with 0, errors with 2.
void OptionSet::ParseOrExit(const std::vector<std::string>& args) {
  switch (Parse(args)) {
    case ParseOutcome::kParsed:
      return;
    case ParseOutcome::kHelp:
      ::_exit(0);
    case ParseOutcome::kError:
      ::_exit(2);
  }
}

}  // namespace zafto::options
