// The production option set and the request body built from it.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "cli/command.hpp"
#include "cmd/run.hpp"
#include "error.hpp"
#include "flags/parsers.hpp"

namespace quillora::cmd {

// Registers the options of process, create, update and the preset commands: the simple table,
// the structured options, --speech-recognition, then the algorithm table.
void addProductionFlags(cli::Command& cmd);

struct BuiltBody {
  nlohmann::json body = nlohmann::json::object();
  std::vector<flags::TrackFlag> tracks;            // command-line order
  std::vector<flags::MultiInputFlag> multiInputs;  // intros, then outros, then inserts
};

// Builds the body from the options that were set, then merges --from-json into it. A misplaced
// algorithm option is reported here as a usage error (an ExitError, status 2); every other
// failure is returned unreported.
Result<BuiltBody> buildBody(cli::Command& cmd, const Run& run, bool forPreset);

}  // namespace quillora::cmd
