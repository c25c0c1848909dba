#include "store.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>

#include "util.hpp"

namespace quillora::sandbox {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

namespace {

constexpr std::array<std::pair<int, const char*>, 17> kStatusNames = {{
    {0, "File Upload"},
    {1, "Waiting"},
    {2, "Error"},
    {3, "Done"},
    {4, "Audio Processing"},
    {5, "Audio Encoding"},
    {6, "Outgoing File Transfer"},
    {7, "Audio Mono Mixdown"},
    {8, "Split Audio On Chapter Marks"},
    {9, "Incomplete"},
    {10, "Production Not Started Yet"},
    {11, "Production Outdated"},
    {12, "Incoming File Transfer"},
    {13, "Stopping the Production"},
    {14, "Speech Recognition"},
    {15, "Production Changed"},
    {99, "Deleted"},
}};

std::string statusName(int code) {
  for (const auto& [c, name] : kStatusNames) {
    if (c == code) return name;
  }
  return "Unknown";
}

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
const std::set<std::string> kMergedObjects = {"metadata", "algorithms", "speech_recognition"};
const std::set<std::string> kTrackTypes = {"multitrack", "intro", "outro", "insert"};

bool isProcessing(int status) {
  return status == 12 || status == 4 || status == 5 || status == 14 || status == 6;
}

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void addError(json& errors, const std::string& field, const std::string& message) {
  errors[field].push_back(message);
}

std::optional<long long> parseCount(const std::optional<std::string>& text, long long fallback) {
  if (!text) return fallback;
  if (text->empty() || text->size() > 12) return std::nullopt;
  long long value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The file name at the end of a path or address, without query or fragment ("" when none).
std::string fileNameOf(std::string name) {
  if (auto q = name.find_first_of("?#"); q != std::string::npos) name.resize(q);
  return safeBaseName(name, "");
}

std::string stemOf(const std::string& name) {
  std::string stem = fileNameOf(name);
  if (auto dot = stem.find_last_of('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  return stem;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct ServiceDef {
  const char* uuid;
  const char* display_name;
  const char* type;
};
constexpr std::array kServices = {
    ServiceDef{"SvcFtpQp2LmN9vR4tW8yZ3b", "Sandbox FTP", "ftp"},
    ServiceDef{"SvcSftpK3xB8nM5cV1zQ6wJ", "Sandbox SFTP Archive", "sftp"},
};

}  // namespace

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
  if (status >= 400 || !error_type.empty()) {
    env["error_type"] = error_type;
    env["error_message"] = message;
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
    p.seq = next_seq_++;
    p.name = name;
    p.builtin = true;
    p.settings = std::move(settings);
    p.created = p.changed = SysClock::now();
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

// ---------------------------------------------------------------------------------------------
// Validation and settings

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
        if (auto f = out.find("format"); f != out.end()) {
          if (!f->is_string() || !findFormat(f->get<std::string>())) {
            addError(errors, "output_files",
                     "Unknown output format " +
                         (f->is_string() ? "\"" + f->get<std::string>() + "\"" : f->dump()) + ".");
          }
        }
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

void Store::mergeSettings(json& into, const json& from) const {
  for (const auto& [key, value] : from.items()) {
    if (kMergedObjects.contains(key) && value.is_object()) {
      json& target = into[key];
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
    json merged = *existing;
    mergeSettings(merged, entry);
    if (entry.contains("input_file") && str(entry, "input_file") != str(*existing, "input_file")) {
      p.part_paths.erase(id.empty() ? type : id);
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
  if (p.settings.value("is_multitrack", false)) return true;
  auto it = p.settings.find("multi_input_files");
  if (it == p.settings.end()) return false;
  return std::ranges::any_of(*it, [](const json& t) { return str(t, "type") == "multitrack"; });
}

bool Store::hasInput(const Production& p) const {
  if (!isMultitrack(p)) return !p.input_file.empty();
  auto it = p.settings.find("multi_input_files");
  if (it == p.settings.end()) return false;
  return std::ranges::any_of(*it, [](const json& t) {
    return str(t, "type") == "multitrack" && !str(t, "input_file").empty();
  });
}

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
  if (!errors.empty()) return Reply::invalid(std::move(errors));

  if (!creating && body.value("reset_data", false)) {
    p.settings = json::object();
    p.webhooks.clear();
    p.preset.clear();
  }
  if (body.value("reset_cover_image", false)) p.settings.erase("image");
  if (preset) {
    json from = preset->settings;
    if (auto hook = str(from, "webhook"); !hook.empty() && !body.contains("webhook")) {
      p.webhooks = {hook};
    }
    from.erase("webhook");
    mergeSettings(p.settings, from);
    p.preset = preset->name;
  }
  for (const auto& [key, value] : body.items()) {
    if (!kProductionKeys.contains(key)) continue;
    if (key == "webhook") {
      p.webhooks.clear();
      if (value.is_string() && !value.get<std::string>().empty()) p.webhooks.push_back(value);
    } else if (key == "input_file") {
      p.input_file = value.is_string() ? value.get<std::string>() : "";
      p.input_path.clear();
      p.input_info = AudioInfo{};
      p.input_info.format = extensionOf(fileNameOf(p.input_file));
    } else if (key == "multi_input_files" && !creating && value.is_array()) {
      mergeTracks(p, value);
    } else {
      mergeSettings(p.settings, json{{key, value}});
    }
  }
  normalizeTracks(p);
  touch(p);
  return Reply::ok(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Productions

Store::Production* Store::findProduction(const std::string& id) {
  auto it = productions_.find(id);
  return it == productions_.end() ? nullptr : &it->second;
}

void Store::touch(Production& p) { p.changed = SysClock::now(); }

fs::path Store::productionDir(const Production& p) const {
  return config_.data_dir / "productions" / p.uuid;
}

fs::path Store::presetDir(const Preset& p) const { return config_.data_dir / "presets" / p.uuid; }

Reply Store::createProduction(const json& body) {
  std::lock_guard lock(mu_);
  Production p;
  p.uuid = randomId(22);
  p.seq = next_seq_++;
  p.created = p.changed = SysClock::now();
  p.status_string = statusName(p.status);
  if (Reply r = applyProductionBody(p, body, true); r.status != 200) return r;
  if (str(body, "action") == "start" && hasInput(p)) start(p);
  std::error_code ec;
  fs::create_directories(productionDir(p), ec);
  auto [it, _] = productions_.emplace(p.uuid, std::move(p));
  return Reply::ok(render(it->second));
}

Reply Store::updateProduction(const std::string& id, const json& body) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  Production draft = *p;
  if (Reply r = applyProductionBody(draft, body, false); r.status != 200) return r;
  *p = std::move(draft);
  if (str(body, "action") == "start" && hasInput(*p) && !isProcessing(p->status)) start(*p);
  return Reply::ok(render(*p));
}

Reply Store::getProduction(const std::string& id) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  observe(*p);
  return Reply::ok(render(*p));
}

Reply Store::productionStatus(const std::string& id) {
  std::lock_guard lock(mu_);
  if (deleted_.contains(id)) {
    return Reply::ok(
        {{"uuid", id}, {"status", 99}, {"status_string", "Deleted"}, {"status_page", ""}});
  }
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  observe(*p);
  json j = render(*p);
  return Reply::ok({{"uuid", p->uuid},
                    {"status", p->status},
                    {"status_string", p->status_string},
                    {"status_page", j["status_page"]},
                    {"change_time", j["change_time"]}});
}

Reply Store::listProductions(const ListQuery& query) {
  std::lock_guard lock(mu_);
  auto limit = parseCount(query.limit, 10);
  auto offset = parseCount(query.offset, 0);
  json errors = json::object();
  if (!limit) addError(errors, "limit", "Enter a whole number of 0 or more.");
  if (!offset) addError(errors, "offset", "Enter a whole number of 0 or more.");
  if (!errors.empty()) return Reply::invalid(std::move(errors));
  std::vector<const Production*> all;
  for (const auto& [_, p] : productions_) all.push_back(&p);
  std::ranges::sort(all, [](auto* a, auto* b) { return a->seq > b->seq; });
  json out = json::array();
  for (auto i = static_cast<std::size_t>(*offset);
       i < all.size() && out.size() < static_cast<std::size_t>(*limit); ++i) {
    const Production& p = *all[i];
    if (query.uuids_only) {
      out.push_back(p.uuid);
    } else {
      out.push_back(query.minimal ? renderListItem(p) : render(p));
    }
  }
  return Reply::ok(std::move(out));
}

Reply Store::startProduction(const std::string& id) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  if (!isProcessing(p->status)) start(*p);
  return Reply::ok(render(*p));
}

Reply Store::stopProduction(const std::string& id) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  if (isProcessing(p->status)) {
    p->pending.clear();
    p->status = 9;
    p->status_string = "Incomplete: stopped by user";
    touch(*p);
  }
  return Reply::ok(render(*p));
}

Reply Store::publishProduction(const std::string& id) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  if (p->status != 3) {
    return Reply::error(400, "invalid_state",
                        "Production is not done yet: publish after processing has finished.");
  }
  p->status = 6;
  p->status_string = statusName(6);
  p->pending = {3};
  p->render_on_done = false;
  p->next_due = Clock::now() + config_.tick;
  touch(*p);
  return Reply::ok(render(*p));
}

Reply Store::deleteProduction(const std::string& id) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  dropServed(p->tokens);
  std::error_code ec;
  fs::remove_all(productionDir(*p), ec);
  productions_.erase(id);
  deleted_.insert(id);
  return Reply::ok(nullptr);
}

void Store::start(Production& p) {
  dropServed(p.tokens);
  p.outputs.clear();
  p.statistics = json::object();
  p.status = 12;
  p.status_string = statusName(12);
  p.pending.clear();
  p.render_on_done = true;
  p.pending_error.clear();
  if (!hasInput(p)) {
    p.pending = {2};
    p.pending_error = isMultitrack(p)
                          ? "Error: no track has an audio file. Upload a file for a track first."
                          : "Error: no input file. Upload an audio file or set input_file first.";
  } else {
    p.pending = {4};
    auto sr = p.settings.find("speech_recognition");
    if (sr != p.settings.end() && sr->is_object() && !sr->empty()) p.pending.push_back(14);
    p.pending.push_back(5);
    p.pending.push_back(3);
  }
  p.next_due = Clock::now() + config_.tick;
  touch(p);
}

void Store::observe(Production& p) {
  if (config_.tick.count() == 0 && !p.pending.empty()) step(p);
}

void Store::step(Production& p) {
  if (p.pending.empty()) return;
  int code = p.pending.front();
  p.pending.pop_front();
  p.status = code;
  p.status_string = code == 2 ? p.pending_error : statusName(code);
  if (code == 2) p.pending.clear();
  if (code == 3) finish(p);
  p.next_due = Clock::now() + config_.tick;
  touch(p);
}

void Store::finish(Production& p) {
  if (p.render_on_done) {
    p.render_on_done = false;
    std::error_code ec;
    fs::path dir = productionDir(p) / "outputs";
    fs::create_directories(dir, ec);

    OutputSource source;
    if (!p.input_path.empty()) {
      source = {p.input_path, safeBaseName(p.input_file, "input"), p.input_info};
    } else {
      auto tracks = p.settings.find("multi_input_files");
      if (tracks != p.settings.end()) {
        for (const auto& t : *tracks) {
          auto it = p.part_paths.find(str(t, "id"));
          if (str(t, "type") == "multitrack" && it != p.part_paths.end()) {
            source = {it->second, str(t, "input_file"),
                      probeAudio(it->second, str(t, "input_file"))};
            break;
          }
        }
      }
    }
    if (source.path.empty()) {
      // Inputs given as addresses are not fetched: a second of silence stands in for them.
      source.path = dir / "stand-in.wav";
      writeSilentWav(source.path);
      source.name = fileNameOf(p.input_file);
      if (source.name.empty()) source.name = "silence.wav";
      source.info = probeAudio(source.path, "stand-in.wav");
    }

    json requested = p.settings.value("output_files", json::array());
    if (!requested.is_array() || requested.empty()) requested = json::array({{{"format", "mp3"}}});
    std::string base = str(p.settings, "output_basename");
    if (base.empty()) base = stemOf(!p.input_file.empty() ? p.input_file : source.name);
    if (base.empty()) base = str(p.settings.value("metadata", json::object()), "title");
    base = safeBaseName(base, p.uuid);

    std::string failure;
    for (std::size_t i = 0; i < requested.size(); ++i) {
      json entry = requested[i];
      const OutputFormat* format =
          findFormat(entry.contains("format") ? str(entry, "format") : "mp3");
      if (!format) format = findFormat("mp3");
      std::string ending = str(entry, "ending");
      if (ending.empty()) ending = format->ending;
      if (ending.empty()) ending = source.info.format.empty() ? "wav" : source.info.format;
      std::string filename = str(entry, "filename");
      filename = filename.empty()
                     ? safeBaseName(base + str(entry, "suffix") + "." + ending, "output." + ending)
                     : safeBaseName(filename, "output." + ending);
      auto path =
          renderOutput(*format, source, dir / (std::to_string(i) + "-" + std::string(format->name)),
                       str(p.settings.value("metadata", json::object()), "title"));
      if (!path) {
        failure = path.error();
        break;
      }
      auto size = fs::file_size(*path, ec);
      std::string token = addServed(*path, filename,
                                    format->kind == OutputKind::Passthrough && !source.info.wav
                                        ? "application/octet-stream"
                                        : std::string(format->content_type));
      p.tokens.push_back(token);
      entry["format"] = format->name;
      entry["ending"] = ending;
      entry["filename"] = filename;
      entry["size"] = ec ? 0 : size;
      entry["size_string"] = humanSize(ec ? 0 : size);
      entry["download_url"] =
          config_.base_url + "/download/" + token + "/" + encodePathSegment(filename);
      p.outputs.push_back(std::move(entry));
    }
    if (!failure.empty()) {
      p.status = 2;
      p.status_string = "Error: the output files could not be written (" + failure + ")";
      dropServed(p.tokens);
      p.outputs.clear();
      return;
    }

    double length = source.info.length;
    double combined = std::max(0.01, std::round(length / 3600.0 * 100) / 100);
    double recurring = std::min(combined, recurring_credits_);
    double onetime = std::min(combined - recurring, onetime_credits_);
    recurring_credits_ -= recurring;
    onetime_credits_ -= onetime;
    p.used_credits = {{"combined", combined}, {"recurring", recurring}, {"onetime", onetime}};

    auto algorithms = p.settings.value("algorithms", json::object());
    double target = -16;
    if (auto lt = algorithms.find("loudnesstarget"); lt != algorithms.end() && lt->is_number()) {
      target = lt->get<double>();
    }
    p.statistics = {{"output", {{"loudness", target}, {"maxpeak", -1.0}}}};
    if (source.info.loudness) p.statistics["input"] = {{"loudness", *source.info.loudness}};
  }

  if (webhook_ && !p.webhooks.empty()) {
    std::string body = render(p).dump(-1, ' ', false, json::error_handler_t::replace);
    for (const auto& url : p.webhooks) webhook_(url, p.uuid, body);
  }
}

std::optional<Clock::time_point> Store::advanceDue() {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  std::optional<Clock::time_point> next;
  for (auto& [_, p] : productions_) {
    if (p.pending.empty()) continue;
    if (p.next_due <= now) step(p);
    if (!p.pending.empty() && (!next || p.next_due < *next)) next = p.next_due;
  }
  return next;
}

std::string Store::addServed(fs::path path, std::string filename, std::string type) {
  std::string token = randomId(24);
  served_[token] = ServedFile{std::move(path), std::move(filename), std::move(type)};
  return token;
}

void Store::dropServed(std::vector<std::string>& tokens) {
  for (const auto& t : tokens) served_.erase(t);
  tokens.clear();
}

std::optional<ServedFile> Store::servedFile(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = served_.find(token);
  if (it == served_.end()) return std::nullopt;
  return it->second;
}

json Store::webhookValue(const std::vector<std::string>& hooks) const {
  if (hooks.empty()) return nullptr;
  if (hooks.size() == 1) return hooks.front();
  return hooks;
}

json Store::render(const Production& p) const {
  bool multi = isMultitrack(p);
  auto get = [&](const char* key, json fallback) {
    auto it = p.settings.find(key);
    return it == p.settings.end() ? fallback : *it;
  };
  json j;
  j["uuid"] = p.uuid;
  j["status"] = p.status;
  j["status_string"] = p.status_string;
  j["status_page"] = config_.base_url + "/engine/status/" + p.uuid;
  j["edit_page"] = config_.base_url +
                   (multi ? "/engine/multitrack/edit/" : "/engine/upload/edit/") + p.uuid + "/";
  j["input_file"] = p.input_file;
  j["format"] = p.input_info.format;
  j["length"] = std::round(p.input_info.length * 1000) / 1000;
  j["length_timestring"] = p.input_info.length > 0 ? timeString(p.input_info.length) : "";
  j["creation_time"] = isoTime(p.created);
  j["change_time"] = isoTime(p.changed);
  j["is_multitrack"] = multi;
  j["preset"] = p.preset;
  j["metadata"] = get("metadata", json::object());
  j["algorithms"] = get("algorithms", json::object());
  j["speech_recognition"] = get("speech_recognition", nullptr);
  j["multi_input_files"] = get("multi_input_files", json::array());
  j["intro_file"] = p.intro_file;
  j["outro_file"] = p.outro_file;
  j["output_files"] = p.outputs.empty() ? get("output_files", json::array()) : json(p.outputs);
  j["outgoing_services"] = get("outgoing_services", json::array());
  j["chapters"] = get("chapters", json::array());
  j["cuts"] = get("cuts", json::array());
  j["image"] = get("image", nullptr);
  j["output_basename"] = get("output_basename", "");
  j["webhook"] = webhookValue(p.webhooks);
  j["review_before_publishing"] = get("review_before_publishing", false);
  j["service"] = get("service", "");
  j["statistics"] = p.statistics;
  j["used_credits"] = p.used_credits;
  return j;
}

json Store::renderListItem(const Production& p) const {
  json full = render(p);
  json j;
  for (const char* key : {"uuid", "status", "status_string", "status_page", "is_multitrack",
                          "metadata", "input_file", "creation_time", "change_time"}) {
    j[key] = full[key];
  }
  return j;
}

std::optional<std::string> Store::productionPage(const std::string& id) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return std::nullopt;
  json j = render(*p);
  std::string title = str(j["metadata"], "title");
  std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" +
                     htmlEscape(title.empty() ? p->uuid : title) +
                     " - quillora-sandbox</title></head><body>\n<h1>" +
                     htmlEscape(title.empty() ? p->uuid : title) +
                     "</h1>\n<p>Status: " + htmlEscape(p->status_string) + " (" +
                     std::to_string(p->status) + ")</p>\n<ul>\n";
  for (const auto& out : p->outputs) {
    html += "<li><a href=\"" + htmlEscape(str(out, "download_url")) + "\">" +
            htmlEscape(str(out, "filename")) + "</a> " + htmlEscape(str(out, "size_string")) +
            "</li>\n";
  }
  html += "</ul>\n<p>Served by quillora-sandbox, a local simulator.</p></body></html>\n";
  return html;
}

// ---------------------------------------------------------------------------------------------
// Tracks

Reply Store::addTracks(const std::string& id, const json& body) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  if (!body.is_object() || !body.contains("multi_input_files") ||
      !body["multi_input_files"].is_array()) {
    return Reply::invalid({{"multi_input_files", {"Expected a list of tracks."}}});
  }
  json errors = validateSettings(body, false);
  for (const auto& t : body["multi_input_files"]) {
    if (!t.is_object()) continue;
    std::string type = t.contains("type") ? str(t, "type") : "multitrack";
    std::string tid = str(t, "id");
    if (type == "multitrack" && tid.empty()) addError(errors, "id", "This field is required.");
    for (const auto& cur : p->settings.value("multi_input_files", json::array())) {
      if (!tid.empty() && str(cur, "id") == tid) {
        addError(errors, "id", "A track with the id \"" + tid + "\" already exists.");
      }
    }
  }
  if (!errors.empty()) return Reply::invalid(std::move(errors));
  json& list = p->settings["multi_input_files"];
  if (!list.is_array()) list = json::array();
  for (auto t : body["multi_input_files"]) list.push_back(std::move(t));
  normalizeTracks(*p);
  touch(*p);
  return Reply::ok(render(*p));
}

Reply Store::removeAllTracks(const std::string& id) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  json kept = json::array();
  for (const auto& t : p->settings.value("multi_input_files", json::array())) {
    if (str(t, "type") == "multitrack") {
      p->part_paths.erase(str(t, "id"));
    } else {
      kept.push_back(t);
    }
  }
  p->settings["multi_input_files"] = std::move(kept);
  touch(*p);
  return Reply::ok(render(*p));
}

Reply Store::updateTrack(const std::string& id, const std::string& track, const json& body) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  json& list = p->settings["multi_input_files"];
  if (!list.is_array()) list = json::array();
  auto it = std::ranges::find_if(list, [&](const json& t) { return str(t, "id") == track; });
  if (it == list.end()) {
    return Reply::notFound("Track " + track + " not found in production " + id + ".");
  }
  if (!body.is_object()) return Reply::invalid({{"non_field_errors", {"Expected a JSON object."}}});
  json errors = validateSettings(json{{"multi_input_files", json::array({body})}}, false);
  std::string new_id = str(body, "id");
  if (body.contains("id") && new_id.empty()) addError(errors, "id", "This field may not be blank.");
  if (!new_id.empty() && new_id != track &&
      std::ranges::any_of(list, [&](const json& t) { return str(t, "id") == new_id; })) {
    addError(errors, "id", "A track with the id \"" + new_id + "\" already exists.");
  }
  if (!errors.empty()) return Reply::invalid(std::move(errors));

  json merged = *it;
  mergeSettings(merged, body);
  if (body.contains("input_file") && str(body, "input_file") != str(*it, "input_file")) {
    p->part_paths.erase(track);
    if (!body.contains("keep_offset")) merged["keep_offset"] = false;
  }
  if (!new_id.empty() && new_id != track) {
    if (auto node = p->part_paths.extract(track)) {
      node.key() = new_id;
      p->part_paths.insert(std::move(node));
    }
  }
  *it = std::move(merged);
  normalizeTracks(*p);
  touch(*p);
  return Reply::ok(render(*p));
}

Reply Store::removeTrack(const std::string& id, const std::string& track) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  json& list = p->settings["multi_input_files"];
  if (!list.is_array()) list = json::array();
  auto it = std::ranges::find_if(list, [&](const json& t) { return str(t, "id") == track; });
  if (it == list.end()) {
    return Reply::notFound("Track " + track + " not found in production " + id + ".");
  }
  list.erase(it);
  p->part_paths.erase(track);
  touch(*p);
  return Reply::ok(render(*p));
}

// ---------------------------------------------------------------------------------------------
// Webhooks

Reply Store::getWebhook(const std::string& id) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  return Reply::ok({{"webhook", webhookValue(p->webhooks)}});
}

Reply Store::addWebhook(const std::string& id, const json& body) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  if (!body.is_object() || str(body, "webhook").empty()) {
    return Reply::invalid({{"webhook", {"This field is required."}}});
  }
  json errors = validateSettings(json{{"webhook", body["webhook"]}}, false);
  if (!errors.empty()) return Reply::invalid(std::move(errors));
  std::string url = body["webhook"];
  if (std::ranges::find(p->webhooks, url) == p->webhooks.end()) p->webhooks.push_back(url);
  touch(*p);
  return Reply::ok({{"webhook", webhookValue(p->webhooks)}});
}

Reply Store::removeWebhook(const std::string& id, const json* body) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  if (!body) {
    p->webhooks.clear();
  } else {
    std::string url = body->is_object() ? str(*body, "webhook") : "";
    if (url.empty()) return Reply::invalid({{"webhook", {"This field is required."}}});
    auto it = std::ranges::find(p->webhooks, url);
    if (it == p->webhooks.end()) {
      return Reply::invalid({{"webhook", {"This webhook is not set on the production."}}});
    }
    p->webhooks.erase(it);
  }
  touch(*p);
  return Reply::ok({{"webhook", webhookValue(p->webhooks)}});
}

// ---------------------------------------------------------------------------------------------
// Presets

Store::Preset* Store::findPreset(const std::string& id) {
  auto it = presets_.find(id);
  return it == presets_.end() ? nullptr : &it->second;
}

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
  auto get = [&](const char* key, json fallback) {
    auto it = p.settings.find(key);
    return it == p.settings.end() ? fallback : *it;
  };
  bool multi = get("is_multitrack", false).is_boolean() && get("is_multitrack", false).get<bool>();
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
    if (type == "all_presets" || p.builtin == (type == "quillora_presets")) all.push_back(&p);
  }
  std::ranges::sort(all, [](auto* a, auto* b) { return a->seq > b->seq; });
  json out = json::array();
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
  json errors = validateSettings(body, true);
  std::string name = str(body, "preset_name");
  if (name.empty()) {
    addError(errors, "preset_name", "This field is required.");
  } else if (auto* other = findPresetByNameOrId(name);
             other && toLower(other->name) == toLower(name)) {
    addError(errors, "preset_name", "A preset with this name already exists.");
  }
  if (!errors.empty()) return Reply::invalid(std::move(errors));
  Preset p;
  p.uuid = randomId(22);
  p.seq = next_seq_++;
  p.name = name;
  p.created = p.changed = SysClock::now();
  for (const auto& [key, value] : body.items()) {
    if (kPresetKeys.contains(key) && !value.is_null()) p.settings[key] = value;
  }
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
    std::string name = str(body, "preset_name");
    if (name.empty()) {
      addError(errors, "preset_name", "This field may not be blank.");
    } else if (auto* other = findPresetByNameOrId(name);
               other && other != p && toLower(other->name) == toLower(name)) {
      addError(errors, "preset_name", "A preset with this name already exists.");
    }
  }
  if (!errors.empty()) return Reply::invalid(std::move(errors));
  if (body.contains("preset_name")) p->name = body["preset_name"];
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
  dropServed(p->tokens);
  std::error_code ec;
  fs::remove_all(presetDir(*p), ec);
  presets_.erase(id);
  return Reply::ok(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Uploads

std::optional<Store::UploadTarget> Store::uploadTarget(UploadKind kind, const std::string& id) {
  std::lock_guard lock(mu_);
  UploadTarget target;
  if (kind == UploadKind::Preset) {
    Preset* p = findPreset(id);
    if (!p || p->builtin) return std::nullopt;
    target.dir = presetDir(*p) / "uploads";
    target.fields = {"image"};
  } else {
    Production* p = findProduction(id);
    if (!p) return std::nullopt;
    target.dir = productionDir(*p) / "uploads";
    target.fields = {"input_file", "intro_file", "outro_file", "image"};
    for (const auto& t : p->settings.value("multi_input_files", json::array())) {
      if (auto tid = str(t, "id"); !tid.empty()) target.fields.insert(tid);
    }
  }
  std::error_code ec;
  fs::create_directories(target.dir, ec);
  return target;
}

Reply Store::commitUpload(UploadKind kind, const std::string& id,
                          const std::vector<ReceivedPart>& parts) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  auto discard = [&] {
    for (const auto& part : parts) fs::remove(part.path, ec);
  };
  // Files replaced by this upload are removed unless an output still serves them.
  auto release = [&](const fs::path& old) {
    if (old.empty()) return;
    for (const auto& [_, f] : served_) {
      if (f.path == old) return;
    }
    fs::remove(old, ec);
  };
  auto setImage = [&](std::vector<std::string>& tokens, json& settings, const ReceivedPart& part) {
    std::string token = addServed(part.path, part.filename, "application/octet-stream");
    tokens.push_back(token);
    settings["image"] =
        config_.base_url + "/download/" + token + "/" + encodePathSegment(part.filename);
  };

  if (kind == UploadKind::Preset) {
    Preset* p = findPreset(id);
    if (!p) {
      discard();
      return Reply::notFound("Preset " + id + " not found.");
    }
    for (const auto& part : parts) setImage(p->tokens, p->settings, part);
    p->changed = SysClock::now();
    return Reply::ok(renderPreset(*p));
  }

  Production* p = findProduction(id);
  if (!p) {
    discard();
    return Reply::notFound("Production " + id + " not found.");
  }
  json& tracks = p->settings["multi_input_files"];
  if (!tracks.is_array()) tracks = json::array();
  for (const auto& part : parts) {
    if (part.field == "input_file") {
      release(p->input_path);
      p->input_file = part.filename;
      p->input_path = part.path;
      p->input_info = probeAudio(part.path, part.filename);
    } else if (part.field == "image") {
      setImage(p->tokens, p->settings, part);
    } else {
      std::string type = part.field == "intro_file"   ? "intro"
                         : part.field == "outro_file" ? "outro"
                                                      : "";
      if (type == "intro") p->intro_file = part.filename;
      if (type == "outro") p->outro_file = part.filename;
      bool found = !type.empty();
      for (auto& t : tracks) {
        if (type.empty() ? str(t, "id") == part.field : str(t, "type") == type) {
          found = true;
          t["input_file"] = part.filename;
          // A new file has to be aligned again by Sync Tracks.
          if (str(t, "type") == "multitrack") t["keep_offset"] = false;
        }
      }
      if (!found) {
        fs::remove(part.path, ec);
        continue;
      }
      if (auto old = p->part_paths.find(part.field); old != p->part_paths.end()) {
        fs::path previous = old->second;
        p->part_paths.erase(old);
        release(previous);
      }
      p->part_paths[part.field] = part.path;
    }
  }
  touch(*p);
  return Reply::ok(render(*p));
}

// ---------------------------------------------------------------------------------------------
// Account, services and information

Reply Store::user() {
  std::lock_guard lock(mu_);
  auto round2 = [](double v) { return std::round(v * 100) / 100; };
  auto recharge = SysClock::now() + std::chrono::hours(24 * 30);
  std::string date = isoTime(recharge).substr(0, 10);
  return Reply::ok({{"username", "sandbox"},
                    {"email", "sandbox@example.com"},
                    {"first_name", "Sandbox"},
                    {"last_name", "User"},
                    {"credits", round2(onetime_credits_ + recurring_credits_)},
                    {"onetime_credits", round2(onetime_credits_)},
                    {"recurring_credits", round2(recurring_credits_)},
                    {"recharge_date", date}});
}

Reply Store::services() {
  json out = json::array();
  for (const auto& s : kServices) {
    out.push_back({{"uuid", s.uuid},
                   {"display_name", s.display_name},
                   {"type", s.type},
                   {"incoming", true},
                   {"outgoing", true}});
  }
  return Reply::ok(std::move(out));
}

Reply Store::serviceFiles(const std::string& id) {
  for (const auto& s : kServices) {
    if (id != s.uuid) continue;
    return Reply::ok(json::array({
        {{"name", "episodes"}, {"path", "/episodes/"}, {"type", "folder"}},
        {{"name", "episode-01.wav"},
         {"path", "/episodes/episode-01.wav"},
         {"type", "file"},
         {"size", 52428800}},
        {{"name", "episode-02.wav"},
         {"path", "/episodes/episode-02.wav"},
         {"type", "file"},
         {"size", 61865984}},
        {{"name", "intro.mp3"}, {"path", "/intro.mp3"}, {"type", "file"}, {"size", 480000}},
    }));
  }
  return Reply::notFound("Service " + id + " not found.");
}

Reply Store::info(const std::string& name) {
  if (name == "production_status") {
    json out = json::array();
    for (const auto& [code, label] : kStatusNames) {
      if (code != 99) out.push_back({{"status", code}, {"name", label}});
    }
    return Reply::ok(std::move(out));
  }
  if (name == "output_files") {
    json out = json::array();
    for (const auto& f : formatNames()) {
      const OutputFormat* format = findFormat(f);
      bool bitrate = format->kind == OutputKind::Rendition && f != "flac" && f != "alac" &&
                     f != "wav-24bit" && f != "tracks";
      out.push_back({{"format", f},
                     {"ending", format->ending.empty() ? "(input)" : std::string(format->ending)},
                     {"mime_type", format->content_type},
                     {"bitrate", bitrate}});
    }
    return Reply::ok(std::move(out));
  }
  if (name == "service_types") {
    return Reply::ok(json::array({
        {{"type", "ftp"}, {"display_name", "FTP"}, {"incoming", true}, {"outgoing", true}},
        {{"type", "sftp"}, {"display_name", "SFTP"}, {"incoming", true}, {"outgoing", true}},
        {{"type", "webdav"}, {"display_name", "WebDAV"}, {"incoming", true}, {"outgoing", true}},
        {{"type", "speech_recognition"},
         {"display_name", "Speech recognition"},
         {"incoming", false},
         {"outgoing", false}},
    }));
  }
  if (name == "algorithms") {
    struct Algo {
      const char* name;
      const char* type;
      const char* scope;
      const char* description;
    };
    static constexpr Algo kAlgos[] = {
        {"leveler", "boolean", "both", "Adaptive Leveler"},
        {"loudnesstarget", "integer", "both", "Loudness target in LUFS"},
        {"maxpeak", "number", "both", "Maximum true peak in dBTP"},
        {"normloudness", "boolean", "single", "Loudness normalization"},
        {"denoise", "boolean", "single", "Noise and hum reduction"},
        {"denoisemethod", "string", "single", "Noise reduction method"},
        {"filtering", "boolean", "single", "Adaptive filtering"},
        {"filtermethod", "string", "single", "Filter method"},
        {"gate", "boolean", "multi", "Noise gate"},
        {"crossgate", "boolean", "multi", "Crosstalk removal"},
        {"sync_tracks", "boolean", "multi", "Sync tracks"},
        {"silence_cutter", "boolean", "both", "Cut silence"},
        {"filler_cutter", "boolean", "both", "Cut filler words"},
        {"cough_cutter", "boolean", "both", "Cut coughs"},
        {"music_cutter", "boolean", "both", "Cut music"},
    };
    json out = json::array();
    for (const auto& a : kAlgos) {
      out.push_back(
          {{"name", a.name}, {"type", a.type}, {"scope", a.scope}, {"description", a.description}});
    }
    return Reply::ok(std::move(out));
  }
  return Reply::notFound("Unknown information endpoint " + name + ".");
}

void Store::reset() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  for (auto& [_, p] : productions_) fs::remove_all(productionDir(p), ec);
  for (auto it = presets_.begin(); it != presets_.end();) {
    if (it->second.builtin) {
      ++it;
    } else {
      fs::remove_all(presetDir(it->second), ec);
      it = presets_.erase(it);
    }
  }
  productions_.clear();
  deleted_.clear();
  served_.clear();
  onetime_credits_ = 2.0;
  recurring_credits_ = 10.0;
}

}  // namespace quillora::sandbox
