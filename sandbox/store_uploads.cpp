// Uploads of media and images into productions and presets.
#include "store_internal.hpp"
#include "util.hpp"

namespace quillora::sandbox {

// Tells the caller which folder takes the parts and which form fields are accepted; an unknown id
// or a builtin preset gives nothing. The lock is dropped on return, so commitUpload has to look
// the id up again.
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
  // The parts are on disk before this method is called. If the target is gone by now, nothing will
  // refer to them, so they are removed.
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
  // The new token is appended, so earlier image tokens stay in the list while the address in
  // settings moves to the latest file.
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
  // A missing key is created as null here; the next line makes that an empty array, so the loop
  // over tracks has something valid to walk.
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
      // An intro or outro is matched to tracks by type and is kept even without such a track. Any
      // other field must equal a track's id.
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
      // The track can have vanished since uploadTarget listed its id. Its file is dropped and the
      // remaining parts still count.
      if (!found) {
        fs::remove(part.path, ec);
        continue;
      }
      // The path is copied out because erase destroys the entry that holds it. Two parts for one
      // field end with the later one kept.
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

}  // namespace quillora::sandbox
