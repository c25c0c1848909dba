/*
 * Turns the profile choices of one run into a name, a file path and the reason for the choice.
 * SelectProfile takes the first source that is not empty, validates the name and only then has
 * ProfilePath build a path from it. A profile without a file is not an error at that point;
 * UnknownProfile builds that message from the same Profile, with the names found on disk.
 */
#include "config/profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/io.hpp"
#include "cli/command.hpp"
#include "config/config.hpp"

namespace quillora::config {

namespace {

constexpr std::string_view kSuffix = ".json";

bool isIdentifier(std::string_view name) {
  return cli::validateIdentifier(name, "profile").has_value();
}

}  // namespace

std::optional<std::string> ProfilesDir() {
  auto home = homeDir();
  if (!home) return std::nullopt;
  return fmt::format("{}{}.quillora{}profiles", *home, kPathSeparator, kPathSeparator);
}

std::string ProfilePath(std::string_view name) {
  if (name == kDefaultProfile) return HomePath().value_or("");
  auto dir = ProfilesDir();
  if (!dir) return "";
  return fmt::format("{}{}{}{}", *dir, kPathSeparator, name, kSuffix);
}

std::vector<std::string> ProfileNames() {
  std::vector<std::string> names;
  auto dir = ProfilesDir();
  if (!dir) return names;
  std::error_code ec;
  // With the error code, a missing profiles directory gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    std::string file = entry.path().filename().string();
    if (!file.ends_with(kSuffix) || !entry.is_regular_file(ec)) continue;
    // "work.json" has 9 characters, less 5 for the suffix, which leaves "work".
    std::string name = file.substr(0, file.size() - kSuffix.size());
    // Files that no --profile could name are not profiles.
    if (isIdentifier(name) && name != kDefaultProfile) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<Profile> SelectProfile(std::string_view configOption, std::string_view profileOption,
                              std::string_view projectProfile, std::string_view projectFile) {
  if (!configOption.empty()) {
    if (!profileOption.empty())
      return fail(usageError(Error("--config and --profile cannot be used together")));
    // The path doubles as the name, so it skips the identifier check, and `exists` is true without
    // a look at the disk.
    return Profile{std::string(configOption), std::string(configOption), "--config", true};
  }
  Profile p;
  if (!profileOption.empty()) {
    p.name = profileOption;
    p.why = "--profile";
  } else if (const char* env = std::getenv("QUILLORA_PROFILE"); env != nullptr && *env != 0) {
    p.name = env;
    p.why = "QUILLORA_PROFILE";
  } else if (!projectProfile.empty()) {
    p.name = projectProfile;
    p.why = fmt::format("project file {}", projectFile);
  } else {
    p.name = kDefaultProfile;
    p.why = "default";
  }
  // Names from all three sources and the default pass through here; the prefix tells the user
  // which source held the bad one.
  if (auto st = cli::validateIdentifier(p.name, "profile"); !st)
    return fail(usageError(wrapf(st.error(), "{}: ", p.why)));
  p.path = ProfilePath(p.name);
  std::error_code ec;
  // The default profile counts as present even before its file has been written.
  p.exists = p.name == kDefaultProfile || std::filesystem::is_regular_file(p.path, ec);
  return p;
}

Error UnknownProfile(const Profile& p) {
  std::vector<std::string> names = {std::string(kDefaultProfile)};
  for (auto& n : ProfileNames()) names.push_back(n);
  return usageError(
      Error(fmt::format("unknown profile \"{}\" (from {}); known profiles: {}\n"
                        "Make it with: quillora auth set --profile {} KEY",
                        p.name, p.why, fmt::join(names, ", "), p.name)));
}

}  // namespace quillora::config
