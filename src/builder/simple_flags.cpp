#include "builder/simple_flags.hpp"

#include <cstdint>
#include <string>

namespace quillora::builder {
namespace {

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

void RegisterSimpleFlags(cli::Command& cmd) {
  for (const SimpleFlagDef& d : SimpleFlagDefs) {
    std::string name(d.Name);
    std::string usage(d.Usage);
    switch (d.Type) {
      case FlagType::String:
        cmd.StringOpt(std::move(name), d.Shorthand, "", std::move(usage));
        break;
      case FlagType::Int:
        cmd.IntOpt(std::move(name), d.Shorthand, 0, std::move(usage));
        break;
      case FlagType::Float:
        cmd.FloatOpt(std::move(name), d.Shorthand, 0, std::move(usage));
        break;
      case FlagType::Bool:
        cmd.BoolOpt(std::move(name), d.Shorthand, std::move(usage));
        break;
      case FlagType::StringList:
        cmd.ListOpt(std::move(name), d.Shorthand, std::move(usage));
        break;
    }
  }
}

SimpleFlagsJSON BuildSimpleFlagsJSON(const cli::Command& cmd, bool forPreset) {
  SimpleFlagsJSON out;
  for (const SimpleFlagDef& d : SimpleFlagDefs) {
    const cli::Option* opt = cmd.Lookup(d.Name);
    if (opt == nullptr || !opt->Changed()) continue;
    if (forPreset && d.ProductionOnly) continue;

    nlohmann::json value;
    switch (d.Type) {
      case FlagType::String:
        value = d.CommaList ? commaList(opt->String()) : nlohmann::json(opt->String());
        break;
      case FlagType::Int:
        value = static_cast<std::int64_t>(opt->Int());
        break;
      case FlagType::Float:
        value = opt->Float();
        break;
      case FlagType::Bool:
        value = opt->Bool();
        break;
      case FlagType::StringList:
        if (opt->List().empty()) continue;
        value = opt->List();
        break;
    }

    nlohmann::json* target = &out.TopLevel;
    if (d.Section == BodySection::Metadata) target = &out.Metadata;
    if (d.Section == BodySection::SpeechRecognition) target = &out.SpeechRecognition;
    if (!d.Group.empty()) {
      nlohmann::json& group = (*target)[std::string(d.Group)];
      if (!group.is_object()) group = nlohmann::json::object();
      target = &group;
    }
    (*target)[std::string(d.JSONKey)] = std::move(value);
  }
  return out;
}

}  // namespace quillora::builder
