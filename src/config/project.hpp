// Settings of one project folder: .quillora.json in the working folder or the nearest parent up
// to the home folder. The file comes from wherever the folder came from, so it may never choose
// the key or where it is sent.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quillora::config {

inline constexpr const char* kProjectFileName = ".quillora.json";

struct ProjectSettings {
  std::string path;  // the file; "" when there is none
  std::string profile{};
  std::string defaultPreset{};
  std::string downloadDir{};  // made absolute against the file's folder
  // Defaults for new productions, in the body's own form: "output_files" and "algorithms" only
  // (an object, empty when none). The command line's options win over them.
  nlohmann::json production = nlohmann::json::object();
  // One line per member refused or unusable, each naming the file.
  std::vector<std::string> warnings{};
};

// The nearest project file from `dir` upwards, the home folder the last one looked in; outside
// the home folder only `dir` itself.
std::optional<std::string> FindProjectFile(const std::string& dir,
                                           const std::optional<std::string>& home);

// Reads a project file. Nothing here fails: what cannot be used is left out with a warning.
ProjectSettings LoadProject(const std::string& path);

// Sets (or with an empty value removes) one member in the project file, keeping the others.
// Refuses the members a project file may not hold.
Status SetProjectValue(const std::string& path, const std::string& key, const std::string& value);

}  // namespace quillora::config
