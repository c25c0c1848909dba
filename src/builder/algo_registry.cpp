#include "builder/algo_registry.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace quillora::builder {
namespace {

// The per-track keys that --track accepts are kept in flagdefs, below the option layer; they must
// be exactly the rows of this table that carry a track key, in the same order and with the same
// value kinds.
constexpr bool trackKeysAgree() {
  std::size_t next = 0;
  for (const AlgoFlagDef& d : AlgoFlagDefs) {
    if (d.TrackKey.empty()) continue;
    if (next == flagdefs::kTrackKeyedAlgos.size()) return false;
    const flagdefs::TrackKeyedAlgo& t = flagdefs::kTrackKeyedAlgos[next++];
    if (t.Option != d.Name || t.TrackKey != d.TrackKey || t.Kind != d.Type) return false;
  }
  return next == flagdefs::kTrackKeyedAlgos.size();
}
static_assert(trackKeysAgree(), "flagdefs::kTrackKeyedAlgos is out of step with AlgoFlagDefs");

}  // namespace

void RegisterAlgoFlags(cli::Command& cmd) {
  for (const AlgoFlagDef& d : AlgoFlagDefs) {
    std::string name(d.Name);
    std::string usage(d.Usage);
    switch (d.Type) {
      case flagdefs::AlgoValueKind::Switch:
        cmd.BoolOpt(std::move(name), 0, std::move(usage));
        break;
      case flagdefs::AlgoValueKind::Integer:
        cmd.IntOpt(std::move(name), 0, 0, std::move(usage));
        break;
      case flagdefs::AlgoValueKind::Real:
        cmd.FloatOpt(std::move(name), 0, 0, std::move(usage));
        break;
      case flagdefs::AlgoValueKind::Text:
        cmd.StringOpt(std::move(name), 0, "", std::move(usage));
        break;
    }
  }
}

nlohmann::json BuildAlgoJSON(const cli::Command& cmd) {
  nlohmann::json out = nlohmann::json::object();
  for (const AlgoFlagDef& d : AlgoFlagDefs) {
    const cli::Option* opt = cmd.Lookup(d.Name);
    if (opt == nullptr || !opt->Changed()) continue;
    nlohmann::json& slot = out[std::string(d.JSONKey)];
    switch (d.Type) {
      case flagdefs::AlgoValueKind::Switch:
        slot = opt->Bool();
        break;
      case flagdefs::AlgoValueKind::Integer:
        slot = static_cast<std::int64_t>(opt->Int());
        break;
      case flagdefs::AlgoValueKind::Real:
        slot = opt->Float();
        break;
      case flagdefs::AlgoValueKind::Text:
        slot = opt->String();
        break;
    }
  }
  return out;
}

Status ValidateAlgoMode(const cli::Command& cmd, bool multitrack) {
  const AlgoScope refused = multitrack ? AlgoScope::Single : AlgoScope::Multi;
  for (const AlgoFlagDef& d : AlgoFlagDefs) {
    if (d.Scope != refused || !cmd.Changed(d.Name)) continue;
    return fail(errorf("flag --{} is only valid for {} productions", d.Name,
                       multitrack ? "singletrack" : "multitrack"));
  }
  return {};
}

}  // namespace quillora::builder
