/*
 * Tests the template catalogue, the compiled-in template files and project generation from them.
 * GetTemplates and getTemplates turn each subdirectory of the templates directory and its project
 * file into a Template. The asset tests walk Assets() with collectTree and pin the set of files,
 * their sizes, line counts, placeholders and exact texts. The generation tests call
 * GenerateProjectFromTemplate or recursiveGenerate into temporary directories, then compare the
 * disk with a tree derived from the stored files. Several expectations rely on entries coming in
 * sorted order, so that generation writes the top-level files before src.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "languagesupport/projecthandlerinterface.h"
#include "languagesupport/projecthandlerinterface_internal.h"
#include "platform/embedfs.h"
#include "platform/texttemplate.h"
#include "testsupport.h"

namespace zafto::languagesupport {
namespace {

using zafto::testing::DiskTree;
using zafto::testing::Exists;
using zafto::testing::MakeDirs;
using zafto::testing::ModeOf;
using zafto::testing::ReadFile;
using zafto::testing::TempDir;
using zafto::testing::WriteFile;

// The two placeholders the templates may use. sizeof minus one gives their lengths, 16 here and 12
// for kLP, used when matching and measuring rendered output.
const char kPN[] = "{{.ProjectName}}";
const char kLP[] = "{{.LibPath}}";

// Counts non-overlapping occurrences, since each search resumes past the whole match:
// count("aaaa", "aa") is 2.
size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string_view::npos;
       pos = text.find(what, pos + what.size())) {
    ++n;
  }
  return n;
}

// Resumes past the inserted text, so a replacement that contains from is not replaced again:
// replacing "%" with "a%" in "%%" gives "a%a%".
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Returns one compiled-in file's bytes. A read failure is recorded as a non-fatal failure and
// yields an empty string, so the caller carries on.
std::string stored(const std::string& path) {
  std::string_view bytes;
  Error err = Assets().ReadFile(path, &bytes);
  EXPECT_FALSE(err) << err.Message();
  return std::string(bytes);
}

// Every file below dir of Assets(), by path relative to dir.
void collectTree(const std::string& dir, const std::string& rel,
                 std::map<std::string, std::string>* files, std::vector<std::string>* dirs) {
  std::vector<EmbeddedTree::DirEntry> entries;
  Error err = Assets().ReadDir(dir, &entries);
  // ASSERT inside a void helper returns from this call only; the caller keeps running with
  // whatever was collected so far.
  ASSERT_FALSE(err) << err.Message();
  for (const auto& e : entries) {
    const std::string path = dir + "/" + e.Name;
    // Top-level entries get bare names and deeper ones slash-joined paths, so the keys read like
    // "src/js/index.js".
    const std::string r = rel.empty() ? e.Name : rel + "/" + e.Name;
    if (e.IsDir) {
      // A directory is recorded before its children are visited, so parents always precede
      // children in dirs.
      dirs->push_back(r);
      collectTree(path, r, files, dirs);
    } else {
      (*files)[r] = stored(path);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The catalogue

TEST(GetTemplates, ListsTheCompiledInTemplates) {
  std::vector<Template> got;
  Error err = GetTemplates(&got);
  ASSERT_FALSE(err) << err.Message();
  // Checked before indexing, so the loop below never reads past the result.
  ASSERT_EQ(got.size(), 3u);
  const Template want[] = {
      {"js-empty", "javascript", "JS implementation of a empty quorix application"},
      {"rust-empty", "rust", "Rust implementation of a empty quorix application"},
      {"rust-simple", "rust", "Rust implementation of a simple quorix application"},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].Name, want[i].Name);
    EXPECT_EQ(got[i].Language, want[i].Language);
    EXPECT_EQ(got[i].Description, want[i].Description);
  }
}

// One project file's content, with the language and description expected from reading it.
struct ProjectFileCase {
  const char* Label;
  std::string Content;
  std::string Language;
  std::string Description;
};

// A tree with one template "t" whose project file holds content.
class OneTemplateTree {
 public:
  // The first three entries are directories, so "t" is found as a template with its project file
  // beneath it.
  explicit OneTemplateTree(const std::string& content) : content_(content) {
    entries_ = {
        {"assets", true, nullptr, 0},
        {"assets/templates", true, nullptr, 0},
        {"assets/templates/t", true, nullptr, 0},
        {"assets/templates/t/quorix.project", false,
         reinterpret_cast<const unsigned char*>(content_.data()), content_.size()},
    };
  }
  // The entries point into content_, so the returned tree is usable only while this object lives.
  EmbeddedTree Tree() const { return EmbeddedTree(entries_.data(), entries_.size()); }

 private:
  std::string content_;
  std::vector<EmbeddedEntry> entries_;
};

void PrintTo(const ProjectFileCase& c, std::ostream* os) { *os << c.Label; }

class ProjectFileReading : public ::testing::TestWithParam<ProjectFileCase> {};

// getTemplates is given a tree holding a single template, so each row isolates how one project
// file is read.
TEST_P(ProjectFileReading, TakesLanguageAndDescriptionByPrefix) {
  const ProjectFileCase& c = GetParam();
  OneTemplateTree fixture(c.Content);
  std::vector<Template> got;
  Error err = getTemplates(fixture.Tree(), &got);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "t");
  EXPECT_EQ(got[0].Language, c.Language);
  EXPECT_EQ(got[0].Description, c.Description);
}

// One line of seventy thousand characters, used to stop the reading of a project file partway.
const std::string kLongLine(70000, 'x');

// From these rows: a key must start its line and be lower case, the value is everything after the
// first equals sign with blanks kept, a CR before the newline is dropped, a later line overrides
// an earlier one, and unknown keys are ignored. A missing key leaves its field empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectFileReading,
    ::testing::Values(
        ProjectFileCase{"plain", "projectname=p\nlanguage=rust\ndescription=d e", "rust", "d e"},
        ProjectFileCase{"blank_before_key", " language=rust\n\tdescription=d", "", ""},
        ProjectFileCase{"capital_key", "Language=rust\nDESCRIPTION=d", "", ""},
        ProjectFileCase{"blank_after_equals_kept", "language= rust \ndescription=  d", " rust ",
                        "  d"},
        ProjectFileCase{"empty_value", "language=\ndescription=", "", ""},
        ProjectFileCase{"later_line_wins", "description=one\nlanguage=a\ndescription=two", "a",
                        "two"},
        ProjectFileCase{"crlf_dropped", "language=rust\r\ndescription=d\r\n", "rust", "d"},
        ProjectFileCase{"no_language_line", "projectname=p\ndescription=only", "", "only"},
        ProjectFileCase{"placeholder_line_ignored", "projectname={{.ProjectName}}\nlanguage=go",
                        "go", ""},
        ProjectFileCase{"value_with_equals", "language=a=b\ndescription=x=y", "a=b", "x=y"},
        // An over-long line ends the reading: what came before still counts, nothing after.
        ProjectFileCase{"long_line_stops_reading",
                        "language=js\n" + kLongLine + "\ndescription=lost", "js", ""}),
    [](const ::testing::TestParamInfo<ProjectFileCase>& info) { return info.param.Label; });

// sizeof minus one leaves out the terminating NUL, so the stored bytes end without a newline.
const unsigned char kProject[] = "language=a\ndescription=b";
const unsigned char kStray[] = "not a template";

// Only directories under the templates directory become templates; plain files at that level, with
// or without an extension, are passed over.
TEST(GetTemplates, SkipsFilesInTheTemplateDirectory) {
  const EmbeddedEntry entries[] = {
      {"assets", true, nullptr, 0},
      {"assets/templates", true, nullptr, 0},
      {"assets/templates/a-file", false, kStray, sizeof kStray - 1},
      {"assets/templates/b", true, nullptr, 0},
      {"assets/templates/b/quorix.project", false, kProject, sizeof kProject - 1},
      {"assets/templates/c.txt", false, kStray, sizeof kStray - 1},
  };
  std::vector<Template> got;
  Error err = getTemplates(EmbeddedTree(entries, std::size(entries)), &got);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "b");
  EXPECT_EQ(got[0].Language, "a");
}

TEST(GetTemplates, MissingProjectFileDropsEverything) {
  // "a" is read successfully before "b" fails; the result must still be empty.
  const EmbeddedEntry entries[] = {
      {"assets", true, nullptr, 0},
      {"assets/templates", true, nullptr, 0},
      {"assets/templates/a", true, nullptr, 0},
      {"assets/templates/a/quorix.project", false, kProject, sizeof kProject - 1},
      {"assets/templates/b", true, nullptr, 0},
      {"assets/templates/b/README.md", false, kStray, sizeof kStray - 1},
  };
  // Prefilled, so the test shows the output is emptied on error rather than appended to or left as
  // it was.
  std::vector<Template> got = {{"stale", "x", "y"}};
  Error err = getTemplates(EmbeddedTree(entries, std::size(entries)), &got);
  ASSERT_TRUE(err);
  // The error names the project file of the template that lacks one.
  EXPECT_EQ(err.Message(), "open assets/templates/b/quorix.project: file does not exist");
  EXPECT_TRUE(got.empty());
}

TEST(GetTemplates, MissingTemplateDirectoryIsTheListingError) {
  const EmbeddedEntry entries[] = {{"assets", true, nullptr, 0}};
  // Prefilled, as above, to show the output is emptied.
  std::vector<Template> got = {{"stale", "x", "y"}};
  Error err = getTemplates(EmbeddedTree(entries, std::size(entries)), &got);
  ASSERT_TRUE(err);
  // A missing templates directory fails the listing itself, before any template is read.
  EXPECT_EQ(err.Message(), "open assets/templates: file does not exist");
  EXPECT_TRUE(got.empty());
}

// ---------------------------------------------------------------------------------------------
// The compiled-in files

TEST(TemplateAssets, TopOfTheTreeHoldsEngineAndTemplates) {
  std::vector<EmbeddedTree::DirEntry> top;
  ASSERT_FALSE(Assets().ReadDir("assets", &top));
  // Exactly two entries at the top, listed in name order: the engine module first, then the
  // templates directory.
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].Name, "quorixjsengine.wasm");
  EXPECT_FALSE(top[0].IsDir);
  EXPECT_EQ(top[1].Name, "templates");
  EXPECT_TRUE(top[1].IsDir);
  std::vector<EmbeddedTree::DirEntry> templates;
  ASSERT_FALSE(Assets().ReadDir(templateBaseDir, &templates));
  std::vector<std::string> names;
  for (const auto& e : templates) {
    // Every entry below the templates directory is expected to be a directory, matching what
    // getTemplates needs.
    EXPECT_TRUE(e.IsDir) << e.Name;
    names.push_back(e.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"js-empty", "rust-empty", "rust-simple"}));
}

TEST(TemplateAssets, EveryFileParsesAsATemplate) {
  std::map<std::string, std::string> files;
  std::vector<std::string> dirs;
  collectTree(templateBaseDir, "", &files, &dirs);
  // Guards against a vacuous pass if the walk found nothing.
  ASSERT_FALSE(files.empty());
  for (const auto& [path, bytes] : files) {
    TextTemplate t;
    Error err = TextTemplate::Parse(path, bytes, &t);
    EXPECT_FALSE(err) << path << ": " << err.Message();
    // The two placeholders are the only "{{" a template may hold.
    EXPECT_EQ(count(bytes, "{{"), count(bytes, kPN) + count(bytes, kLP)) << path;
  }
}

// Expected facts about one compiled-in file.
struct StoredFile {
  const char* Path;  // below templateBaseDir
  size_t Size;       // 0: Cargo.toml, whose size depends on the URL in its comment
  bool FinalNewline;
  // A final line with no newline counts as a line too.
  size_t Lines;
  size_t ProjectNames;
  size_t LibPaths;
};

// Listed in the order that std::map iterates the collected paths (byte order, so ".gitignore" and
// capitalised names come first), because the test compares both lists as given.
const StoredFile kStoredFiles[] = {
    {"js-empty/.gitignore", 21, false, 2, 0, 0},
    {"js-empty/README.md", 205, false, 11, 0, 0},
    {"js-empty/package.json", 273, false, 10, 0, 1},
    {"js-empty/quorix.project", 108, false, 3, 1, 0},
    {"js-empty/rollup.config.mjs", 373, false, 14, 0, 0},
    {"js-empty/src/js/index.js", 1029, true, 48, 0, 0},
    {"rust-empty/.gitignore", 8, true, 1, 0, 0},
    {"rust-empty/Cargo.toml", 0, true, 24, 1, 1},
    {"rust-empty/README.md", 193, false, 11, 0, 0},
    {"rust-empty/quorix.project", 104, false, 3, 1, 0},
    {"rust-empty/src/lib.rs", 866, true, 35, 0, 0},
    {"rust-simple/.gitignore", 8, true, 1, 0, 0},
    {"rust-simple/Cargo.toml", 0, true, 24, 1, 1},
    {"rust-simple/README.md", 193, false, 11, 0, 0},
    {"rust-simple/quorix.project", 105, false, 3, 1, 0},
    {"rust-simple/src/lib.rs", 3668, true, 92, 0, 0},
};

TEST(TemplateAssets, FilesHaveTheirSizesLinesAndPlaceholders) {
  std::map<std::string, std::string> files;
  std::vector<std::string> dirs;
  collectTree(templateBaseDir, "", &files, &dirs);
  std::vector<std::string> wantPaths;
  wantPaths.reserve(std::size(kStoredFiles));
  for (const StoredFile& f : kStoredFiles) wantPaths.push_back(f.Path);
  std::vector<std::string> gotPaths;
  gotPaths.reserve(files.size());
  for (const auto& [path, bytes] : files) gotPaths.push_back(path);
  // Comparing the paths first separates a missing or extra file from a content mismatch.
  EXPECT_EQ(gotPaths, wantPaths) << "the set of template files";

  for (const StoredFile& f : kStoredFiles) {
    SCOPED_TRACE(f.Path);
    // operator[] inserts an empty entry for a missing path, so such a file fails the later checks
    // instead of crashing.
    const std::string& bytes = files[f.Path];
    size_t size = f.Size;
    // Size 0 marks a Cargo.toml: its length is 395 fixed bytes plus the URL in its comment, so a
    // 50-character URL makes 445.
    if (size == 0) {
      const std::string prefix = "\n# See more keys and their definitions at ";
      const size_t at = bytes.find(prefix);
      ASSERT_NE(at, std::string::npos);
      const size_t begin = at + prefix.size();
      // The URL runs from the end of the prefix to the end of its line.
      const std::string url = bytes.substr(begin, bytes.find('\n', begin) - begin);
      EXPECT_TRUE(url.starts_with("https://")) << url;
      EXPECT_TRUE(url.ends_with("/cargo/reference/manifest.html")) << url;
      size = 395 + url.size();
    }
    EXPECT_EQ(bytes.size(), size);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back() == '\n', f.FinalNewline);
    // A file without a final newline has one more line than newline characters:
    // js-empty/.gitignore holds one newline and two lines, 21 bytes in all.
    EXPECT_EQ(count(bytes, "\n") + (f.FinalNewline ? 0 : 1), f.Lines);
    EXPECT_EQ(count(bytes, kPN), f.ProjectNames);
    EXPECT_EQ(count(bytes, kLP), f.LibPaths);
    // Only line feeds and bytes 0x20 to 0x7e pass, so tabs, carriage returns and non-ASCII bytes
    // fail.
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char c) {
      return c == '\n' || (c >= 0x20 && c < 0x7f);
    })) << "only printable ASCII and line feeds";
  }
  // Parents come before children because collectTree records a directory before walking into it.
  EXPECT_EQ(dirs,
            (std::vector<std::string>{"js-empty", "js-empty/src", "js-empty/src/js", "rust-empty",
                                      "rust-empty/src", "rust-simple", "rust-simple/src"}));
}

TEST(TemplateAssets, FullySpelledOutFiles) {
  // Shared README with % marking where the language name goes; replaceAll fills both uses.
  const std::string readme =
      "# Simple Quorix Application developed in %\n\n"
      "This is a simple Quoirx Application developed in %.\n\n"
      "## Building instructions\n\n"
      "This project is build using the zafto cli\n\n"
      "```\nzafto build .\n```";
  const std::map<std::string, std::string> want = {
      {"js-empty/.gitignore", "target/\nnode_modules/"},
      {"rust-empty/.gitignore", "target/\n"},
      {"js-empty/README.md", replaceAll(readme, "%", "JavaScript")},
      {"rust-empty/README.md", replaceAll(readme, "%", "Rust")},
      {"js-empty/quorix.project",
       "projectname={{.ProjectName}}\nlanguage=javascript\n"
       "description=JS implementation of a empty quorix application"},
      {"rust-empty/quorix.project",
       "projectname={{.ProjectName}}\nlanguage=rust\n"
       "description=Rust implementation of a empty quorix application"},
      {"rust-simple/quorix.project",
       "projectname={{.ProjectName}}\nlanguage=rust\n"
       "description=Rust implementation of a simple quorix application"},
      {"js-empty/package.json",
       "{\n"
       "    \"dependencies\": {\n"
       "        \"@rollup/plugin-commonjs\": \"^24.0.1\",\n"
       "        \"@rollup/plugin-node-resolve\": \"^15.0.1\",\n"
       "        \"@rollup/plugin-json\": \"^6.0.0\",\n"
       "        \"rollup\": \"^3.15.0\",\n"
       "        \"text-encoding\": \"^0.7.0\",\n"
       "        \"quorix-js\": \"file:{{.LibPath}}\"\n"
       "    }\n"
       "}"},
  };
  for (const auto& [path, text] : want) {
    EXPECT_EQ(stored(std::string(templateBaseDir) + "/" + path), text) << path;
  }
  // rust-simple shares these three files byte for byte with rust-empty.
  for (const char* name : {".gitignore", "Cargo.toml", "README.md"}) {
    EXPECT_EQ(stored(std::string(templateBaseDir) + "/rust-simple/" + name),
              stored(std::string(templateBaseDir) + "/rust-empty/" + name))
        << name;
  }
  const std::string rollup = stored(std::string(templateBaseDir) + "/js-empty/rollup.config.mjs");
  // The config ends with a commented-out plugins line, a closing brace and a trailing space, with
  // no final newline.
  EXPECT_TRUE(rollup.ends_with("\n    // plugins: [nodeResolve()]\n}; ")) << rollup;

  // Cargo.toml is fixed line for line but for the link in its comment.
  const std::string cargo = stored(std::string(templateBaseDir) + "/rust-empty/Cargo.toml");
  const std::string comment = "\n# See more keys and their definitions at https://";
  const size_t at = cargo.find(comment);
  ASSERT_NE(at, std::string::npos) << cargo;
  // The head keeps the newline just before the comment, because at points at that newline.
  EXPECT_EQ(cargo.substr(0, at + 1),
            "[package]\nname = \"{{.ProjectName}}\"\nversion = \"0.0.0\"\nedition = \"2018\"\n\n");
  // The tail starts after the comment line's own newline, so only that one line is left unchecked.
  EXPECT_EQ(cargo.substr(cargo.find('\n', at + 1) + 1),
            "\n[lib]\ncrate-type = [\"cdylib\"]\n\n"
            "[profile.release]\nopt-level = 3\ndebug = false\ndebug-assertions = false\n"
            "overflow-checks = false\nlto = false\npanic = 'unwind'\nincremental = false\n"
            "codegen-units = 16\nrpath = false\nstrip = \"symbols\"\n\n"
            "[dependencies]\nquorix_rs = { path = \"{{.LibPath}}\" }\n");
}

// Lines whose words are fixed in sources whose layout is otherwise free: they are looked for with
// the indentation stripped. The behaviour checks run the code, but never see its comments.
struct FixedLine {
  const char* Path;  // below templateBaseDir
  const char* Line;
};

// Each row must appear as a whole line of its file, once leading spaces are removed.
const FixedLine kFixedLines[] = {
    {"js-empty/rollup.config.mjs", "import { nodeResolve } from '@rollup/plugin-node-resolve';"},
    {"js-empty/rollup.config.mjs", "import commonjs from '@rollup/plugin-commonjs';"},
    {"js-empty/rollup.config.mjs", "import json from '@rollup/plugin-json';"},
    {"js-empty/rollup.config.mjs", "input: 'src/js/index.js',"},
    {"js-empty/rollup.config.mjs", "plugins: [nodeResolve(), commonjs(), json()]"},
    {"js-empty/src/js/index.js", "* Callback for the \"recv\" event."},
    {"js-empty/src/js/index.js",
     "* Callback for the \"backend_request\" event (aka backend_fetch)."},
    {"js-empty/src/js/index.js", "* Callback for the \"backend_response\" event."},
    {"js-empty/src/js/index.js", "* Callback for the \"deliver\" event."},
    {"js-empty/src/js/index.js", "* @param {Event} event"},
    {"js-empty/src/js/index.js",
     "* @returns {Response | Request} The response or request object to respond with."},
    {"js-empty/src/js/index.js", "// On startup we need to register the event listeners"},
    {"rust-empty/src/lib.rs", "use std::sync::Arc;"},
    {"rust-empty/src/lib.rs", "use quorix_rs::{Response, ReturnValue, StatusHeader, StringBody};"},
    {"rust-empty/src/lib.rs", "// Continue with the same request"},
    {"rust-empty/src/lib.rs", "// Continue with the same response"},
    {"rust-simple/src/lib.rs", "use quorix_rs::{Response, ReturnValue, StatusHeader, StringBody};"},
    {"rust-simple/src/lib.rs", "req.cache_req_body(512000);"},
    {"rust-simple/src/lib.rs", "// For request to /synth create a synthetic response"},
    {"rust-simple/src/lib.rs", "// For request to /failinrecv the request will force a fail"},
    {"rust-simple/src/lib.rs",
     "// All other requests should be send to the backend, with some changes"},
    {"rust-simple/src/lib.rs", "// Continue with the same request"},
    {"rust-simple/src/lib.rs", "// Continue with the same response"},
};

TEST(TemplateAssets, FixedLinesStandInFreeLayoutSources) {
  for (const FixedLine& f : kFixedLines) {
    const std::string bytes = stored(std::string(templateBaseDir) + "/" + f.Path);
    bool found = false;
    // Walks the file line by line. A last line without a newline ends at the string's size, and
    // the loop stops once begin passes the end.
    for (size_t begin = 0; begin < bytes.size() && !found;) {
      size_t end = bytes.find('\n', begin);
      if (end == std::string::npos) end = bytes.size();
      // Only spaces are stripped from the front, so a tab-indented line never matches.
      const size_t text = bytes.find_first_not_of(' ', begin);
      // text < end skips blank lines, where the first non-space lies on a later line. The compared
      // length is the whole rest of the line, so trailing text or blanks also fail the match.
      found = text < end && bytes.compare(text, end - text, f.Line) == 0;
      begin = end + 1;
    }
    EXPECT_TRUE(found) << f.Path << " lacks the line: " << f.Line;
  }
}

// ---------------------------------------------------------------------------------------------
// Generation

struct RenderCase {
  // One generation run: the template's name under the templates directory and the two values to
  // insert.
  const char* Label;
  std::string TemplateName;
  std::string ProjectName;
  std::string LibPath;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.Label; }

class Rendering : public ::testing::TestWithParam<RenderCase> {};

// The generated tree equals the stored one with exactly the placeholders replaced, and the values
// are inserted as they are: never escaped, never rendered a second time.
TEST_P(Rendering, GeneratesTheStoredTreeWithValuesInserted) {
  const RenderCase& c = GetParam();
  TempDir tmp;
  // Renders into an existing, empty temporary directory.
  Error err = GenerateProjectFromTemplate(c.TemplateName, c.ProjectName, tmp.Path(), c.LibPath);
  ASSERT_FALSE(err) << err.Message();

  std::map<std::string, std::string> files;
  std::vector<std::string> dirs;
  // The expected tree comes from the stored subtree of the same name, so a name like js-empty/src
  // expects that subdirectory alone.
  collectTree(std::string(templateBaseDir) + "/" + c.TemplateName, "", &files, &dirs);
  std::map<std::string, std::string> want;
  // The expectation keys directories by a trailing slash with an empty value, the form the
  // comparison with DiskTree needs.
  for (const std::string& d : dirs) want[d + "/"] = "";
  for (const auto& [path, stored] : files) {
    // One pass from left to right, so that inserted text is never scanned for placeholders.
    std::string out;
    for (size_t i = 0; i < stored.size();) {
      // A placeholder is matched only at the current position and i jumps past it, so braces
      // inside inserted values are copied as literal text.
      if (stored.compare(i, sizeof kPN - 1, kPN) == 0) {
        out += c.ProjectName;
        i += sizeof kPN - 1;
      } else if (stored.compare(i, sizeof kLP - 1, kLP) == 0) {
        out += c.LibPath;
        i += sizeof kLP - 1;
      } else {
        out += stored[i++];
      }
    }
    want[path] = out;
  }
  const std::map<std::string, std::string> disk = DiskTree(tmp.Path());
  EXPECT_EQ(disk, want);
  for (const auto& [path, stored] : files) {
    const auto it = disk.find(path);
    if (it == disk.end()) continue;  // reported above
    const size_t nPn = count(stored, kPN), nLp = count(stored, kLP);
    // Cross-checks byte counts: each ProjectName placeholder trades 16 bytes for the name, each
    // LibPath 12 for the path. With "demo", "/opt/lib" and one of each, a 100-byte file becomes
    // 100 - 16 - 12 + 4 + 8 = 84 bytes.
    EXPECT_EQ(it->second.size() + 16 * nPn + 12 * nLp,
              stored.size() + c.ProjectName.size() * nPn + c.LibPath.size() * nLp)
        << path;
  }
}

// The values include quotes, newlines, angle brackets, backslashes and placeholder text itself,
// all of which must come out unchanged, and empty values. The last row renders a subtree.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rendering,
    ::testing::Values(RenderCase{"js_plain", "js-empty", "demo", "/opt/lib"},
                      RenderCase{"rust_empty_plain", "rust-empty", "demo", "/opt/lib"},
                      RenderCase{"rust_simple_plain", "rust-simple", "demo", "/opt/lib"},
                      RenderCase{"js_quotes_braces_newlines", "js-empty", "a\"b{{.LibPath}}\nc",
                                 "x\"y\n{{.ProjectName}}<&>"},
                      RenderCase{"rust_quotes_braces_newlines", "rust-simple", "{{ \"q\" }}\n",
                                 "C:\\lib \"{{.ProjectName}}\"\n"},
                      RenderCase{"empty_values", "rust-empty", "", ""},
                      RenderCase{"subtree_alone", "js-empty/src", "demo", "/opt/lib"}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return info.param.Label; });

// In js-empty only the project file and package.json hold placeholders, so every other file must
// come out byte for byte as stored.
TEST(Generate, JsEmptyChangesExactlyTwoFiles) {
  TempDir tmp;
  ASSERT_FALSE(GenerateProjectFromTemplate("js-empty", "demo", tmp.Path(), "/opt/lib"));
  const std::string base = std::string(templateBaseDir) + "/js-empty/";
  for (const char* same : {".gitignore", "README.md", "rollup.config.mjs", "src/js/index.js"}) {
    EXPECT_EQ(ReadFile(tmp.Join(same)), stored(base + same)) << same;
  }
  const std::string project = ReadFile(tmp.Join("quorix.project"));
  // The name goes on the project file's first line.
  EXPECT_EQ(project.substr(0, project.find('\n')), "projectname=demo");
  EXPECT_NE(ReadFile(tmp.Join("package.json")).find("\n        \"quorix-js\": \"file:/opt/lib\"\n"),
            std::string::npos);
}

TEST(Generate, CargoManifestGetsNameAndLibraryPath) {
  TempDir tmp;
  ASSERT_FALSE(GenerateProjectFromTemplate("rust-empty", "demo", tmp.Path(), "/opt/lib"));
  const std::string cargo = ReadFile(tmp.Join("Cargo.toml"));
  EXPECT_TRUE(cargo.starts_with("[package]\nname = \"demo\"\n")) << cargo;
  EXPECT_TRUE(cargo.ends_with("\n[dependencies]\nquorix_rs = { path = \"/opt/lib\" }\n")) << cargo;
}

// The directory "src" sorts after every top-level file of each template, so a collision there
// comes after all of them have been written and before anything below "src".
TEST(Generate, ExistingSrcStopsAfterTheFilesBeforeIt) {
  // Both a directory and a plain file named src make the mkdir fail with "file exists".
  for (const char* name : {"js-empty", "rust-empty", "rust-simple"}) {
    for (bool asFile : {false, true}) {
      SCOPED_TRACE(std::string(name) + (asFile ? " src file" : " src dir"));
      TempDir tmp;
      if (asFile) {
        WriteFile(tmp.Join("src"), "mine");
      } else {
        MakeDirs(tmp.Join("src"));
      }
      Error err = GenerateProjectFromTemplate(name, "demo", tmp.Path(), "/opt/lib");
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "mkdir " + tmp.Path() + "/src: file exists");

      std::map<std::string, std::string> files;
      std::vector<std::string> dirs;
      collectTree(std::string(templateBaseDir) + "/" + name, "", &files, &dirs);
      std::map<std::string, std::string> disk = DiskTree(tmp.Path());
      std::vector<std::string> want;
      // The top-level stored files are the ones expected to have been written before the failure.
      for (const auto& [path, bytes] : files) {
        if (path.find('/') == std::string::npos) want.push_back(path);
      }
      // The pre-existing src appears as a directory key or as a file; nothing beneath it is
      // written.
      want.push_back(asFile ? "src" : "src/");
      std::vector<std::string> got;
      got.reserve(disk.size());
      for (const auto& [path, bytes] : disk) got.push_back(path);
      EXPECT_EQ(got, want);
      if (asFile) {
        // A plain-file src keeps its own content, untouched by generation.
        EXPECT_EQ(disk["src"], "mine");
      }
    }
  }
}

TEST(Generate, MissingDestinationFailsOnTheFirstWrite) {
  TempDir tmp;
  const std::string dest = tmp.Join("absent");
  for (const char* name : {"js-empty", "rust-empty", "rust-simple"}) {
    Error err = GenerateProjectFromTemplate(name, "demo", dest, "/opt/lib");
    ASSERT_TRUE(err) << name;
    // .gitignore sorts first in each template, so its open is the first write, and it fails
    // because the parent is absent.
    EXPECT_EQ(err.Message(), "open " + dest + "/.gitignore: no such file or directory") << name;
  }
  // Generation does not create the destination directory itself.
  EXPECT_FALSE(Exists(dest));
}

struct BadNameCase {
  const char* Label;
  std::string Name;
  // The part of the expected message after the path prefix and ": ".
  std::string Message;  // after "assets/templates/" + name
};

void PrintTo(const BadNameCase& c, std::ostream* os) { *os << c.Label; }

class BadTemplateName : public ::testing::TestWithParam<BadNameCase> {};

TEST_P(BadTemplateName, WritesNothing) {
  const BadNameCase& c = GetParam();
  TempDir tmp;
  Error err = GenerateProjectFromTemplate(c.Name, "demo", tmp.Path(), "/opt/lib");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open assets/templates/" + c.Name + ": " + c.Message);
  // Nothing is written when the template cannot be opened.
  EXPECT_TRUE(DiskTree(tmp.Path()).empty());
}

// Names are used as given and never cleaned, so dot segments, doubled, leading or trailing slashes
// and a change of case all fail, even where a file system would resolve them to an existing
// template.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadTemplateName,
    ::testing::Values(BadNameCase{"unknown", "nope", "file does not exist"},
                      BadNameCase{"unknown_rust_prefix", "rust-nope", "file does not exist"},
                      BadNameCase{"case_differs", "JS-empty", "file does not exist"},
                      BadNameCase{"empty", "", "file does not exist"},
                      BadNameCase{"dot", ".", "file does not exist"},
                      BadNameCase{"dotdot", "..", "file does not exist"},
                      BadNameCase{"parent_then_back", "../templates/js-empty",
                                  "file does not exist"},
                      BadNameCase{"inner_dotdot", "js-empty/../rust-empty", "file does not exist"},
                      BadNameCase{"inner_dot", "js-empty/./src", "file does not exist"},
                      BadNameCase{"double_slash", "js-empty//src", "file does not exist"},
                      BadNameCase{"trailing_slash", "js-empty/", "file does not exist"},
                      BadNameCase{"leading_slash", "/js-empty", "file does not exist"}),
    [](const ::testing::TestParamInfo<BadNameCase>& info) { return info.param.Label; });

TEST(Generate, NameOfAFileIsNotADirectory) {
  TempDir tmp;
  // A name that reaches a file gets past the open and fails at the directory read.
  Error err = GenerateProjectFromTemplate("js-empty/package.json", "demo", tmp.Path(), "/opt/lib");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read assets/templates/js-empty/package.json: not a directory");
  EXPECT_TRUE(DiskTree(tmp.Path()).empty());
}

struct ModeCase {
  mode_t Umask;
  mode_t DirMode;
  mode_t FileMode;
};

// Directories get 0755 and files 0644, minus the umask. A umask of 0202 removes write for owner
// and others, giving 0555 and 0444.
TEST(Generate, ModesAreDirs0755Files0644BeforeUmask) {
  for (const ModeCase& c : {ModeCase{0, 0755, 0644}, ModeCase{022, 0755, 0644},
                            ModeCase{077, 0700, 0600}, ModeCase{0202, 0555, 0444}}) {
    SCOPED_TRACE(c.Umask);
    TempDir tmp;
    // umask is process-wide, so it is restored right after the call and before any assertion can
    // return early.
    const mode_t old = ::umask(c.Umask);
    Error err = GenerateProjectFromTemplate("js-empty", "demo", tmp.Path(), "/opt/lib");
    ::umask(old);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ModeOf(tmp.Join("src")), c.DirMode);
    EXPECT_EQ(ModeOf(tmp.Join("src/js")), c.DirMode);
    EXPECT_EQ(ModeOf(tmp.Join(".gitignore")), c.FileMode);
    EXPECT_EQ(ModeOf(tmp.Join("src/js/index.js")), c.FileMode);
  }
}

TEST(Generate, ExistingFileIsTruncatedAndKeepsItsMode) {
  TempDir tmp;
  const std::string longer(5000, 'z');
  // Longer than the template's README, so leftover bytes would show up in the compare if the file
  // were not truncated.
  WriteFile(tmp.Join("README.md"), longer, 0600);
  MakeDirs(tmp.Join("x"));  // not in the template: left alone
  WriteFile(tmp.Join("x/keep"), "keep", 0640);
  ASSERT_FALSE(GenerateProjectFromTemplate("rust-empty", "demo", tmp.Path(), "/opt/lib"));
  EXPECT_EQ(ReadFile(tmp.Join("README.md")),
            stored(std::string(templateBaseDir) + "/rust-empty/README.md"));
  // The existing file keeps its 0600 mode rather than taking 0644.
  EXPECT_EQ(ModeOf(tmp.Join("README.md")), 0600u);
  EXPECT_EQ(ReadFile(tmp.Join("x/keep")), "keep");
}

// ---------------------------------------------------------------------------------------------
// Generation over trees that the compiled-in one cannot show

const unsigned char kUnknownField[] = "name={{.ProjectName}} other={{.Other}}";
// Content with no placeholders, so it renders to itself.
const unsigned char kPlain[] = "plain";

// Files go in the order a, b, c: a is written, b fails to render on an unknown field, and c is
// never reached.
TEST(RecursiveGenerate, RenderErrorIsReturnedAfterEarlierFiles) {
  const EmbeddedEntry entries[] = {
      {"assets", true, nullptr, 0},
      {"assets/t", true, nullptr, 0},
      {"assets/t/a", false, kPlain, sizeof kPlain - 1},
      {"assets/t/b", false, kUnknownField, sizeof kUnknownField - 1},
      {"assets/t/c", false, kPlain, sizeof kPlain - 1},
  };
  TempDir tmp;
  Error err = recursiveGenerate(EmbeddedTree(entries, std::size(entries)), "p", "assets/t",
                                tmp.Path(), "l");
  ASSERT_TRUE(err);
  TextTemplate t;
  // The expected message comes from rendering b directly with the same two values, so the test
  // does not fix its wording.
  ASSERT_FALSE(TextTemplate::Parse(
      "b", std::string_view(reinterpret_cast<const char*>(kUnknownField), sizeof kUnknownField - 1),
      &t));
  std::string unused;
  Error direct = t.Execute({{"ProjectName", "p"}, {"LibPath", "l"}}, &unused);
  ASSERT_TRUE(direct);
  EXPECT_EQ(err.Message(), direct.Message());
  // Only a reached the disk, with its content rendered.
  EXPECT_EQ(DiskTree(tmp.Path()), (std::map<std::string, std::string>{{"a", "plain"}}));
}

TEST(RecursiveGenerate, MissingDirectoryWithoutFilesIsNoError) {
  // Only a file written into a directory that could not be made reports the failure.
  const EmbeddedEntry entries[] = {
      {"assets", true, nullptr, 0},
      {"assets/t", true, nullptr, 0},
      {"assets/t/d", true, nullptr, 0},
      {"assets/t/d/e", true, nullptr, 0},
  };
  TempDir tmp;
  // Two levels that do not exist.
  const std::string dest = tmp.Join("missing/deeper");
  EXPECT_FALSE(
      recursiveGenerate(EmbeddedTree(entries, std::size(entries)), "p", "assets/t", dest, "l"));
  // The directory creation fails without an error, since no file has to be written into it.
  EXPECT_FALSE(Exists(tmp.Join("missing")));
}

// Content that TextTemplate::Parse is expected to reject.
const unsigned char kBroken[] = "oops {{ .ProjectName }}";

TEST(RecursiveGenerate, UnparsableFileIsReturnedAndNotWritten) {
  const EmbeddedEntry entries[] = {
      {"assets", true, nullptr, 0},
      {"assets/t", true, nullptr, 0},
      {"assets/t/bad", false, kBroken, sizeof kBroken - 1},
  };
  TempDir tmp;
  Error err = recursiveGenerate(EmbeddedTree(entries, std::size(entries)), "p", "assets/t",
                                tmp.Path(), "l");
  ASSERT_TRUE(err);
  // The error only has to name the offending file.
  EXPECT_NE(err.Message().find("bad"), std::string::npos) << err.Message();
  // A file that fails to parse leaves nothing on disk.
  EXPECT_TRUE(DiskTree(tmp.Path()).empty());
}

}  // namespace
}  // namespace zafto::languagesupport
