// The ways a handler reports a failure, each printing it exactly once.
#pragma once

#include <string>

#include "cmd/run.hpp"
#include "error.hpp"

namespace quillora::cmd {

// A run-time failure: printed in the run's output mode, exit status 1.
Error handleError(const Run& run, const Error& err);
// A usage error: "Error: <message>" on standard error as plain text, exit status 2.
Error usageError(const Run& run, const Error& err);
// Attaches a hint to a 404 service error found in the chain; the visible text stays.
Error withHint(const Error& err, std::string hint);
Error handleErrorWithHint(const Run& run, const Error& err, std::string hint);

std::string productionHint(const std::string& uuid);
std::string presetHint(const std::string& nameOrUUID);
std::string serviceHint(const std::string& uuid);
std::string trackHint(const std::string& trackID, const std::string& uuid);

}  // namespace quillora::cmd
