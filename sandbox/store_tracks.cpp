// The tracks and webhooks of a production.
#include <algorithm>

#include "store_internal.hpp"

namespace quillora::sandbox {

// Edits the track list of a production and its set of webhooks. Tracks live as json entries in the
// settings, while the paths of their stored files are kept apart in part_paths under the track id,
// so both must change together whenever a track is removed, renamed or given another input. Each
// method takes the lock, finds the production, checks the request, and only then changes tracks or
// webhooks, marks the production as changed and replies with the new state.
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
    // A track without a type counts as multitrack and therefore needs an id; other types may go
    // without one.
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
  // Indexing creates the key with a null value when it is missing, so it is turned into an array
  // before anything is appended.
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
  // value() returns a copy, so the loop does not depend on the list that is replaced after it.
  for (const auto& t : p->settings.value("multi_input_files", json::array())) {
    if (str(t, "type") == "multitrack") {
      // A path left behind would be picked up by finish() if a later track reused the id. Entries
      // of other types are kept along with their files.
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
  // The body is wrapped as a list of one track, so it passes the same checks as a whole list does.
  json errors = validateSettings(json{{"multi_input_files", json::array({body})}}, false);
  std::string new_id = str(body, "id");
  if (body.contains("id") && new_id.empty()) addError(errors, "id", "This field may not be blank.");
  // Sending the track's current id again is allowed and changes nothing; only an id held by
  // another entry is refused.
  if (!new_id.empty() && new_id != track &&
      std::ranges::any_of(list, [&](const json& t) { return str(t, "id") == new_id; })) {
    addError(errors, "id", "A track with the id \"" + new_id + "\" already exists.");
  }
  if (!errors.empty()) return Reply::invalid(std::move(errors));

  // The changes are merged into a copy so that the old input_file can still be compared below.
  json merged = *it;
  mergeSettings(merged, body);
  // The stored file belongs to the old input, so it is dropped when input_file changes.
  // keep_offset is also switched off, unless the body sets it itself.
  if (body.contains("input_file") && str(body, "input_file") != str(*it, "input_file")) {
    p->part_paths.erase(track);
    if (!body.contains("keep_offset")) merged["keep_offset"] = false;
  }
  if (!new_id.empty() && new_id != track) {
    // Takes the map node out and puts it back under the new id: after renaming "host" to "guest",
    // the same path is found under "guest". A track without a stored file gives an empty node and
    // is skipped.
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
  // Invalidates the iterator; the stored path is then removed by the id from the request, which
  // does not depend on the erased entry.
  list.erase(it);
  p->part_paths.erase(track);
  touch(*p);
  return Reply::ok(render(*p));
}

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
  // Only the webhook key is passed on, so other keys in the body are neither checked nor used.
  json errors = validateSettings(json{{"webhook", body["webhook"]}}, false);
  if (!errors.empty()) return Reply::invalid(std::move(errors));
  std::string url = body["webhook"];
  // Adding a URL twice leaves one entry, so it is called once per finish. The change time moves in
  // both cases.
  if (std::ranges::find(p->webhooks, url) == p->webhooks.end()) p->webhooks.push_back(url);
  touch(*p);
  return Reply::ok({{"webhook", webhookValue(p->webhooks)}});
}

// A null body pointer removes all webhooks, while a body must name exactly one. An empty or
// malformed body is refused rather than taken as a request to remove everything.
Reply Store::removeWebhook(const std::string& id, const json* body) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  if (!body) {
    p->webhooks.clear();
  } else {
    std::string url = body->is_object() ? str(*body, "webhook") : "";
    if (url.empty()) return Reply::invalid({{"webhook", {"This field is required."}}});
    // Compared character by character, so the URL must be given as it was stored.
    auto it = std::ranges::find(p->webhooks, url);
    if (it == p->webhooks.end()) {
      return Reply::invalid({{"webhook", {"This webhook is not set on the production."}}});
    }
    p->webhooks.erase(it);
  }
  touch(*p);
  return Reply::ok({{"webhook", webhookValue(p->webhooks)}});
}

}  // namespace quillora::sandbox
