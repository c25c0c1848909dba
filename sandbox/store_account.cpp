// The account, its services, and the information the service publishes.
#include <cmath>

#include "store_internal.hpp"
#include "util.hpp"

namespace quillora::sandbox {

// Answers account requests: the credit balance, the fixed services with their file listing, and
// the information tables, and can also put the whole store back to its starting state. The balance
// and the reset work on state shared with productions and presets, so they take the lock. The
// service and information replies read no such state and run without it. Credits reported here go
// down when a production finishes rendering and return to their starting amounts only on a reset.
Reply Store::user() {
  std::lock_guard lock(mu_);
  // Balances are doubles lowered by repeated subtraction, so they can carry tiny binary errors.
  // Rounding hides those: 9.876 becomes 987.6, then 988, then 9.88.
  auto round2 = [](double v) { return std::round(v * 100) / 100; };
  // Counted from the moment of the call, so the reported date slides forward and no balance is
  // tied to it.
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

// The id only decides between the listing and a not-found reply; every service in kServices shows
// the same files.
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

// The name must match one of the four tables exactly, including case; anything else falls through
// to not found.
Reply Store::info(const std::string& name) {
  if (name == "production_status") {
    json out = json::array();
    for (const auto& [code, label] : kStatusNames) {
      // Deleted is no stage of processing: productionStatus() reports 99 itself for ids that are
      // gone, so the table leaves it out.
      if (code != 99) out.push_back({{"status", code}, {"name", label}});
    }
    return Reply::ok(std::move(out));
  }
  if (name == "output_files") {
    json out = json::array();
    for (const auto& f : formatNames()) {
      // The pointer is used unchecked, so each name that formatNames() yields must be known to
      // findFormat().
      const OutputFormat* format = findFormat(f);
      // A bitrate applies only to renditions, and of those not to the four names excluded here.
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

// Directories go first because their paths are built from the entries that are cleared afterwards.
// Built-in presets stay, and next_seq_ is not turned back, so new entries still sort above the
// ones that remain.
void Store::reset() {
  std::lock_guard lock(mu_);
  // Passing an error code keeps remove_all from throwing on file system errors. The code is not
  // read, so a directory that can't be removed stays on disk while its entry still goes.
  std::error_code ec;
  for (auto& [_, p] : productions_) fs::remove_all(productionDir(p), ec);
  for (auto it = presets_.begin(); it != presets_.end();) {
    if (it->second.builtin) {
      ++it;
    } else {
      fs::remove_all(presetDir(it->second), ec);
      // erase() invalidates the iterator it is given, so the loop goes on from the one it returns.
      it = presets_.erase(it);
    }
  }
  productions_.clear();
  // Once this is empty, ids deleted earlier answer with not found instead of status 99.
  deleted_.clear();
  served_.clear();
  // finish() draws on the recurring balance first and turns to the one-time credits only for the
  // rest.
  onetime_credits_ = 2.0;
  recurring_credits_ = 10.0;
}

}  // namespace quillora::sandbox
