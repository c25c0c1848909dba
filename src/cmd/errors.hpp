// Hints that tell the user what to do next: how to find valid identifiers after a "not found"
// answer, how to wait for a production.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace quillora::cmd {

// Attaches a hint to a 404 service error found in the chain; the visible text stays.
Error withHint(const Error& err, std::string hint);

std::string productionHint(const std::string& uuid);
std::string presetHint(const std::string& nameOrUUID);
std::string serviceHint(const std::string& uuid);
// For a production that has not finished: how to wait for it.
std::string waitHint(const std::string& uuid);
std::string trackHint(const std::string& trackID, const std::string& uuid);

// Where a run's key and service came from, for the failures that depend on them.
struct Sources {
  std::string keyWhere;  // "" when the run had no key
  bool keyFromEnvironment = false;
  std::string storedKeyWhere;  // a stored key that QUILLORA_API_KEY hides; "" when none
  std::string baseURL;
  std::string baseURLWhere;  // "--base-url", "QUILLORA_BASE_URL", "profile file PATH", "default"
  std::vector<std::string> proxyVariables;  // the proxy variables set, names only
};

// A refused key (401, 403) or a service that could not be reached gains a hint that names what
// was used and what to check; the failure's own text stays.
Error explainFailure(const Error& err, const Sources& s);

}  // namespace quillora::cmd
