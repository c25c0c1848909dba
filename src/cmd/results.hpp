// Printers of results in the run's output mode: productions and lists, shared by the
// production, preset, track, webhook, service and user commands.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "cmd/run.hpp"
#include "engine/engine.hpp"
#include "json/json.hpp"

namespace quillora::cmd {

// Data is an answer's "data" as the client returns it (Client::Get). Printers fail only when a
// JSON value cannot be written.
using TextPrinter = std::function<Status(const nlohmann::json& data)>;
using QuietText = std::function<std::string(const nlohmann::json& data)>;

// Data as the service sent it in the JSON modes, the line `quiet` makes of it in quiet mode,
// `text` of it in text mode.
Status outputData(const Run& run, const nlohmann::json& data, const QuietText& quiet,
                  const TextPrinter& text);
// The answer to a change of a production: the production's identifier when quiet, `message` as
// a success line in text mode.
Status outputChangeResult(const Run& run, const nlohmann::json& data, const std::string& uuid,
                          const std::string& message);

// One item (production, preset) in the run's output mode; `text` prints it in text mode.
Status outputItemResult(const Run& run, const nlohmann::json& data, const TextPrinter& text);
// One production in the run's output mode.
Status outputResult(const Run& run, const nlohmann::json& data);
// A list in the run's output mode; `text` prints it in text mode.
Status outputListResult(const Run& run, const nlohmann::json& data, const TextPrinter& text);
// A list as JSON Lines, one line per item; anything but a list prints indented, as it came.
Status printEachLine(const Run& run, const nlohmann::json& data);
// The files a download left on disk: one JSON list of {"format", "path", "bytes"} in the JSON
// modes, the paths one a line when quiet, nothing in text mode (the progress lines said it).
Status outputSavedFiles(const Run& run, const std::vector<engine::SavedFile>& files);
// Announces a production before a wait.
void outputResultBrief(const Run& run, const nlohmann::json& data);
// A track's line in a summary: its name, " (type)", and the denoise and filter switches it has
// on.
std::string trackSummary(quillora::json::Reader& t, std::string name, const std::string& type);

// The labelled summary of a production.
Status printProductionText(const Run& run, const nlohmann::json& data);

struct AlgoSummaryData {
  bool Leveler = false;
  double LoudnessTarget = 0;
  bool Denoise = false, Filtering = false, NormLoudness = false, Gate = false, Crossgate = false,
       SyncTracks = false, SilenceCutter = false, FillerCutter = false, CoughCutter = false,
       MusicCutter = false;
};
struct SpeechRecSummaryData {
  std::string Type, Language;
  bool Shownotes = false;
};

// Decoders for the summary records; none when a listed member has another JSON type.
std::optional<AlgoSummaryData> decodeAlgoSummary(const nlohmann::json& v);
std::optional<std::optional<SpeechRecSummaryData>> decodeSpeechRecSummary(const nlohmann::json& v);

std::vector<output::LabeledPair> buildAlgorithmsSummary(bool multitrack, const AlgoSummaryData& a);
std::vector<output::LabeledPair> buildSpeechRecSummary(
    const std::optional<SpeechRecSummaryData>& s);

// The "uuid" member of production data; empty when absent.
std::string uuidOf(const nlohmann::json& data);

}  // namespace quillora::cmd
