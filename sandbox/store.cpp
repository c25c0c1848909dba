/*
 * Turns JSON request bodies into changes to in-memory productions, and results into reply
 * envelopes. In applyProductionBody, validateSettings collects errors by field, then an optional
 * reset, the preset and the body's own keys are applied in that order, and normalizeTracks fills
 * gaps in the track list. isMultitrack, hasInput and missingInput read the resulting settings and
 * rely on the types and ids filled in there. A refused body changes nothing, because the checks
 * come before the first write. These functions take no lock themselves, although they work on
 * state shared through the store.
 */
#include "store.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "store_internal.hpp"
#include "util.hpp"

namespace quillora::sandbox {

namespace {

constexpr std::array kLoudnessTargets = {-13, -14, -15, -16, -18, -19,
                                         -20, -23, -24, -26, -27, -31};

// Settings a production body may carry; anything else in a body is ignored.
const std::set<std::string> kProductionKeys = {"metadata",
                                               "output_files",
                                               "outgoing_services",
                                               "algorithms",
                                               "speech_recognition",
                                               "multi_input_files",
                                               "chapters",
                                               "cuts",
                                               "image",
                                               "webhook",
                                               "output_basename",
                                               "review_before_publishing",
                                               "service",
                                               "is_multitrack",
                                               "input_file"};

// These objects are merged key by key, so a body can change one algorithm and keep the rest; other
// settings are replaced whole.
const std::set<std::string> kMergedObjects = {"metadata", "algorithms", "speech_recognition"};
const std::set<std::string> kTrackTypes = {"multitrack", "intro", "outro", "insert"};

// The upload field an entry's file is filed under: intro_file, outro_file, or the entry's id.
std::string uploadField(const std::string& type, const std::string& id) {
  // This name is also the key into part_paths, so code that looks up or drops an uploaded part
  // must build it here.
  return type == "intro" || type == "outro" ? type + "_file" : id;
}

// Addresses count as reachable (they are never fetched); a path needs a service the sandbox
// knows, since there is no default storage to look it up on.
bool reachable(const std::string& name, const std::string& service) {
  if (name.starts_with("http://") || name.starts_with("https://")) return true;
  return std::ranges::any_of(kServices, [&](const auto& s) { return service == s.uuid; });
}

}  // namespace

// Missing, null and non-string values all give an empty string, as does a j that is not an object,
// so callers can use it without checking types first.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void addError(json& errors, const std::string& field, const std::string& message) {
  // A field's first error turns its null value into an array, and later ones append, so one field
  // can carry several messages.
  errors[field].push_back(message);
}

// An absent text gives the fallback, while an empty, signed or otherwise non-digit text gives
// nothing, so callers can tell a default from bad input.
std::optional<long long> parseCount(const std::optional<std::string>& text, long long fallback) {
  if (!text) return fallback;
  // Twelve digits give at most 999999999999, which keeps the multiplication below from
  // overflowing.
  if (text->empty() || text->size() > 12) return std::nullopt;
  long long value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string fileNameOf(std::string name) {
  // The query and fragment go first so that their characters cannot be taken for part of the file
  // name: "talk.mp3?v=2" is cut to "talk.mp3".
  if (auto q = name.find_first_of("?#"); q != std::string::npos) name.resize(q);
  return safeBaseName(name, "");
}

Reply Reply::ok(json data) {
  Reply r;
  r.data = std::move(data);
  return r;
}

Reply Reply::notFound(std::string message) { return error(404, "not_found", std::move(message)); }

Reply Reply::invalid(json form_errors, std::string message) {
  Reply r = error(400, "invalid_data", std::move(message));
  r.form_errors = std::move(form_errors);
  return r;
}

Reply Reply::error(int status, std::string type, std::string message) {
  Reply r;
  r.status = status;
  r.error_type = std::move(type);
  r.message = std::move(message);
  return r;
}

json Reply::envelope() const {
  json env = {{"status_code", status}};
  // Either a status of 400 or more or an error type selects the error form, so an error type sent
  // with status 200 still has null data.
  if (status >= 400 || !error_type.empty()) {
    env["error_type"] = error_type;
    env["error_message"] = message;
    // The key is left out unless there are field errors; a default Reply holds null here, not an
    // empty object.
    if (form_errors.is_object() && !form_errors.empty()) env["form_errors"] = form_errors;
    env["data"] = nullptr;
  } else {
    env["data"] = data;
  }
  return env;
}

Store::Store(StoreConfig config, WebhookCall webhook)
    : config_(std::move(config)), webhook_(std::move(webhook)) {
  addBuiltinPresets();
}

void Store::addBuiltinPresets() {
  auto add = [&](const char* uuid, const char* name, json settings) {
    Preset p;
    p.uuid = uuid;
    // The counter starts at 1 and the constructor adds these presets first, so they take 1 and 2
    // and later numbers are higher.
    p.seq = next_seq_++;
    p.name = name;
    p.builtin = true;
    p.settings = std::move(settings);
    p.created = p.changed = SysClock::now();
    // The key is copied from p.uuid before the preset is moved, because a pair builds its first
    // member first.
    presets_.emplace(p.uuid, std::move(p));
  };
  add("QpStdPodcast16Lufs00001", "Podcast Standard",
      {{"output_files", json::array({{{"format", "mp3"}, {"bitrate", 128}}})},
       {"algorithms",
        {{"leveler", true},
         {"loudnesstarget", -16},
         {"denoise", true},
         {"denoisemethod", "dynamic"},
         {"filtering", true},
         {"filtermethod", "autoeq"},
         {"normloudness", true}}}});
  add("QpMultiInterview000002", "Multitrack Interview",
      {{"is_multitrack", true},
       {"output_files", json::array({{{"format", "mp3"}}, {{"format", "flac"}}})},
       {"algorithms",
        {{"leveler", true},
         {"loudnesstarget", -16},
         {"gate", true},
         {"crossgate", true},
         {"normloudness", true}}}});
}

// Gathers all errors instead of stopping at the first, and returns an empty object when the body
// is acceptable. Null passes for most top-level keys because mergeSettings reads it as a removal.
// With preset set, chapters and cuts are not checked.
json Store::validateSettings(const json& body, bool preset) const {
  json errors = json::object();
  auto expect = [&](const char* key, auto pred, const char* message) {
    auto it = body.find(key);
    if (it != body.end() && !it->is_null() && !pred(*it)) addError(errors, key, message);
  };
  auto isObject = [](const json& v) { return v.is_object(); };
  auto isString = [](const json& v) { return v.is_string(); };
  auto isBool = [](const json& v) { return v.is_boolean(); };
  auto isArray = [](const json& v) { return v.is_array(); };

  expect("metadata", isObject, "Expected an object.");
  expect("speech_recognition", isObject, "Expected an object.");
  expect("algorithms", isObject, "Expected an object.");
  for (const char* key : {"image", "output_basename", "service", "input_file", "preset",
                          "preset_name", "action", "preset_cover_image"}) {
    expect(key, isString, "Expected a text.");
  }
  for (const char* key : {"is_multitrack", "review_before_publishing", "reset_data", "reset_edits",
                          "reset_cover_image"}) {
    expect(key, isBool, "Expected true or false.");
  }
  expect("outgoing_services", isArray, "Expected a list.");

  if (auto it = body.find("action");
      it != body.end() && it->is_string() && *it != "start" && *it != "save") {
    addError(errors, "action", "Expected \"start\" or \"save\".");
  }
  if (auto it = body.find("webhook"); it != body.end() && !it->is_null()) {
    // A value that is not text becomes "?", which fails the prefix test below. An empty text
    // passes, since applyProductionBody uses it to clear the webhook.
    auto url = it->is_string() ? toLower(it->get<std::string>()) : std::string("?");
    if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
      addError(errors, "webhook", "Enter a valid URL (http:// or https://).");
    }
  }
  if (auto service = str(body, "service");
      !service.empty() &&
      std::ranges::none_of(kServices, [&](const auto& s) { return service == s.uuid; })) {
    addError(errors, "service", "Unknown service \"" + service + "\": see /api/services.json.");
  }
  if (auto it = body.find("algorithms"); it != body.end() && it->is_object()) {
    if (auto lt = it->find("loudnesstarget"); lt != it->end() && !lt->is_null()) {
      // The list holds whole numbers, so the cast alone would let fractions through: -16.5 is cut
      // to -16, which is listed, but its floor is -17, so the last test refuses it.
      bool ok = lt->is_number() &&
                std::ranges::find(kLoudnessTargets, static_cast<int>(lt->get<double>())) !=
                    kLoudnessTargets.end() &&
                lt->get<double>() == std::floor(lt->get<double>());
      if (!ok) {
        addError(errors, "loudnesstarget",
                 "Select a valid choice: -13, -14, -15, -16, -18, -19, -20, -23, -24, -26, "
                 "-27 or -31.");
      }
    }
  }
  if (auto it = body.find("output_files"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) {
      addError(errors, "output_files", "Expected a list.");
    } else {
      for (const auto& out : *it) {
        if (!out.is_object()) {
          addError(errors, "output_files", "Each output file must be an object.");
          continue;
        }
        // A missing format is accepted; one that is present must be a text that findFormat knows.
        if (auto f = out.find("format"); f != out.end()) {
          if (!f->is_string() || !findFormat(f->get<std::string>())) {
            addError(errors, "output_files",
                     "Unknown output format " +
                         (f->is_string() ? "\"" + f->get<std::string>() + "\"" : f->dump()) + ".");
          }
        }
        // The JSON type decides, not the value: 128 passes, while 128.0 and null are refused.
        if (auto b = out.find("bitrate"); b != out.end() && !b->is_number_integer()) {
          addError(errors, "output_files", "Bitrate must be a whole number.");
        }
      }
    }
  }
  if (auto it = body.find("multi_input_files"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) {
      addError(errors, "multi_input_files", "Expected a list.");
    } else {
      for (const auto& t : *it) {
        if (!t.is_object()) {
          addError(errors, "multi_input_files", "Each entry must be an object.");
          continue;
        }
        auto type = t.find("type");
        // An omitted type is fine, because mergeTracks and normalizeTracks treat it as multitrack.
        // A null type is refused, unlike null at the top level.
        if (type != t.end() &&
            (!type->is_string() || !kTrackTypes.contains(type->get<std::string>()))) {
          addError(errors, "multi_input_files",
                   "Type must be one of multitrack, intro, outro, insert.");
        }
        if (auto o = t.find("offset"); o != t.end() && !o->is_number()) {
          addError(errors, "multi_input_files", "Offset must be a number.");
        }
        if (auto k = t.find("keep_offset"); k != t.end() && !k->is_boolean()) {
          addError(errors, "multi_input_files", "keep_offset must be true or false.");
        }
        for (const char* key : {"id", "input_file", "service"}) {
          if (auto v = t.find(key); v != t.end() && !v->is_string()) {
            addError(errors, "multi_input_files", std::string(key) + " must be a text.");
          }
        }
        if (auto a = t.find("algorithms"); a != t.end() && !a->is_object()) {
          addError(errors, "multi_input_files", "algorithms must be an object.");
        }
      }
    }
  }
  if (!preset) {
    if (auto it = body.find("chapters");
        it != body.end() && !it->is_null() && !it->is_string() && !it->is_array()) {
      addError(errors, "chapters", "Expected a list of chapters or an address.");
    }
    if (auto it = body.find("cuts"); it != body.end() && !it->is_null()) {
      bool ok = it->is_array();
      if (ok) {
        for (const auto& cut : *it) {
          // The type and size tests must come before the get calls, which throw on a value that is
          // not a number. [0, 5.5] passes, [5, 5] fails, and one bad cut refuses the whole list.
          ok = ok && cut.is_array() && cut.size() == 2 && cut[0].is_number() &&
               cut[1].is_number() && cut[0].get<double>() >= 0 &&
               cut[0].get<double>() < cut[1].get<double>();
        }
      }
      if (!ok) addError(errors, "cuts", "Each cut must be [start, end] with 0 <= start < end.");
    }
  }
  return errors;
}

// Null means remove, at the top level and inside the merged objects. Merging {"gate": null,
// "denoise": false} into algorithms {"leveler": true, "gate": true} leaves leveler true and
// denoise false.
void Store::mergeSettings(json& into, const json& from) const {
  for (const auto& [key, value] : from.items()) {
    if (kMergedObjects.contains(key) && value.is_object()) {
      json& target = into[key];
      // A key that was absent has just been created as null, so it needs an object before its
      // members can be set.
      if (!target.is_object()) target = json::object();
      for (const auto& [k, v] : value.items()) {
        if (v.is_null()) {
          target.erase(k);
        } else {
          target[k] = v;
        }
      }
    } else if (value.is_null()) {
      into.erase(key);
    } else {
      into[key] = value;
    }
  }
}

// Updates tracks in place instead of replacing the list. An entry with an id matches on that id;
// without one, only an intro or outro matches, by type, so an insert or multitrack entry without
// an id is appended as new.
void Store::mergeTracks(Production& p, const json& entries) {
  json& list = p.settings["multi_input_files"];
  if (!list.is_array()) list = json::array();
  for (const auto& entry : entries) {
    std::string id = str(entry, "id");
    std::string type = entry.contains("type") ? str(entry, "type") : "multitrack";
    json* existing = nullptr;
    for (auto& cur : list) {
      if (!id.empty() ? str(cur, "id") == id
                      : (type == "intro" || type == "outro") && str(cur, "type") == type) {
        existing = &cur;
      }
    }
    if (!existing) {
      list.push_back(entry);
      continue;
    }
    // The merge works on a copy, so that the test below can still compare the new file name with
    // the old one.
    json merged = *existing;
    mergeSettings(merged, entry);
    if (entry.contains("input_file") && str(entry, "input_file") != str(*existing, "input_file")) {
      // A different file makes the earlier upload stale, so its path is forgotten. For a
      // multitrack entry the kept offset belonged to the old file too, so keep_offset falls back
      // to false unless the entry sets it.
      p.part_paths.erase(uploadField(type, id));
      if (str(merged, "type") == "multitrack" && !entry.contains("keep_offset")) {
        merged["keep_offset"] = false;
      }
    }
    *existing = std::move(merged);
  }
}

void Store::normalizeTracks(Production& p) {
  auto it = p.settings.find("multi_input_files");
  if (it == p.settings.end()) return;
  std::set<std::string> ids;
  // All ids are collected before any is made up, so a generated one cannot clash with an entry
  // further down. If the list already has "track1", the first entry without an id becomes
  // "track2".
  for (const auto& t : *it) ids.insert(str(t, "id"));
  int n = 0;
  for (auto& t : *it) {
    if (!t.contains("type")) t["type"] = "multitrack";
    if (t["type"] != "multitrack") continue;
    if (str(t, "id").empty()) {
      std::string id;
      do id = "track" + std::to_string(++n);
      while (ids.contains(id));
      ids.insert(id);
      t["id"] = id;
    }
    if (!t.contains("offset")) t["offset"] = 0.0;
    if (!t.contains("keep_offset")) t["keep_offset"] = false;
  }
}

bool Store::isMultitrack(const Production& p) const {
  // The flag can only turn multitrack on: when it is false or absent, a single multitrack entry in
  // the list still makes this true.
  if (p.settings.value("is_multitrack", false)) return true;
  auto it = p.settings.find("multi_input_files");
  if (it == p.settings.end()) return false;
  return std::ranges::any_of(*it, [](const json& t) { return str(t, "type") == "multitrack"; });
}

// An intro, outro or insert alone is not enough for a multitrack production; at least one
// multitrack entry must name a file.
bool Store::hasInput(const Production& p) const {
  if (!isMultitrack(p)) return !p.input_file.empty();
  auto it = p.settings.find("multi_input_files");
  if (it == p.settings.end()) return false;
  return std::ranges::any_of(*it, [](const json& t) {
    return str(t, "type") == "multitrack" && !str(t, "input_file").empty();
  });
}

// The first input named but neither uploaded nor reachable; "" when every input can be read.
std::string Store::missingInput(const Production& p) const {
  // A non-empty input_path means the file was uploaded, so only a name without one has to be
  // reachable.
  if (!isMultitrack(p) && p.input_path.empty() &&
      !reachable(p.input_file, str(p.settings, "service"))) {
    return p.input_file;
  }
  auto it = p.settings.find("multi_input_files");
  if (it == p.settings.end() || !it->is_array()) return "";
  for (const auto& t : *it) {
    std::string file = str(t, "input_file");
    // An entry that names no file has nothing to look up and is not reported as missing.
    if (file.empty()) continue;
    if (!p.part_paths.contains(uploadField(str(t, "type"), str(t, "id"))) &&
        !reachable(file, str(t, "service"))) {
      return file;
    }
  }
  return "";
}

// The caller gets form errors, or an ok reply with null data that only signals success. creating
// turns off reset_data and makes a track list replace the current one instead of being merged into
// it.
Reply Store::applyProductionBody(Production& p, const json& body, bool creating) {
  if (!body.is_object()) {
    return Reply::invalid({{"non_field_errors", {"Expected a JSON object."}}});
  }
  json errors = validateSettings(body, false);
  Preset* preset = nullptr;
  if (auto name = str(body, "preset"); !name.empty()) {
    preset = findPresetByNameOrId(name);
    if (!preset) addError(errors, "preset", "Preset \"" + name + "\" not found.");
  }
  // Last exit before p is written to; a refusal moved further down would leave a half-changed
  // production.
  if (!errors.empty()) return Reply::invalid(std::move(errors));

  // The reset runs before the preset and the body are applied, so values sent along with it
  // survive.
  if (!creating && body.value("reset_data", false)) {
    p.settings = json::object();
    p.webhooks.clear();
    p.preset.clear();
  }
  if (body.value("reset_cover_image", false)) p.settings.erase("image");
  if (preset) {
    // A copy, because the webhook is erased from it below and the stored preset must keep its own.
    json from = preset->settings;
    // The preset's webhook yields to the body's as soon as that key is present, even as null, so a
    // caller can use a preset and still switch its webhook off.
    if (auto hook = str(from, "webhook"); !hook.empty() && !body.contains("webhook")) {
      p.webhooks = {hook};
    }
    from.erase("webhook");
    mergeSettings(p.settings, from);
    p.preset = preset->name;
  }
  for (const auto& [key, value] : body.items()) {
    // Command keys such as action, preset and reset_data are not in the set, so they never end up
    // in the stored settings.
    if (!kProductionKeys.contains(key)) continue;
    if (key == "webhook") {
      p.webhooks.clear();
      if (value.is_string() && !value.get<std::string>().empty()) p.webhooks.push_back(value);
    } else if (key == "input_file") {
      p.input_file = value.is_string() ? value.get<std::string>() : "";
      // The stored path and audio details describe the previous file, so they are dropped; until
      // there is better information, the format comes from the extension of the new name.
      p.input_path.clear();
      p.input_info = AudioInfo{};
      p.input_info.format = extensionOf(fileNameOf(p.input_file));
    } else if (key == "multi_input_files" && !creating && value.is_array()) {
      mergeTracks(p, value);
    } else {
      // On creation a track list also arrives here and replaces any list the preset brought, since
      // it is not one of the merged objects.
      mergeSettings(p.settings, json{{key, value}});
    }
  }
  // Runs after both sources are merged, so that tracks from a preset get ids and defaults as well
  // as those from the body.
  normalizeTracks(p);
  touch(p);
  return Reply::ok(nullptr);
}

}  // namespace quillora::sandbox
