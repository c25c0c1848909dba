// The simulated service: productions, presets, tracks, webhooks and the account, in memory,
// with uploaded and produced files under the data directory. Free of HTTP: every operation
// answers with a Reply that the server wraps into an envelope.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media.hpp"

namespace quillora::sandbox {

using nlohmann::json;

struct Reply {
  int status = 200;
  json data;
  std::string error_type;
  std::string message;
  json form_errors;  // object, or null when there are none

  static Reply ok(json data);
  static Reply notFound(std::string message);
  static Reply invalid(json form_errors, std::string message = "Invalid data");
  static Reply error(int status, std::string type, std::string message);

  json envelope() const;
};

// A file served under /download/.
struct ServedFile {
  std::filesystem::path path;
  std::string filename;
  std::string content_type;
};

// One file part received by an upload, already on disk.
struct ReceivedPart {
  std::string field;
  std::string filename;
  std::filesystem::path path;
  std::uint64_t size = 0;
};

enum class UploadKind { Production, Preset };

struct ListQuery {
  std::optional<std::string> limit, offset, preset_type;
  bool uuids_only = false;
  bool minimal = false;
};

struct StoreConfig {
  std::string base_url;                  // origin of every address the sandbox hands out
  std::filesystem::path data_dir;        // uploads and outputs live below it
  std::chrono::milliseconds tick{1000};  // 0: one step per read of the production
};

// Called (outside the store's lock) for each webhook call to make: address and JSON body.
using WebhookCall =
    std::function<void(const std::string& url, const std::string& uuid, const std::string& body)>;

class Store {
 public:
  Store(StoreConfig config, WebhookCall webhook);
  // Asked, as a production's outputs are made, how many LU to miss its target by (a fault).
  void setLoudnessOffset(std::function<std::optional<double>(const std::string& uuid)> offset) {
    loudness_offset_ = std::move(offset);
  }

  Reply createProduction(const json& body);
  Reply updateProduction(const std::string& id, const json& body);
  Reply getProduction(const std::string& id);
  Reply productionStatus(const std::string& id);
  Reply listProductions(const ListQuery& query);
  Reply startProduction(const std::string& id);
  Reply stopProduction(const std::string& id);
  Reply publishProduction(const std::string& id);
  Reply deleteProduction(const std::string& id);

  Reply addTracks(const std::string& id, const json& body);
  Reply removeAllTracks(const std::string& id);
  Reply updateTrack(const std::string& id, const std::string& track, const json& body);
  Reply removeTrack(const std::string& id, const std::string& track);

  Reply getWebhook(const std::string& id);
  Reply addWebhook(const std::string& id, const json& body);
  Reply removeWebhook(const std::string& id, const json* body);

  Reply listPresets(const ListQuery& query);
  Reply createPreset(const json& body);
  Reply getPreset(const std::string& id);
  Reply updatePreset(const std::string& id, const json& body);
  Reply deletePreset(const std::string& id);

  // Where the parts of an upload go and which field names the target accepts; nothing when the
  // target does not exist.
  struct UploadTarget {
    std::filesystem::path dir;
    std::set<std::string> fields;
  };
  std::optional<UploadTarget> uploadTarget(UploadKind kind, const std::string& id);
  Reply commitUpload(UploadKind kind, const std::string& id,
                     const std::vector<ReceivedPart>& parts);

  Reply user();
  Reply services();
  Reply serviceFiles(const std::string& id);
  Reply info(const std::string& name);

  std::optional<ServedFile> servedFile(const std::string& token);
  // Gives the file behind `token` new content (a new file, so its ETag changes); false when
  // there is no such file.
  bool replaceServed(const std::string& token, const std::string& content);
  // A small HTML page for the status and edit addresses.
  std::optional<std::string> productionPage(const std::string& id);

  // Moves every production whose next step is due; returns the time of the next due step.
  std::optional<std::chrono::steady_clock::time_point> advanceDue();

  // Forgets every production and personal preset and removes their files.
  void reset();

 private:
  struct Production {
    std::string uuid;
    std::uint64_t seq = 0;
    int status = 10;
    std::string status_string;
    json settings = json::object();
    std::string preset;
    std::vector<std::string> webhooks;
    std::string input_file;
    std::filesystem::path input_path;
    AudioInfo input_info;
    std::map<std::string, std::filesystem::path> part_paths;  // track, insert, intro, outro
    std::map<std::string, std::string> part_names;
    std::string intro_file, outro_file;
    std::vector<json> outputs;        // rendered output entries once done
    std::vector<std::string> tokens;  // served files that belong to it
    std::deque<int> pending;          // statuses still to come
    bool render_on_done = false;
    std::string pending_error;
    std::chrono::steady_clock::time_point next_due;
    json statistics = json::object();
    json used_credits = json{{"combined", 0.0}, {"onetime", 0.0}, {"recurring", 0.0}};
    std::chrono::system_clock::time_point created, changed;
  };
  struct Preset {
    std::string uuid;
    std::uint64_t seq = 0;
    std::string name;
    bool builtin = false;
    json settings = json::object();
    std::vector<std::string> tokens;
    std::chrono::system_clock::time_point created, changed;
  };

  Production* findProduction(const std::string& id);
  Preset* findPreset(const std::string& id);
  Preset* findPresetByNameOrId(const std::string& key);
  json validateSettings(const json& body, bool preset) const;
  Reply applyProductionBody(Production& p, const json& body, bool creating);
  void mergeSettings(json& into, const json& from) const;
  void mergeTracks(Production& p, const json& entries);
  void normalizeTracks(Production& p);
  bool isMultitrack(const Production& p) const;
  bool hasInput(const Production& p) const;
  std::string missingInput(const Production& p) const;
  void start(Production& p);
  void step(Production& p);
  void finish(Production& p);
  void observe(Production& p);
  void touch(Production& p);
  std::string addServed(std::filesystem::path path, std::string filename, std::string type);
  void dropServed(std::vector<std::string>& tokens);
  json webhookValue(const std::vector<std::string>& hooks) const;
  json render(const Production& p) const;
  json renderListItem(const Production& p) const;
  json renderPreset(const Preset& p) const;
  std::filesystem::path productionDir(const Production& p) const;
  std::filesystem::path presetDir(const Preset& p) const;
  void addBuiltinPresets();

  StoreConfig config_;
  WebhookCall webhook_;
  std::function<std::optional<double>(const std::string& uuid)> loudness_offset_;
  std::mutex mu_;
  std::uint64_t next_seq_ = 1;
  std::map<std::string, Production> productions_;
  std::set<std::string> deleted_;
  std::map<std::string, Preset> presets_;
  std::map<std::string, ServedFile> served_;
  double onetime_credits_ = 2.0;
  double recurring_credits_ = 10.0;
};

}  // namespace quillora::sandbox
