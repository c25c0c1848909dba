/*
 * Sorts the per-track algorithm keys into sets by value type, taking them from the option table
 * and from the track-only list, and builds the result for the real table once, on first use.
 */
#include "flagdefs/algo.hpp"

namespace quillora::flagdefs {
namespace {

void file(TrackAlgoKeySets& sets, std::string_view key, AlgoValueKind kind) {
  switch (kind) {
    case AlgoValueKind::Switch:
      sets.Bool.emplace(key);
      break;
    case AlgoValueKind::Integer:
      sets.Int.emplace(key);
      break;
    case AlgoValueKind::Text:
      sets.Text.emplace(key);
      break;
    case AlgoValueKind::Real:
      // No real-valued setting can be given per track: leave it out of every set.
      return;
  }
  // Reached only for the kinds filed above, so every key in All is also in a typed set.
  sets.All.emplace(key);
}

}  // namespace

TrackAlgoKeySets buildTrackAlgoKeys(std::span<const AlgoFlagDef> rows) {
  TrackAlgoKeySets sets;
  for (const AlgoFlagDef& row : rows) {
    if (!row.TrackKey.empty()) file(sets, row.TrackKey, row.Type);
  }
  for (const TrackOnlyKey& k : kTrackOnlyKeys) file(sets, k.Key, k.Kind);
  return sets;
}

const TrackAlgoKeySets& TrackAlgoKeys() {
  static const TrackAlgoKeySets sets = buildTrackAlgoKeys(AlgoFlagDefs);
  return sets;
}

}  // namespace quillora::flagdefs
