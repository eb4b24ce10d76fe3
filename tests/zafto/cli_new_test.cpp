/*
 * Runs the built tool's new command in temporary directories and checks what ends up on disk
 * against the embedded template assets. expectedTree renders a template the way generation should:
 * it walks the asset directory recursively and replaces both placeholders. The parameterised cases
 * then compare that map with DiskTree of the generated project. The remaining tests cover how the
 * project name is derived, reading the project file back, and refusals and failures, checking the
 * exit status, the message on standard output and what is left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "languagesupport/projecthandlerinterface.h"
#include "platform/reader.h"
#include "testsupport.h"
#include "zafto/parseprojectfile.h"

namespace zafto::testing {
namespace {

using languagesupport::Assets;
using languagesupport::templateBaseDir;

// The stored files of a template with both placeholders replaced, keyed by relative path;
// directories carry a trailing "/".
void expectedTree(const std::string& dir, const std::string& rel, const std::string& project,
                  const std::string& lib, std::map<std::string, std::string>* out) {
  std::vector<EmbeddedTree::DirEntry> entries;
  // ReadDir and ReadFile return a falsy value on success. An ASSERT here returns from this call
  // only, so a failure leaves out partly filled and the later tree comparison fails as well.
  ASSERT_FALSE(Assets().ReadDir(dir, &entries));
  for (const auto& e : entries) {
    // Top-level entries keep their bare name and deeper ones are joined with "/", so rel "src" and
    // name "lib.rs" give "src/lib.rs".
    const std::string r = rel.empty() ? e.Name : rel + "/" + e.Name;
    // A directory is recorded with an empty value under a key ending in "/", the same form
    // DiskTree produces, and is then descended into.
    if (e.IsDir) {
      (*out)[r + "/"] = "";
      expectedTree(dir + "/" + e.Name, r, project, lib, out);
      continue;
    }
    std::string_view bytes;
    ASSERT_FALSE(Assets().ReadFile(dir + "/" + e.Name, &bytes));
    std::string text(bytes);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{{.ProjectName}}", project},
                                   std::pair<std::string, std::string>{"{{.LibPath}}", lib}}) {
      // The next search starts after the inserted text, so a replacement is never rescanned. With
      // project "my-app", "{{.ProjectName}}-x" becomes "my-app-x" and the search resumes at "-x".
      for (size_t pos = text.find(from); pos != std::string::npos;
           pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
      }
    }
    (*out)[r] = text;
  }
}

struct NewCase {
  const char* Label;
  std::vector<std::string> Options;  // between "new" and the directory
  std::string TemplateName;
  std::string Lib;  // the library path expected in the generated files
};

void PrintTo(const NewCase& c, std::ostream* os) { *os << c.Label; }

class NewCommand : public ::testing::TestWithParam<NewCase> {};

TEST_P(NewCommand, CreatesTheRenderedTree) {
  const NewCase& c = GetParam();
  TempDir tmp;
  // The target is relative to the working directory, and its parent work already exists.
  MakeDirs(tmp.Join("work"));
  std::vector<std::string> args = {"new"};
  args.insert(args.end(), c.Options.begin(), c.Options.end());
  args.push_back("work/my-app");
  RunOptions opts;
  opts.Cwd = tmp.Path();
  RunResult r = RunZafto(args, opts);
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // The announced name is only the last element of the target path, not the whole of
  // "work/my-app".
  EXPECT_EQ(r.Out, "Created a project called my-app\n");
  EXPECT_EQ(r.Err, "");

  std::map<std::string, std::string> want;
  // The expectation is rendered from the same embedded assets with "my-app" and the case's library
  // path. The generated tree must therefore match file for file, with nothing extra.
  expectedTree(std::string(templateBaseDir) + "/" + c.TemplateName, "", "my-app", c.Lib, &want);
  EXPECT_EQ(DiskTree(tmp.Join("work/my-app")), want);
}

// Cases show the following: -t accepts both the separate and the "=" form; an empty -i, given
// either way, falls back to the language's default library path; a relative -i is written as
// given, uncleaned; an absolute -i is not checked for existence; and a template name may name a
// subdirectory of a template.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewCommand,
    ::testing::Values(
        NewCase{"js_default_lib", {"-t", "js-empty"}, "js-empty", "/opt/zafto/quorix-js"},
        NewCase{
            "rust_empty_default_lib", {"-t", "rust-empty"}, "rust-empty", "/opt/zafto/quorix-rs"},
        NewCase{
            "rust_simple_default_lib", {"-t=rust-simple"}, "rust-simple", "/opt/zafto/quorix-rs"},
        NewCase{"empty_i_is_default",
                {"-t", "rust-empty", "-i", ""},
                "rust-empty",
                "/opt/zafto/quorix-rs"},
        NewCase{
            "empty_i_with_equals", {"-t", "js-empty", "-i="}, "js-empty", "/opt/zafto/quorix-js"},
        NewCase{"relative_i_unchanged",
                {"-t", "js-empty", "-i", "../lib/./q"},
                "js-empty",
                "../lib/./q"},
        NewCase{"absolute_i_unchecked",
                {"-i", "/no/such/dir", "-t", "rust-simple"},
                "rust-simple",
                "/no/such/dir"},
        NewCase{"subtree_template",
                {"-t", "rust-simple/src"},
                "rust-simple/src",
                "/opt/zafto/quorix-rs"}),
    [](const ::testing::TestParamInfo<NewCase>& info) { return info.param.Label; });

TEST(NewCommand, ProjectNameIsTheLastElementOfTheCleanedPath) {
  TempDir tmp;
  MakeDirs(tmp.Join("a"));
  RunOptions opts;
  opts.Cwd = tmp.Path();
  // The path cleans to a/proj: "./" drops out, "b/.." cancels and trailing slashes go. The project
  // therefore lands in a/proj and is named proj.
  RunResult r = RunZafto({"new", "-t", "rust-empty", "a/./b/../proj//"}, opts);
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out, "Created a project called proj\n");
  // The derived name reaches the package name in the generated Cargo.toml.
  EXPECT_TRUE(ReadFile(tmp.Join("a/proj/Cargo.toml")).starts_with("[package]\nname = \"proj\"\n"));
}

// What the build command reads back from a generated project: the project name given by the
// directory, the template's language, and the description as the only other key.
TEST(NewCommand, GeneratedProjectFileReadsBack) {
  const struct {
    const char* Templ;
    const char* Language;
    const char* Description;
  } cases[] = {
      {"js-empty", "javascript", "JS implementation of a empty quorix application"},
      {"rust-empty", "rust", "Rust implementation of a empty quorix application"},
      {"rust-simple", "rust", "Rust implementation of a simple quorix application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Templ);
    // A fresh directory for each case is needed, because a second new into the same "my app" would
    // be refused as existing.
    TempDir tmp;
    RunOptions opts;
    opts.Cwd = tmp.Path();
    // A name containing a space checks that the directory name is carried into the project file
    // whole.
    RunResult r = RunZafto({"new", "-t", c.Templ, "my app"}, opts);
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    const std::string text = ReadFile(tmp.Join("my app/quorix.project"));
    StringReader in(text);
    model::ProjectFile got;
    ASSERT_FALSE(zafto::ParseProjectFile(in, &got));
    EXPECT_EQ(got.ProjectName, "my app");
    EXPECT_EQ(got.Language, c.Language);
    // The name and language go into their own fields, so Extras must hold the description and
    // nothing else.
    EXPECT_EQ(got.Extras, (std::map<std::string, std::string>{{"description", c.Description}}));
  }
}

struct ExistsCase {
  const char* Label;
  // Creates whatever already occupies the destination before the tool runs.
  void (*Make)(const std::string& path);
};

void PrintTo(const ExistsCase& c, std::ostream* os) { *os << c.Label; }

class NewIntoExisting : public ::testing::TestWithParam<ExistsCase> {};

TEST_P(NewIntoExisting, IsRefusedAndLeftAlone) {
  TempDir tmp;
  const std::string dest = tmp.Join("proj");
  GetParam().Make(dest);
  struct stat before {};
  // lstat examines the path itself, so the dangling symlink is compared as a link and is not
  // followed.
  ASSERT_EQ(::lstat(dest.c_str(), &before), 0);
  RunOptions opts;
  opts.Cwd = tmp.Path();
  RunResult r = RunZafto({"new", "-t", "js-empty", "proj"}, opts);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Out, "Directory " + dest + " already exists\n");
  EXPECT_EQ(r.Err, "");
  struct stat after {};
  ASSERT_EQ(::lstat(dest.c_str(), &after), 0);
  // Equal mode, size and modification time to the nanosecond show that the existing entry was
  // neither written into nor replaced.
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // .gitignore is the file generation opens first, as the missing-parent test's message shows. Its
  // absence means generation never started.
  EXPECT_FALSE(Exists(dest + "/.gitignore"));
  // The symlink's target must not have been created through the link.
  EXPECT_FALSE(Exists(tmp.Join("nowhere")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewIntoExisting,
    ::testing::Values(
        ExistsCase{"empty_directory", [](const std::string& p) { MakeDirs(p); }},
        ExistsCase{"regular_file", [](const std::string& p) { WriteFile(p, "data", 0600); }},
        ExistsCase{"dangling_symlink",
                   [](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); }}),
    [](const ::testing::TestParamInfo<ExistsCase>& info) { return info.param.Label; });

TEST(NewCommand, DefaultDirectoryIsTheCurrentOneWhichExists) {
  TempDir tmp;
  RunOptions opts;
  opts.Cwd = tmp.Path();
  // With no directory argument the target is the working directory, which exists, so new is
  // refused there.
  RunResult r = RunZafto({"new", "-t", "rust-simple"}, opts);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Out, "Directory " + tmp.Path() + " already exists\n");
  // An empty tree shows that nothing was written into the working directory.
  EXPECT_TRUE(DiskTree(tmp.Path()).empty());
}

TEST(NewCommand, MissingParentCreatesNothing) {
  TempDir tmp;
  RunOptions opts;
  opts.Cwd = tmp.Path();
  RunResult r = RunZafto({"new", "-t", "js-empty", "work/my-app"}, opts);
  EXPECT_EQ(r.ExitCode, 2);
  // The message names .gitignore inside work/my-app, yet the empty tree shows that neither work
  // nor my-app was created.
  EXPECT_EQ(r.Out, "Problem generating new project open " + tmp.Path() +
                       "/work/my-app/.gitignore: no such file or directory\n");
  EXPECT_EQ(r.Err, "");
  EXPECT_TRUE(DiskTree(tmp.Path()).empty());
}

TEST(NewCommand, UnknownTemplateLeavesAnEmptyDirectory) {
  // One name climbs out of the templates directory. The message joins each name to
  // assets/templates/ exactly as given.
  for (const char* name : {"nope", "rust-nope", "../templates/js-empty"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    RunOptions opts;
    opts.Cwd = tmp.Path();
    RunResult r = RunZafto({"new", "-t", name, "proj"}, opts);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Out, std::string("Problem generating new project open assets/templates/") + name +
                         ": file does not exist\n");
    // The project directory is made before the template is looked up, and it stays behind empty.
    EXPECT_EQ(DiskTree(tmp.Path()), (std::map<std::string, std::string>{{"proj/", ""}}));
  }
}

TEST(NewCommand, GenerationFailureKeepsWhatWasWritten) {
  // A template that names a file cannot be listed: the new directory stays, empty.
  TempDir tmp;
  RunOptions opts;
  opts.Cwd = tmp.Path();
  RunResult r = RunZafto({"new", "-t", "js-empty/README.md", "proj"}, opts);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Out,
            "Problem generating new project read assets/templates/js-empty/README.md: not a "
            "directory\n");
  EXPECT_TRUE(Exists(tmp.Join("proj")));
}

TEST(NewCommand, NewDirectoryModeIsSubjectToUmask) {
  TempDir tmp;
  RunOptions opts;
  opts.Cwd = tmp.Path();
  const mode_t old = ::umask(027);  // inherited by the child
  RunResult r = RunZafto({"new", "-t", "rust-empty", "proj"}, opts);
  ::umask(old);
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join("proj").c_str(), &st), 0);
  // 0750 is 0777 with the umask's 027 bits cleared, and 0640 below is 0666 with the same bits
  // cleared, so the modes follow the umask.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(tmp.Join("proj/src/lib.rs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace zafto::testing
