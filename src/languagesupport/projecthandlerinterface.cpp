#include "languagesupport/projecthandlerinterface.h"

#include <cerrno>
#include <string_view>

#include "languagesupport/projecthandlerinterface_internal.h"
#include "platform/fs.h"
#include "platform/linereader.h"
#include "platform/texttemplate.h"

namespace zafto::languagesupport {

namespace {

constexpr std::string_view kLanguagePrefix = "language=";
constexpr std::string_view kDescriptionPrefix = "description=";

}  // namespace

Error getTemplates(const EmbeddedTree& tree, std::vector<Template>* out) {
  out->clear();
  std::vector<EmbeddedTree::DirEntry> entries;
  if (Error err = tree.ReadDir(templateBaseDir, &entries)) return err;

  std::vector<Template> templates;
  for (const EmbeddedTree::DirEntry& entry : entries) {
    if (!entry.IsDir) continue;
    EmbeddedReader file;
    // The project file is read as stored, not rendered: only the two keys that describe the
    // template matter here, and they hold no placeholders.
    if (Error err =
            tree.Open(std::string(templateBaseDir) + "/" + entry.Name + "/quorix.project", &file)) {
      return err;
    }
    Template t{entry.Name, "", ""};
    LineReader lines(file);
    // A read error (an over-long line) just ends the file: what was read before it still counts.
    while (lines.Next()) {
      std::string_view line = lines.Line();
      if (line.starts_with(kLanguagePrefix)) {
        t.Language = line.substr(kLanguagePrefix.size());
      } else if (line.starts_with(kDescriptionPrefix)) {
        t.Description = line.substr(kDescriptionPrefix.size());
      }
    }
    templates.push_back(std::move(t));
  }
  *out = std::move(templates);
  return Error();
}

Error GetTemplates(std::vector<Template>* out) { return getTemplates(Assets(), out); }

Error recursiveGenerate(const EmbeddedTree& tree, const std::string& projectName,
                        const std::string& srcDir, const std::string& destDir,
                        const std::string& libPath) {
  std::vector<EmbeddedTree::DirEntry> entries;
  if (Error err = tree.ReadDir(srcDir, &entries)) return err;

  for (const EmbeddedTree::DirEntry& entry : entries) {
    const std::string srcPath = srcDir + "/" + entry.Name;
    const std::string destPath = destDir + "/" + entry.Name;
    if (entry.IsDir) {
      // Only an existing entry stops the walk. Other failures surface as the first write into
      // the missing directory fails, which names the file that could not be made.
      if (Error err = fs::MkDir(destPath, 0755); err && err.SysErrno() == EEXIST) return err;
      if (Error err = recursiveGenerate(tree, projectName, srcPath, destPath, libPath)) {
        return err;
      }
      continue;
    }
    std::string_view bytes;
    if (Error err = tree.ReadFile(srcPath, &bytes)) return err;
    TextTemplate tmpl;
    if (Error err = TextTemplate::Parse(entry.Name, bytes, &tmpl)) return err;
    std::string rendered;
    if (Error err = tmpl.Execute({{"ProjectName", projectName}, {"LibPath", libPath}}, &rendered)) {
      return err;
    }
    if (Error err = fs::WriteFile(destPath, rendered, 0644)) return err;
  }
  return Error();
}

Error recursiveGenerate(const std::string& projectName, const std::string& srcDir,
                        const std::string& destDir, const std::string& libPath) {
  return recursiveGenerate(Assets(), projectName, srcDir, destDir, libPath);
}

Error GenerateProjectFromTemplate(const std::string& templateName, const std::string& projectName,
                                  const std::string& destDir, const std::string& libPath) {
  // The name is joined as typed: the tree itself refuses empty, "." and ".." elements, so no
  // name can reach outside the templates.
  return recursiveGenerate(projectName, std::string(templateBaseDir) + "/" + templateName, destDir,
                           libPath);
}

}  // namespace zafto::languagesupport
