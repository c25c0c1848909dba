/*
 * Turns the algorithm options into JSON and checks them against the kind of production. The values
 * sit in an array parallel to AlgoFlagDefs, so the row index alone links a value to its key, type
 * and scope. NewAlgoValues gives each row the alternative of its type, and BuildAlgoJSON later
 * picks the JSON type from the alternative it finds.
 */
#include "builder/algo_registry.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace quillora::builder {

using flagdefs::AlgoFlagDef;
using flagdefs::AlgoFlagDefs;
using flagdefs::AlgoScope;

AlgoValues NewAlgoValues() {
  AlgoValues values;
  for (std::size_t row = 0; row < AlgoFlagDefs.size(); ++row) {
    switch (AlgoFlagDefs[row].Type) {
      case flagdefs::AlgoValueKind::Switch:
        values[row] = flags::Flag<bool>{};
        break;
      case flagdefs::AlgoValueKind::Integer:
        values[row] = flags::Flag<long long>{};
        break;
      case flagdefs::AlgoValueKind::Real:
        values[row] = flags::Flag<double>{};
        break;
      case flagdefs::AlgoValueKind::Text:
        values[row] = flags::Flag<std::string>{};
        break;
    }
  }
  return values;
}

nlohmann::json BuildAlgoJSON(const AlgoValues& values) {
  nlohmann::json out = nlohmann::json::object();
  for (std::size_t row = 0; row < AlgoFlagDefs.size(); ++row) {
    const flags::AnyFlag& v = values[row];
    // Tested before the indexing below, which would add the key as null. An option changed to
    // false or 0 is still written.
    if (!flags::Changed(v)) continue;
    nlohmann::json& slot = out[std::string(AlgoFlagDefs[row].JSONKey)];
    if (auto* on = std::get_if<flags::Flag<bool>>(&v))
      slot = **on;
    else if (auto* integer = std::get_if<flags::Flag<long long>>(&v))
      slot = static_cast<std::int64_t>(**integer);
    else if (auto* real = std::get_if<flags::Flag<double>>(&v))
      slot = **real;
    else if (auto* text = std::get_if<flags::Flag<std::string>>(&v))
      slot = **text;
  }
  return out;
}

Status ValidateAlgoMode(const AlgoValues& values, bool multitrack) {
  // The scope of the other mode: with multitrack true, a set option scoped Single fails. The first
  // one in table order is reported.
  const AlgoScope refused = multitrack ? AlgoScope::Single : AlgoScope::Multi;
  for (std::size_t row = 0; row < AlgoFlagDefs.size(); ++row) {
    const AlgoFlagDef& d = AlgoFlagDefs[row];
    if (d.Scope != refused || !flags::Changed(values[row])) continue;
    return fail(errorf("flag --{} is only valid for {} productions", d.Name,
                       multitrack ? "singletrack" : "multitrack"));
  }
  return {};
}

}  // namespace quillora::builder
