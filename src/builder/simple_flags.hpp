// The table of options that map one-to-one onto metadata, top-level and speech-recognition
// fields of a production or preset body.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "flags/flag.hpp"

namespace quillora::builder {

enum class FlagType { String, Int, Float, Bool, StringList };

// Where a simple option's value lands in the body.
enum class BodySection { TopLevel, Metadata, SpeechRecognition };

struct SimpleFlagDef {
  std::string_view Name;  // long option name, without "--"
  char Shorthand;         // 0 when none
  std::string_view JSONKey;
  FlagType Type;
  BodySection Section;
  bool ProductionOnly;  // left out of preset bodies
  std::string_view Usage;
  std::string_view Group;  // nested object inside the section, or empty
  bool CommaList;          // a text sent as a list split at every ","
};

// clang-format off
inline constexpr std::array<SimpleFlagDef, 29> SimpleFlagDefs{{
    {"title", 't', "title", FlagType::String, BodySection::Metadata, false, "Production title", "", false},
    {"subtitle", 0, "subtitle", FlagType::String, BodySection::Metadata, false, "Subtitle", "", false},
    {"summary", 0, "summary", FlagType::String, BodySection::Metadata, false, "Summary/description", "", false},
    {"artist", 0, "artist", FlagType::String, BodySection::Metadata, false, "Artist name", "", false},
    {"album", 0, "album", FlagType::String, BodySection::Metadata, false, "Album name", "", false},
    {"track-number", 0, "track", FlagType::Int, BodySection::Metadata, false, "Track number (Metadata)", "", false},
    {"genre", 0, "genre", FlagType::String, BodySection::Metadata, false, "Genre", "", false},
    {"year", 0, "year", FlagType::String, BodySection::Metadata, false, "Year", "", false},
    {"publisher", 0, "publisher", FlagType::String, BodySection::Metadata, false, "Publisher", "", false},
    {"url", 0, "url", FlagType::String, BodySection::Metadata, false, "URL", "", false},
    {"license", 0, "license", FlagType::String, BodySection::Metadata, false, "License", "", false},
    {"license-url", 0, "license_url", FlagType::String, BodySection::Metadata, false, "License URL", "", false},
    {"tag", 0, "tags", FlagType::StringList, BodySection::Metadata, false, "Tag (repeatable)", "", false},
    {"location-lat", 0, "latitude", FlagType::Float, BodySection::Metadata, true, "Location latitude", "location", false},
    {"location-lon", 0, "longitude", FlagType::Float, BodySection::Metadata, true, "Location longitude", "location", false},
    {"append-chapters", 0, "append_chapters", FlagType::Bool, BodySection::Metadata, true, "Append chapter marks as text to the summary/description", "", false},
    {"preset", 'p', "preset", FlagType::String, BodySection::TopLevel, true, "Preset UUID or name", "", false},
    {"output-basename", 0, "output_basename", FlagType::String, BodySection::TopLevel, false, "Output file base name", "", false},
    {"webhook", 0, "webhook", FlagType::String, BodySection::TopLevel, false, "Webhook URL", "", false},
    {"image", 0, "image", FlagType::String, BodySection::TopLevel, false, "Cover image URL or local file path", "", false},
    {"review-before-publishing", 0, "review_before_publishing", FlagType::Bool, BodySection::TopLevel, false, "Review before publishing to outgoing services", "", false},
    {"service", 0, "service", FlagType::String, BodySection::TopLevel, true, "External service UUID for singletrack input file", "", false},
    {"speech-language", 0, "language", FlagType::String, BodySection::SpeechRecognition, false, "Language code (e.g. en, de). Activates Whisper\n  speech recognition if --speech-service is not set.\n  Use --speech-recognition for auto language detection", "", false},
    {"speech-service", 0, "uuid", FlagType::String, BodySection::SpeechRecognition, false, "External speech recognition service UUID.\n  Omit to use Quillora's built-in Whisper\n  (just set --speech-recognition or --speech-language)", "", false},
    {"shownotes", 0, "shownotes", FlagType::Bool, BodySection::SpeechRecognition, false, "Auto shownotes/chapters (requires speech recognition)", "", false},
    {"shownotes-summary-example", 0, "shownotes_summary_example", FlagType::String, BodySection::SpeechRecognition, false, "Example summary to guide shownotes style", "", false},
    {"keyword", 0, "keywords", FlagType::StringList, BodySection::SpeechRecognition, false, "Speech recognition keyword/phrase (repeatable)", "", false},
    {"speaker-diarization-speakers", 0, "speaker_diarization_num_speakers", FlagType::Int, BodySection::SpeechRecognition, false, "Number of speakers for diarization, 0=auto (Whisper only)", "", false},
    {"speaker-diarization-names", 0, "speaker_diarization_names", FlagType::String, BodySection::SpeechRecognition, true, "Comma-separated speaker names (Whisper only)", "", true},
}};
// clang-format on

// The value of every row, in table order.
using SimpleValues = std::array<flags::AnyFlag, SimpleFlagDefs.size()>;

// Every row unset, holding a value of its row's type.
SimpleValues NewSimpleValues();

// The row of an option name; a name that is not in the table does not compile.
consteval std::size_t SimpleRow(std::string_view name) {
  for (std::size_t i = 0; i < SimpleFlagDefs.size(); ++i)
    if (SimpleFlagDefs[i].Name == name) return i;
  throw "no such option in SimpleFlagDefs";
}

// The values of the set options, by section; each object may be empty.
struct SimpleFlagsJSON {
  nlohmann::json TopLevel = nlohmann::json::object();
  nlohmann::json Metadata = nlohmann::json::object();
  nlohmann::json SpeechRecognition = nlohmann::json::object();
};

// Only options that were set contribute; production-only rows are skipped for presets.
SimpleFlagsJSON BuildSimpleFlagsJSON(const SimpleValues& values, bool forPreset);

}  // namespace quillora::builder
