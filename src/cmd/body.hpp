// The production option set and the request body built from it.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "base/error.hpp"
#include "builder/algo_registry.hpp"
#include "builder/simple_flags.hpp"
#include "cli/command.hpp"
#include "cmd/run.hpp"
#include "flags/parsers.hpp"

namespace quillora::cmd {

// The options of the production set: process, create, update and the preset commands.
struct BodyOptions {
  builder::SimpleValues simple = builder::NewSimpleValues();
  builder::AlgoValues algos = builder::NewAlgoValues();
  flags::Flag<std::string> fromJSON;
  flags::Flag<flags::Strings> output, publish, track, intro, outro, insert, chapter;
  flags::Flag<std::string> chaptersFile;
  flags::Flag<flags::Strings> cut, segment;
  flags::Flag<bool> speechRecognition;
  // Only `update` has these; elsewhere they stay unset.
  flags::Flag<bool> resetData, resetEdits, resetCoverImage;
  flags::Flag<std::string> presetCoverImage;

  // A row of the simple table, e.g. simpleFlag<std::string>(builder::SimpleRow("preset")).
  template <class T>
  flags::Flag<T>& simpleFlag(std::size_t row) {
    return std::get<flags::Flag<T>>(simple[row]);
  }
  template <class T>
  const flags::Flag<T>& simpleFlag(std::size_t row) const {
    return std::get<flags::Flag<T>>(simple[row]);
  }
  template <class T>
  const flags::Flag<T>& algoFlag(std::size_t row) const {
    return std::get<flags::Flag<T>>(algos[row]);
  }
};

// Registers the production set on `cmd`, bound to `o`: the simple table, the structured
// options, --speech-recognition, then the algorithm table. --preset and --service complete
// with live names.
void addProductionFlags(cli::Command& cmd, BodyOptions& o, Run& run);

struct BuiltBody {
  nlohmann::json body = nlohmann::json::object();
  std::vector<flags::TrackFlag> tracks;            // command-line order
  std::vector<flags::MultiInputFlag> multiInputs;  // intros, then outros, then inserts
};

// Builds the body from the options that were set, then merges --from-json into it. A misplaced
// algorithm option is reported here as a usage error (an ExitError, status 2); every other
// failure is returned unreported.
Result<BuiltBody> buildBody(const BodyOptions& o, const Run& run, bool forPreset);

}  // namespace quillora::cmd
