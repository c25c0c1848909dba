// The per-user configuration file and the resolution of API key and base URL.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quillora::config {

struct Config {
  std::string APIKey;
  std::string BaseURL;
  std::string DefaultPreset;
  std::string DownloadDir;
};

// The service's public web origin, fixed at build time.
std::string DefaultBaseURL();

// ~/.quillora/config.json; warns on `diag` and falls back to a relative path without a home.
std::string DefaultPath(std::ostream& diag);

Result<Config> Load(const std::string& path);
Status Save(const std::string& path, const Config& cfg);
// The file's bytes for a record: the set members in order, two-space indent, final newline.
std::string Encode(const Config& cfg);

Result<std::string> GetField(const Config& cfg, std::string_view key);
Status SetField(Config& cfg, std::string_view key, std::string_view value);

Result<std::string> ResolveAPIKeyFromConfig(std::string_view option, const Config* cfg);
std::string ResolveBaseURLFromConfig(std::string_view option, const Config* cfg);
std::string ResolveBaseURL(std::string_view option, const std::string& path);

// The masked form shown wherever a stored key is displayed: "*" for all but the last four.
std::string MaskKey(std::string_view key);

}  // namespace quillora::config
