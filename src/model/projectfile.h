#pragma once

#include <map>
#include <string>

namespace zafto::model {

// A parsed quorix.project: the two keys every project has, and every other key with its value.
struct ProjectFile {
  std::string Language;
  std::string ProjectName;
  std::map<std::string, std::string> Extras;
};

}  // namespace zafto::model
