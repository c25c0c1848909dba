// Presets: listing, creating, changing and deleting.
#include <algorithm>

#include "store_internal.hpp"
#include "util.hpp"

namespace quillora::sandbox {

namespace {

// Keeps presets in memory and lists, creates, changes and deletes them. Request bodies are
// validated first, then filtered through this set of keys, so other keys never reach the stored
// settings. Settings are stored sparsely, and defaults are filled in only when a preset is
// rendered for a reply. The request methods take the lock and then call the lookup and render
// helpers, which don't lock and rely on the caller holding it. Built-in presets can be read and
// listed but neither changed nor deleted.
const std::set<std::string> kPresetKeys = {"metadata",
                                           "output_files",
                                           "outgoing_services",
                                           "algorithms",
                                           "speech_recognition",
                                           "multi_input_files",
                                           "image",
                                           "webhook",
                                           "output_basename",
                                           "review_before_publishing",
                                           "is_multitrack"};

}  // namespace

Store::Preset* Store::findPreset(const std::string& id) {
  auto it = presets_.find(id);
  return it == presets_.end() ? nullptr : &it->second;
}

// Tries the most exact match first: the id, then the name as written, then the name without regard
// to case. A key that is some preset's id therefore wins over another preset that has it as its
// name. The result is null when all three passes fail.
Store::Preset* Store::findPresetByNameOrId(const std::string& key) {
  if (Preset* p = findPreset(key)) return p;
  for (auto& [_, p] : presets_) {
    if (p.name == key) return &p;
  }
  for (auto& [_, p] : presets_) {
    if (toLower(p.name) == toLower(key)) return &p;
  }
  return nullptr;
}

json Store::renderPreset(const Preset& p) const {
  // find() on a null json gives end(), so a preset saved without any settings renders entirely
  // from the fallbacks.
  auto get = [&](const char* key, json fallback) {
    auto it = p.settings.find(key);
    return it == p.settings.end() ? fallback : *it;
  };
  bool multi = get("is_multitrack", false).is_boolean() && get("is_multitrack", false).get<bool>();
  // One track of type "multitrack", or one without a type, makes the preset multitrack even when
  // its own flag is false or absent.
  for (const auto& t : get("multi_input_files", json::array())) {
    if (str(t, "type") == "multitrack" || !t.contains("type")) multi = true;
  }
  json j;
  j["uuid"] = p.uuid;
  j["preset_name"] = p.name;
  j["preset_type"] = p.builtin ? "quillora" : "personal";
  j["is_multitrack"] = multi;
  j["creation_time"] = isoTime(p.created);
  j["change_time"] = isoTime(p.changed);
  j["output_basename"] = get("output_basename", "");
  j["webhook"] = get("webhook", "");
  j["image"] = get("image", "");
  j["metadata"] = get("metadata", json::object());
  j["algorithms"] = get("algorithms", json::object());
  // The key is left out when there is no settings object, whereas a production's render() writes
  // null.
  if (auto sr = get("speech_recognition", nullptr); sr.is_object()) j["speech_recognition"] = sr;
  j["output_files"] = get("output_files", json::array());
  j["outgoing_services"] = get("outgoing_services", json::array());
  j["multi_input_files"] = get("multi_input_files", json::array());
  j["review_before_publishing"] = get("review_before_publishing", false);
  return j;
}

Reply Store::listPresets(const ListQuery& query) {
  std::lock_guard lock(mu_);
  auto limit = parseCount(query.limit, 100);
  auto offset = parseCount(query.offset, 0);
  // Without a filter, only presets that are not built in are listed.
  std::string type = query.preset_type.value_or("personal_presets");
  json errors = json::object();
  if (!limit) addError(errors, "limit", "Enter a whole number of 0 or more.");
  if (!offset) addError(errors, "offset", "Enter a whole number of 0 or more.");
  if (type != "personal_presets" && type != "quillora_presets" && type != "all_presets") {
    addError(errors, "preset_type",
             "Select a valid choice: personal_presets, quillora_presets or all_presets.");
  }
  if (!errors.empty()) return Reply::invalid(std::move(errors));
  std::vector<const Preset*> all;
  for (const auto& [_, p] : presets_) {
    // Compares two booleans: for "personal_presets" the right side is false, so entries with
    // builtin false pass; for "quillora_presets" it is true and only built-in ones pass.
    if (type == "all_presets" || p.builtin == (type == "quillora_presets")) all.push_back(&p);
  }
  // Newest first. The sequence number orders entries even when their creation times are equal.
  std::ranges::sort(all, [](auto* a, auto* b) { return a->seq > b->seq; });
  json out = json::array();
  // With five presets, offset 2 and limit 2 give indexes 2 and 3. An offset past the end or a
  // limit of 0 gives an empty list, not an error.
  for (auto i = static_cast<std::size_t>(*offset);
       i < all.size() && out.size() < static_cast<std::size_t>(*limit); ++i) {
    if (query.uuids_only) {
      out.push_back(all[i]->uuid);
    } else {
      out.push_back(renderPreset(*all[i]));
    }
  }
  return Reply::ok(std::move(out));
}

Reply Store::createPreset(const json& body) {
  std::lock_guard lock(mu_);
  if (!body.is_object()) return Reply::invalid({{"non_field_errors", {"Expected a JSON object."}}});
  // Errors in the settings and in the name are gathered in one object, so the client sees them
  // together.
  json errors = validateSettings(body, true);
  std::string name = str(body, "preset_name");
  // The lookup also matches ids, so the names are compared again: a new name equal to another
  // preset's id is no duplicate.
  if (name.empty()) {
    addError(errors, "preset_name", "This field is required.");
  } else if (auto* other = findPresetByNameOrId(name);
             other && toLower(other->name) == toLower(name)) {
    addError(errors, "preset_name", "A preset with this name already exists.");
  }
  if (!errors.empty()) return Reply::invalid(std::move(errors));
  Preset p;
  p.uuid = randomId(22);
  // Taken only after validation, so a rejected body uses up no number.
  p.seq = next_seq_++;
  p.name = name;
  p.created = p.changed = SysClock::now();
  for (const auto& [key, value] : body.items()) {
    // Nulls are skipped here so that renderPreset() falls back to its default; a stored null would
    // be returned as it is.
    if (kPresetKeys.contains(key) && !value.is_null()) p.settings[key] = value;
  }
  // The pair initialises its key before its value, so the uuid is copied before the move empties
  // p. From here on only it->second may be used.
  auto [it, _] = presets_.emplace(p.uuid, std::move(p));
  return Reply::ok(renderPreset(it->second));
}

Reply Store::getPreset(const std::string& id) {
  std::lock_guard lock(mu_);
  Preset* p = findPreset(id);
  if (!p) return Reply::notFound("Preset " + id + " not found.");
  return Reply::ok(renderPreset(*p));
}

Reply Store::updatePreset(const std::string& id, const json& body) {
  std::lock_guard lock(mu_);
  Preset* p = findPreset(id);
  if (!p) return Reply::notFound("Preset " + id + " not found.");
  if (p->builtin)
    return Reply::error(403, "permission_denied", "Built-in presets cannot be changed.");
  if (!body.is_object()) return Reply::invalid({{"non_field_errors", {"Expected a JSON object."}}});
  json errors = validateSettings(body, true);
  if (body.contains("preset_name")) {
    // A preset may be given its own name again, for example to change "talk" to "Talk"; only a
    // match on a different preset is an error.
    std::string name = str(body, "preset_name");
    if (name.empty()) {
      addError(errors, "preset_name", "This field may not be blank.");
    } else if (auto* other = findPresetByNameOrId(name);
               other && other != p && toLower(other->name) == toLower(name)) {
      addError(errors, "preset_name", "A preset with this name already exists.");
    }
  }
  // Nothing has been modified up to this point, so a rejected body leaves the preset as it was.
  if (!errors.empty()) return Reply::invalid(std::move(errors));
  if (body.contains("preset_name")) p->name = body["preset_name"];
  // Stays null when the body holds no known setting, for example only a new name, and the merge is
  // then skipped. Unlike on creation, null values are passed on to mergeSettings().
  json settings;
  for (const auto& [key, value] : body.items()) {
    if (kPresetKeys.contains(key)) settings[key] = value;
  }
  if (!settings.is_null()) mergeSettings(p->settings, settings);
  p->changed = SysClock::now();
  return Reply::ok(renderPreset(*p));
}

Reply Store::deletePreset(const std::string& id) {
  std::lock_guard lock(mu_);
  Preset* p = findPreset(id);
  if (!p) return Reply::notFound("Preset " + id + " not found.");
  if (p->builtin)
    return Reply::error(403, "permission_denied", "Built-in presets cannot be deleted.");
  // The tokens and the directory are both reached through p, which dangles once the entry is
  // erased, so the erase comes last.
  dropServed(p->tokens);
  std::error_code ec;
  fs::remove_all(presetDir(*p), ec);
  presets_.erase(id);
  return Reply::ok(nullptr);
}

}  // namespace quillora::sandbox
