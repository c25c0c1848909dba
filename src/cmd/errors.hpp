// Hints that tell the user what to do next: how to find valid identifiers after a "not found"
// answer, how to wait for a production.
#pragma once

#include <string>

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

}  // namespace quillora::cmd
