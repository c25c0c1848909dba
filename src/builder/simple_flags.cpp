/*
 * Turns the option values of a fixed table into JSON for a request body. NewSimpleValues gives
 * each slot the variant alternative that its row's Type calls for; BuildSimpleFlagsJSON later
 * tests which alternative a slot holds and takes the section, group and key from the row. The row
 * index alone ties a value to its definition, so both loops walk SimpleFlagDefs in table order.
 */
#include "builder/simple_flags.hpp"

#include <cstdint>
#include <string>

namespace quillora::builder {
namespace {

// Nothing is trimmed and empty pieces stay: "Ann,,Bob" gives ["Ann","","Bob"], and an empty text
// gives one empty string rather than an empty array.
nlohmann::json commaList(std::string_view s) {
  nlohmann::json parts = nlohmann::json::array();
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(',', start);
    parts.push_back(
        std::string(s.substr(start, pos == std::string_view::npos ? pos : pos - start)));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

SimpleValues NewSimpleValues() {
  SimpleValues values;
  for (std::size_t row = 0; row < SimpleFlagDefs.size(); ++row) {
    switch (SimpleFlagDefs[row].Type) {
      case FlagType::String:
        values[row] = flags::Flag<std::string>{};
        break;
      case FlagType::Int:
        values[row] = flags::Flag<long long>{};
        break;
      case FlagType::Float:
        values[row] = flags::Flag<double>{};
        break;
      case FlagType::Bool:
        values[row] = flags::Flag<bool>{};
        break;
      case FlagType::StringList:
        values[row] = flags::Flag<flags::Strings>{};
        break;
    }
  }
  return values;
}

SimpleFlagsJSON BuildSimpleFlagsJSON(const SimpleValues& values, bool forPreset) {
  SimpleFlagsJSON out;
  for (std::size_t row = 0; row < SimpleFlagDefs.size(); ++row) {
    const SimpleFlagDef& d = SimpleFlagDefs[row];
    // An unset option adds no key at all, so its default never reaches the body.
    if (!flags::Changed(values[row])) continue;
    if (forPreset && d.ProductionOnly) continue;

    nlohmann::json value;
    if (auto* text = std::get_if<flags::Flag<std::string>>(&values[row])) {
      value = d.CommaList ? commaList(**text) : nlohmann::json(**text);
    } else if (auto* integer = std::get_if<flags::Flag<long long>>(&values[row])) {
      value = static_cast<std::int64_t>(**integer);
    } else if (auto* real = std::get_if<flags::Flag<double>>(&values[row])) {
      value = **real;
    } else if (auto* on = std::get_if<flags::Flag<bool>>(&values[row])) {
      value = **on;
    } else if (auto* list = std::get_if<flags::Flag<flags::Strings>>(&values[row])) {
      // Leaving before the group lookup below means a list without entries creates neither its key
      // nor an enclosing object.
      if (list->value.empty()) continue;
      value = **list;
    }

    nlohmann::json* target = &out.TopLevel;
    if (d.Section == BodySection::Metadata) target = &out.Metadata;
    if (d.Section == BodySection::SpeechRecognition) target = &out.SpeechRecognition;
    if (!d.Group.empty()) {
      // The first row of a group finds null here and turns it into an object; later rows add to
      // it, so "location-lat" and "location-lon" end up side by side in "location".
      nlohmann::json& group = (*target)[std::string(d.Group)];
      if (!group.is_object()) group = nlohmann::json::object();
      target = &group;
    }
    (*target)[std::string(d.JSONKey)] = std::move(value);
  }
  return out;
}

}  // namespace quillora::builder
