// Named profiles: one configuration file each under ~/.quillora/profiles/, chosen for one run by
// --profile, QUILLORA_PROFILE or a project file. Nothing remembers a choice between runs, so two
// runs at once never fight over it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillora::config {

// The name of ~/.quillora/config.json among the profiles.
inline constexpr std::string_view kDefaultProfile = "default";

struct Profile {
  // kDefaultProfile, a profile's name, or the path given with --config.
  std::string name;
  // Its configuration file; "" without a home directory.
  std::string path;
  // Why it is the one used: "--profile", "QUILLORA_PROFILE", "project file PATH", "--config" or
  // "default".
  std::string why;
  // Its file is there (the default profile and --config always count as there).
  bool exists = true;
};

// ~/.quillora/profiles, or nothing without a home directory.
std::optional<std::string> ProfilesDir();
// The configuration file of a profile ("" without a home directory).
std::string ProfilePath(std::string_view name);
// The named profiles that have a file, sorted; the default one is not among them.
std::vector<std::string> ProfileNames();

// The choice of a run: --config, then --profile, QUILLORA_PROFILE, the project file's profile
// (`projectFile` names that file), then the default. A name that is not an identifier, or
// --config together with another choice, is a usage error; a profile without a file comes back
// with `exists` false.
Result<Profile> SelectProfile(std::string_view configOption, std::string_view profileOption,
                              std::string_view projectProfile, std::string_view projectFile);

// The usage error for a profile that has no file, listing those that have one.
Error UnknownProfile(const Profile& p);

}  // namespace quillora::config
