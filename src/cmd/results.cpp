/*
 * Prints the JSON data of an answer in the form the run's output mode selects. The output
 * functions branch on the mode: JSON modes pass the data on, quiet mode reduces it to identifiers
 * or paths, and text mode calls a printer given by the caller. For one production that printer is
 * printProductionText, which decodes the whole record first and prints labelled rows only if each
 * value read had the expected type. Otherwise it prints the raw JSON, so an unexpected answer is
 * still shown in full. No state is kept between calls; the streams, mode and clock come from the
 * Run.
 */
#include "cmd/results.hpp"

#include <fmt/format.h>

#include <ostream>

#include "json/json.hpp"
#include "status/status.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

// Takes the name by value and appends to it. With name "a.wav", type "voice" and denoise on, the
// result is "a.wav (voice) — Denoise: On"; with no type and both switches off the name comes back
// unchanged.
std::string trackSummary(quillora::json::Reader& t, std::string name, const std::string& type) {
  bool denoise = false, filtering = false;
  t.object("algorithms", [&](quillora::json::Reader& a) {
    denoise = a.boolean("denoise");
    filtering = a.boolean("filtering");
  });
  if (!type.empty()) name += " (" + type + ")";
  if (denoise || filtering) {
    // The dash is written once, and each switch brings its own leading space, so both on reads "—
    // Denoise: On Filter: On".
    name += " \u2014";
    if (denoise) name += " Denoise: On";
    if (filtering) name += " Filter: On";
  }
  return name;
}

namespace {

using nlohmann::json;

using quillora::json::Reader;

std::string fmt1(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

// Data that is not an object gives an empty string, which makes outputItemResult print a blank
// line in quiet mode instead of failing.
std::string uuidOf(const json& data) {
  if (!data.is_object()) return "";
  return Reader(data).text("uuid");
}

// JSON null counts as "all switches off", while another non-object is malformed and gives none.
// The reader collects type errors over all the reads, so one ok() check at the end covers them.
std::optional<AlgoSummaryData> decodeAlgoSummary(const json& v) {
  if (v.is_null()) return AlgoSummaryData{};
  if (!v.is_object()) return std::nullopt;
  Reader r(v);
  AlgoSummaryData a;
  a.Leveler = r.boolean("leveler");
  a.LoudnessTarget = r.number("loudnesstarget");
  a.Denoise = r.boolean("denoise");
  a.Filtering = r.boolean("filtering");
  a.NormLoudness = r.boolean("normloudness");
  a.Gate = r.boolean("gate");
  a.Crossgate = r.boolean("crossgate");
  a.SyncTracks = r.boolean("sync_tracks");
  a.SilenceCutter = r.boolean("silence_cutter");
  a.FillerCutter = r.boolean("filler_cutter");
  a.CoughCutter = r.boolean("cough_cutter");
  a.MusicCutter = r.boolean("music_cutter");
  if (!r.ok()) return std::nullopt;
  return a;
}

// The two levels of optional mean different things: the outer one is empty when the record is
// malformed, the inner one when the service sent null, that is, no speech recognition. The returns
// name the inner type explicitly to keep the two apart.
std::optional<std::optional<SpeechRecSummaryData>> decodeSpeechRecSummary(const json& v) {
  if (v.is_null()) return std::optional<SpeechRecSummaryData>{};
  if (!v.is_object()) return std::nullopt;
  Reader r(v);
  SpeechRecSummaryData s{r.text("type"), r.text("language"), r.boolean("shownotes")};
  if (!r.ok()) return std::nullopt;
  return std::optional<SpeechRecSummaryData>{s};
}

// A loudness target of 0 means none is set and gives no row; -16 gives "-16.0 LUFS". Switches that
// are off are left out, and the gate, crossgate and sync switches count only for a multitrack
// production.
std::vector<output::LabeledPair> buildAlgorithmsSummary(bool multitrack, const AlgoSummaryData& a) {
  std::vector<output::LabeledPair> rows;
  if (a.LoudnessTarget != 0) rows.push_back({"Loudness Target", fmt1(a.LoudnessTarget) + " LUFS"});
  const std::pair<const char*, bool> switches[] = {
      {"Leveler", a.Leveler},
      {"Noise Reduction", a.Denoise},
      {"Filtering", a.Filtering},
      {"Loudness Norm.", a.NormLoudness},
      {"Noise Gate", multitrack && a.Gate},
      {"Crossgate", multitrack && a.Crossgate},
      {"Sync Tracks", multitrack && a.SyncTracks},
      {"Silence Cutter", a.SilenceCutter},
      {"Filler Cutter", a.FillerCutter},
      {"Cough Cutter", a.CoughCutter},
      {"Music Cutter", a.MusicCutter},
  };
  for (auto& [label, on] : switches)
    if (on) rows.push_back({label, "On"});
  return rows;
}

std::vector<output::LabeledPair> buildSpeechRecSummary(
    const std::optional<SpeechRecSummaryData>& s) {
  // Without a type and a language there is nothing to put in the brackets, so no rows are made at
  // all, not even the one for shownotes.
  if (!s || (s->Type.empty() && s->Language.empty())) return {};
  std::string detail;
  // Language goes before type, and the comma is added only once something precedes it: "en" and
  // "whisper" give "en, whisper", "en" alone gives "en".
  for (auto* part : {&s->Language, &s->Type})
    if (!part->empty()) detail += (detail.empty() ? "" : ", ") + *part;
  std::vector<output::LabeledPair> rows = {{"Speech Rec.", "On (" + text::Printable(detail) + ")"}};
  if (s->Shownotes) rows.push_back({"Shownotes", "On"});
  return rows;
}

// Works in two passes: first every member is read into locals, then the rows are built. Some reads
// drop their result, such as "length" and "change_time"; they are there so that a wrong type in
// those members also leads to the raw JSON.
Status printProductionText(const Run& run, const json& data) {
  if (!data.is_object()) return output::PrintJSONRaw(run.io, data);
  Reader r(data);
  std::string uuid = r.text("uuid");
  double code = r.number("status");
  const json* statusValue = r.member("status");
  // The status is read as a double, so 3.5 would pass as a number and be cut to 3 by the cast
  // below. Marking the reader as failed sends such data to the raw output; a missing status passes
  // this test.
  if (statusValue != nullptr && !statusValue->is_number_integer()) r.fail();
  std::string statusPage = r.text("status_page");
  std::string reason = text::TrimSpace(r.text("status_string"));
  std::string input = r.text("input_file");
  std::string format = r.text("format");
  bool multitrack = r.boolean("is_multitrack");
  r.number("length");
  std::string length = r.text("length_timestring");
  std::string created = r.text("creation_time");
  r.text("change_time");
  std::string preset = r.text("preset");
  std::string title;
  r.object("metadata", [&](Reader& m) { title = m.text("title"); });
  // Starts as a filled-in default so that a production without "algorithms" simply has no such
  // rows. It becomes empty only when the decoder rejects the member, and speech below follows the
  // same scheme.
  std::optional<AlgoSummaryData> algos = AlgoSummaryData{};
  if (const json* a = r.member("algorithms")) algos = decodeAlgoSummary(*a);
  std::optional<std::optional<SpeechRecSummaryData>> speech = std::optional<SpeechRecSummaryData>{};
  if (const json* s = r.member("speech_recognition")) speech = decodeSpeechRecSummary(*s);
  std::vector<output::LabeledPair> tracks, outputs;
  // Tracks are numbered from 1 in the order sent, and a track without an input file is shown by
  // its id.
  r.eachObject("multi_input_files", [&](Reader& t) {
    std::string id = t.text("id"), type = t.text("type"), file = t.text("input_file");
    t.text("service");
    tracks.push_back({fmt::format("  {}", tracks.size() + 1),
                      text::Printable(trackSummary(t, file.empty() ? id : file, type))});
  });
  std::string intro = r.text("intro_file"), outro = r.text("outro_file");
  r.eachObject("output_files", [&](Reader& o) {
    std::string name = o.text("filename"), fmtName = o.text("format"), size = o.text("size_string");
    o.text("download_url");
    // An output without a file name is shown by its format, for example "mp3 (12 MB)".
    std::string value = name.empty() ? fmtName : name;
    if (!size.empty()) value += " (" + size + ")";
    outputs.push_back({"Output", text::Printable(value)});
  });
  double credits = 0, loudness = 0;
  r.object("used_credits", [&](Reader& u) { credits = u.number("combined"); });
  r.object("statistics", [&](Reader& st) {
    st.object("output", [&](Reader& o) { loudness = o.number("loudness"); });
  });
  // Nothing has been printed up to here, so falling back cannot leave half a summary in front of
  // the JSON.
  if (!r.ok() || !algos || !speech) return output::PrintJSONRaw(run.io, data);

  // Every value but the coloured status name comes from the service.
  using text::Printable;
  int status = static_cast<int>(code);
  std::vector<output::LabeledPair> rows = {{"UUID", Printable(uuid)}};
  if (!title.empty()) rows.push_back({"Title", Printable(title)});
  rows.push_back({"Status", output::StatusColor(status, status::Name(status))});
  // Why an error (2) happened, in the service's words; other texts only repeat the name.
  if (status == 2 && !reason.empty()) rows.push_back({"Reason", Printable(reason)});
  rows.push_back({"Type", multitrack ? "Multitrack" : "Singletrack"});
  if (!preset.empty()) rows.push_back({"Preset", Printable(preset)});
  if (!input.empty()) {
    // Format and length are joined first, then put behind the file name: "ep.wav (wav, 00:10:00)".
    // If both are empty the brackets are dropped too.
    std::string detail = format;
    if (!length.empty()) detail += (detail.empty() ? "" : ", ") + length;
    rows.push_back({"Input", Printable(detail.empty() ? input : input + " (" + detail + ")")});
  }
  for (auto& row : buildAlgorithmsSummary(multitrack, *algos)) rows.push_back(row);
  for (auto& row : buildSpeechRecSummary(*speech)) rows.push_back(row);
  if (!tracks.empty()) {
    rows.push_back({"Tracks", ""});
    rows.insert(rows.end(), tracks.begin(), tracks.end());
  }
  if (!intro.empty()) rows.push_back({"Intro", Printable(intro)});
  if (!outro.empty()) rows.push_back({"Outro", Printable(outro)});
  rows.insert(rows.end(), outputs.begin(), outputs.end());
  // Loudness and credits start at 0 and stay there when the answer lacks them, so 0 is taken as
  // "not known" and gives no row.
  if (loudness != 0) rows.push_back({"Loudness", fmt1(loudness) + " LUFS"});
  if (credits > 0) rows.push_back({"Credits Used", text::FormatCredits(credits)});
  if (!statusPage.empty()) rows.push_back({"Production URL", Printable(statusPage)});
  if (!created.empty())
    rows.push_back({"Created", Printable(output::RelativeTime(created, run.clock.now()))});
  output::PrintLabeled(run.io, rows);
  return {};
}

Status outputData(const Run& run, const json& data, const QuietText& quiet,
                  const TextPrinter& text) {
  switch (run.mode) {
    case OutputMode::ModeJSON:
      return output::PrintJSONRaw(run.io, data);
    case OutputMode::ModeJSONL:
      return output::PrintJSONLRaw(run.io, data);
    case OutputMode::ModeQuiet:
      *run.io.out << quiet(data) << "\n";
      return {};
    case OutputMode::ModeText:
      return text(data);
  }
  return {};
}

Status outputItemResult(const Run& run, const json& data, const TextPrinter& text) {
  return outputData(run, data, uuidOf, text);
}

// Both printers ignore the data they are handed and use the caller's uuid and message, so the
// answer need not contain a uuid. Capturing by reference works because outputData calls them
// before it returns.
Status outputChangeResult(const Run& run, const json& data, const std::string& uuid,
                          const std::string& message) {
  return outputData(
      run, data, [&](const json&) { return uuid; },
      [&](const json&) -> Status {
        output::PrintSuccess(run.io, message);
        return {};
      });
}

Status outputResult(const Run& run, const json& data) {
  return outputItemResult(run, data, [&](const json& d) { return printProductionText(run, d); });
}

Status outputSavedFiles(const Run& run, const std::vector<engine::SavedFile>& files) {
  if (run.mode == OutputMode::ModeText) return {};
  if (run.mode == OutputMode::ModeQuiet) {
    for (const auto& f : files) *run.io.out << f.Path << "\n";
    return {};
  }
  json list = json::array();
  for (const auto& f : files) list.push_back(engine::SavedFileJSON(f));
  if (run.mode == OutputMode::ModeJSON) return output::PrintJSON(run.io, list);
  return output::PrintJSONL(run.io, list);
}

// In text mode the line goes to standard error, which leaves standard output to the result. The
// JSON modes print nothing here, so the later result is not preceded by a second document.
void outputResultBrief(const Run& run, const json& data) {
  if (run.mode == OutputMode::ModeQuiet)
    *run.io.out << uuidOf(data) << "\n";
  else if (run.mode == OutputMode::ModeText)
    *run.io.err << "Production " << text::Printable(uuidOf(data)) << "\n";
}

Status outputListResult(const Run& run, const json& data, const TextPrinter& text) {
  switch (run.mode) {
    case OutputMode::ModeJSON:
      return output::PrintJSONRaw(run.io, data);
    case OutputMode::ModeJSONL:
      return printEachLine(run, data);
    case OutputMode::ModeQuiet: {
      // Objects give their "uuid"; a uuids-only answer lists the UUIDs themselves. A list that
      // is neither prints nothing.
      if (!data.is_array()) return {};
      // The lines are collected and written at the end, so a bad item late in the list yields no
      // output instead of a partial list: ["a", 5] prints nothing.
      std::string uuids;
      for (auto& item : data) {
        if (item.is_string()) {
          uuids += item.get<std::string>() + "\n";
          continue;
        }
        if (!item.is_object()) return {};
        Reader r(item);
        uuids += r.text("uuid") + "\n";
        if (!r.ok()) return {};
      }
      *run.io.out << uuids;
      return {};
    }
    case OutputMode::ModeText:
      return text(data);
  }
  return {};
}

// An empty list prints no lines. The first item that cannot be written stops the loop, and its
// error is returned.
Status printEachLine(const Run& run, const json& data) {
  if (!data.is_array()) return output::PrintJSONRaw(run.io, data);
  for (auto& item : data)
    if (auto st = output::PrintJSONL(run.io, item); !st) return st;
  return {};
}

}  // namespace quillora::cmd
