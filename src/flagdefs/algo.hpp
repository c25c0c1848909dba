// Per-track algorithm keys accepted by --track.
#pragma once

#include <array>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace quillora::flagdefs {

// JSON type of an algorithm setting.
enum class AlgoValueKind { Switch, Integer, Real, Text };

// An algorithm option that may also be given per track, under TrackKey.
struct TrackKeyedAlgo {
  std::string_view Option;  // long option name, without "--"
  std::string_view TrackKey;
  AlgoValueKind Kind;
};

// The algorithm options that have a per-track key, in the order of the algorithm option table.
// Keep in step with that table: these rows are the ones that carry a track key there.
inline constexpr std::array<TrackKeyedAlgo, 12> kTrackKeyedAlgos{{
    {"filtering", "filtering", AlgoValueKind::Switch},
    {"filter-method", "filtermethod", AlgoValueKind::Text},
    {"leveler-strength", "levelerstrength", AlgoValueKind::Integer},
    {"compressor", "compressor", AlgoValueKind::Text},
    {"ms-classifier", "msclassifier", AlgoValueKind::Text},
    {"denoise", "denoise", AlgoValueKind::Switch},
    {"denoise-method", "denoisemethod", AlgoValueKind::Text},
    {"denoise-amount", "denoiseamount", AlgoValueKind::Integer},
    {"deverb-amount", "deverbamount", AlgoValueKind::Integer},
    {"debreath-amount", "debreathamount", AlgoValueKind::Integer},
    {"dehum", "dehum", AlgoValueKind::Integer},
    {"dehum-amount", "dehumamount", AlgoValueKind::Integer},
}};

// Keys that only tracks know (no production-wide option).
struct TrackOnlyKey {
  std::string_view Key;
  AlgoValueKind Kind;
};
inline constexpr std::array<TrackOnlyKey, 6> kTrackOnlyKeys{{
    {"backforeground", AlgoValueKind::Text},
    {"backgroundgain", AlgoValueKind::Integer},
    {"ducking_fadetime", AlgoValueKind::Integer},
    {"gain", AlgoValueKind::Integer},
    {"pan", AlgoValueKind::Text},
    {"loop_trim", AlgoValueKind::Switch},
}};

struct TrackAlgoKeySets {
  std::set<std::string, std::less<>> All;
  std::set<std::string, std::less<>> Bool;
  std::set<std::string, std::less<>> Int;
  std::set<std::string, std::less<>> Text;
};

// Files the track keys of `rows` by kind, then adds the track-only keys.
TrackAlgoKeySets buildTrackAlgoKeys(std::span<const TrackKeyedAlgo> rows);

// The key sets of kTrackKeyedAlgos, computed once.
const TrackAlgoKeySets& TrackAlgoKeys();

}  // namespace quillora::flagdefs
