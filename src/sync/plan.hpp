// What sync does with each file of a folder: a pure decision from the file's content, what the
// state says of it and the options, with the reason a person is shown.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/state.hpp"

namespace quillora::sync {

// A recording of the folder as this run found it.
struct File {
  std::string path;  // relative to the synced folder
  std::string absolute;
  std::uint64_t size = 0;
  std::string hash;  // empty when it could not be read (error says why)
  std::string error;
  std::optional<double> seconds;  // the duration its header tells
};

enum class Action {
  Nothing,   // up to date
  Process,   // a new production
  Wait,      // its production is still processing: wait, then download
  Download,  // its results are missing or changed here: fetch them again
  Skip,      // left alone, for the reason given
};
std::string_view Name(Action a);

struct Decision {
  File file;
  Action action = Action::Nothing;
  std::string reason{};
  std::string production{};          // the production it is about, when there is one
  std::vector<std::string> stale{};  // Download: the outputs missing or changed
};

struct PlanOptions {
  std::string settings;  // SettingsFingerprint() of this run
  bool retryFailed = false;
  bool reprocessChanged = false;
  std::optional<long long> maxNew{};  // at most this many new productions
};

enum class OutputState { Same, Missing, Different };
using OutputCheck = std::function<OutputState(const Output&)>;

// A decision per file, in the files' order. Copies of one content in the same run are made
// once: the first takes the action, the others nothing.
std::vector<Decision> MakePlan(const std::vector<File>& files, const State& state,
                               const PlanOptions& opts, const OutputCheck& outputs);

struct Totals {
  int process = 0;  // uploads, each a new production
  std::uint64_t bytes = 0;
  double seconds = 0;  // of the uploads whose duration is known
  int unknownDuration = 0;
  int wait = 0, download = 0, skip = 0, nothing = 0;
};
Totals Sum(const std::vector<Decision>& plan);

nlohmann::json ToJSON(const std::vector<Decision>& plan);

// The duration of a WAV file from its first bytes (`head`) and its size; nothing when the
// header does not tell it.
std::optional<double> WavSeconds(std::string_view head, std::uint64_t fileSize);

}  // namespace quillora::sync
