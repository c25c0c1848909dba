// Parsers of the structured options: --output, --publish, --track, --intro/--outro/--insert,
// --chapter, --chapters-file, --cut and --segment. Optional fields stay empty unless their key
// was given.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "flags/structured.hpp"

namespace quillora::flags {

struct BurnInSubtitles {
  std::optional<bool> Enabled{};
  std::string Font{};
  std::optional<std::int64_t> FontSize{};
  std::optional<bool> Bold{};
  std::optional<bool> Italic{};
  std::optional<bool> Underline{};
  std::optional<bool> Uppercase{};
  std::string Color{};
  std::string HighlightColor{};
  std::string StyleMode{};
  std::string HAlign{};
  std::string VAlign{};
  std::string WordHighlight{};

  bool operator==(const BurnInSubtitles&) const = default;
};

struct OutputFlag {
  std::string Format{};
  std::optional<std::int64_t> Bitrate{};
  std::optional<bool> MonoMixdown{};
  std::optional<bool> SplitOnChapters{};
  std::string Suffix{};
  std::string Ending{};
  std::string Filename{};
  std::vector<std::string> OutgoingServices{};
  std::optional<BurnInSubtitles> Subtitles{};

  bool operator==(const OutputFlag&) const = default;
};

struct PublishFlag {
  std::string UUID{};
  std::string Sharing{};
  std::optional<bool> Downloadable{};
  std::string TrackType{};
  std::string Privacy{};
  std::string Category{};
  std::optional<bool> Draft{};
  std::string Distribution{};
  std::optional<bool> Embeddable{};
  std::string Type{};
  std::string Show{};
  std::string Podcast{};

  bool operator==(const PublishFlag&) const = default;
};

// A per-track algorithm setting: a switch, an integer or a text.
using TrackAlgoValue = std::variant<bool, std::int64_t, std::string>;

struct TrackFlag {
  std::string ID{};
  std::string InputFile{};
  std::string Service{};
  std::optional<double> Offset{};
  std::optional<bool> KeepOffset{};
  std::map<std::string, TrackAlgoValue> Algorithms{};

  bool operator==(const TrackFlag&) const = default;
};

struct MultiInputFlag {
  std::string Type{};  // "intro", "outro" or "insert"
  std::string InputFile{};
  std::string Service{};
  std::optional<double> Offset{};
  std::string ID{};
  std::string Backforeground{};  // lower case
  std::optional<std::int64_t> Backgroundgain{};
  std::optional<std::int64_t> DuckingFadetime{};

  bool operator==(const MultiInputFlag&) const = default;
};

struct ChapterFlag {
  std::optional<double> Start{};
  std::string Title{};
  std::string URL{};
  std::string Image{};

  bool operator==(const ChapterFlag&) const = default;
};

struct SegmentFlag {
  double Start = 0;
  double Stop = 0;
  std::string DenoiseMethod{};
  std::optional<std::int64_t> DenoiseAmount{};
  std::optional<std::int64_t> DeverbAmount{};
  std::optional<std::int64_t> DebreathAmount{};
  std::string FilterMethod{};

  bool operator==(const SegmentFlag&) const = default;
};

// Allowed values of the burn-in subtitle keys with fixed choices, in the order messages list them.
inline constexpr std::array<std::string_view, 5> kSubtitleStyleModes{
    "plain", "color_outline", "white_outline", "color_bg", "white_bg"};
inline constexpr std::array<std::string_view, 3> kSubtitleHAligns{"left", "center", "right"};
inline constexpr std::array<std::string_view, 4> kSubtitleVAligns{"top", "middle", "raised_bottom",
                                                                  "bottom"};
inline constexpr std::array<std::string_view, 7> kSubtitleWordHighlights{
    "none", "karaoke", "reveal", "highlight", "highlight_bold", "border", "glow"};

// Allowed intro/outro mixing values: gains in dB, fade times in ms.
inline constexpr std::array<std::int64_t, 12> kBackgroundGains{-3,  -6,  -8,  -10, -12, -14,
                                                               -16, -18, -20, -22, -24, -26};
inline constexpr std::array<std::int64_t, 8> kDuckingFadetimes{125, 250,  375,  500,
                                                               750, 1000, 1500, 2000};

// Exact, case-sensitive membership.
bool inList(std::string_view value, std::span<const std::string_view> list);
bool isAllowedBackgroundGain(std::int64_t v);
bool isAllowedDuckingFadetime(std::int64_t v);

Result<OutputFlag> ParseOutput(std::string_view value);
// Applies one key beginning with "subtitle", creating out.Subtitles on first use.
Status applySubtitleKey(OutputFlag& out, std::string_view key, std::string_view value);
// Styling keys switch burn-in on unless "subtitles" itself was given.
void finalizeSubtitles(OutputFlag& out);

Result<PublishFlag> ParsePublish(std::string_view value);

// A track setting as its JSON type: bool or integer for switch or integer keys, else the text.
Result<TrackAlgoValue> convertTrackAlgoValue(std::string_view key, std::string_view value);
Result<TrackFlag> ParseTrack(std::string_view value);

// kind is "intro", "outro" or "insert".
Result<MultiInputFlag> ParseMultiInput(std::string_view value, std::string_view kind);

Result<ChapterFlag> ParseChapter(std::string_view value);

// An http:// or https:// argument comes back as a JSON string, untouched (the service fetches the
// list); otherwise the file is read into a JSON array of {"start", "title"?, "url"?} objects.
Result<nlohmann::json> ParseChaptersFile(const std::string& pathOrURL);

// START:END in seconds.
Result<std::pair<double, double>> ParseCut(std::string_view value);

Result<SegmentFlag> ParseSegment(std::string_view value);

// --limit-rate: bytes per second, with K, M or G for 1024, 1024^2 or 1024^3 ("500K", "1.5M");
// "UP:DOWN" limits each way on its own, and an empty side leaves that way free. At least 1K.
struct RateLimit {
  std::optional<std::int64_t> Up{};
  std::optional<std::int64_t> Down{};

  bool operator==(const RateLimit&) const = default;
};
Result<RateLimit> ParseRateLimit(std::string_view value);

// A body field of `api -f/-F`, "KEY=VALUE": KEY is a name with any number of "[name]" after it
// for nested objects, the last of which may be "[]" to add to an array ("tags[]=news").
struct FieldArg {
  std::string Key{};                // as typed, for a query string
  std::vector<std::string> Path{};  // "a[b][]" -> {"a", "b", ""}
  std::string Value{};

  bool operator==(const FieldArg&) const = default;
};
Result<FieldArg> ParseFieldArg(std::string_view arg);
// A typed field's value: JSON numbers (integers exact), true, false and null; any other text
// stays a string.
nlohmann::json TypedFieldValue(std::string_view text);
// Puts `value` into the object `body` at `path`; a key given twice, or a value and an object
// under one name, fails.
Status PlaceField(nlohmann::json& body, const FieldArg& field, nlohmann::json value);

}  // namespace quillora::flags
