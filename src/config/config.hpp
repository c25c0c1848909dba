// The per-user configuration file and the resolution of API key and base URL.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillora::config {

struct Config {
  std::string APIKey{};
  std::string BaseURL{};
  std::string DefaultPreset{};
  std::string DownloadDir{};
};

// The service's public web origin, fixed at build time.
std::string DefaultBaseURL();

// ~/.quillora/config.json, or nothing when there is no home directory.
std::optional<std::string> HomePath();

// HomePath() for readers. Without a home it warns on `diag` and returns "", which names no file:
// a file in the working directory must never stand in for the user's configuration.
std::string DefaultPath(std::ostream& diag);

// A missing file, or the empty path, is an empty record.
Result<Config> Load(const std::string& path);
// Replaces the file through a temporary file and a rename. When `path` is a symbolic link, the
// file at the end of its chain is replaced and the link stays.
Status Save(const std::string& path, const Config& cfg);
// The load-change-save cycle of every command that changes the file, under an exclusive lock
// on `path`.lock so that concurrent changes never lose one another. A failed load is
// "loading config: %w"; a failed change is returned as it is, and nothing is saved.
Status Update(const std::string& path, const std::function<Status(Config&)>& change);
// The file's bytes for a record: the set members in order, two-space indent, final newline.
std::string Encode(const Config& cfg);

Result<std::string> GetField(const Config& cfg, std::string_view key);
Status SetField(Config& cfg, std::string_view key, std::string_view value);

std::string ResolveBaseURLFromConfig(std::string_view option, const Config* cfg);
std::string ResolveBaseURL(std::string_view option, const std::string& path);
// Where ResolveBaseURLFromConfig takes the base URL from: "--base-url", "QUILLORA_BASE_URL",
// "profile file PATH" (`path` being the file of `cfg`) or "default".
std::string BaseURLSource(std::string_view option, const Config& cfg, const std::string& path);

// The masked form shown wherever a stored key is displayed: "*" for all but the last four.
std::string MaskKey(std::string_view key);

}  // namespace quillora::config
