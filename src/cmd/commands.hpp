// The options and run functions of the commands that work on the configuration, the account
// and existing productions, presets, tracks and webhooks. Each handler fills the struct from
// the command line (options are bound when registered, arguments copied in) and calls the run
// function, so tests call it with a struct of their own. process, create and update are in
// process.hpp; batch and watch in batch.cpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/verdict.hpp"
#include "cli/command.hpp"
#include "cmd/body.hpp"
#include "cmd/process.hpp"
#include "cmd/run.hpp"

namespace quillora::cmd {

// The one identifier a command works on.
struct UUIDOptions {
  std::string uuid{};
};

// version
Status runVersion(const Run& run);

// auth set, login, show, status, token, migrate, logout
struct AuthSetOptions {
  std::optional<std::string> key{};     // none: the first line of standard input
  flags::Flag<bool> insecureStorage{};  // the file, even where there is a keyring
};
Status runAuthSet(const AuthSetOptions& o, Run& run);
Status runAuthLogin(const AuthSetOptions& o, Run& run);
Status runAuthShow(const Run& run);
Status runAuthStatus(const Run& run);
Status runAuthToken(const Run& run);
struct AuthMigrateOptions {
  flags::Flag<std::string> to{};  // "keyring" or "file"
};
Status runAuthMigrate(const AuthMigrateOptions& o, Run& run);
Status runAuthLogout(Run& run);

// config set, get, list, unset
struct ConfigOptions {
  std::string key{};
  std::string value{};             // set
  flags::Flag<bool> project{};     // set, unset: the project file (.quillora.json)
  flags::Flag<bool> showOrigin{};  // list: every value in use and where it comes from
};
Status runConfigSet(const ConfigOptions& o, Run& run);
Status runConfigGet(const ConfigOptions& o, const Run& run);
Status runConfigList(const ConfigOptions& o, const Run& run);
Status runConfigUnset(const ConfigOptions& o, Run& run);
Status runConfigProfiles(const Run& run);

// completion, and the request the scripts send
struct CompletionOptions {
  std::string shell{};
};
Status runCompletion(const CompletionOptions& o, const cli::Command& root, const Run& run);
struct CompletionRequestOptions {
  std::vector<std::string> words{};  // the command line typed so far, the last word incomplete
};
Status runCompletionRequest(const CompletionRequestOptions& o, cli::Command& root, const Run& run);

// open (uuid empty: the dashboard) and edit
Status runOpen(const UUIDOptions& o, const Run& run);
Status runEdit(const UUIDOptions& o, Run& run);

// user and whoami
Status runUser(Run& run);

// services and services ls
Status runServices(Run& run);
Status runServicesLs(const UUIDOptions& o, Run& run);

// The info commands, each on its own endpoint.
Status runInfo(const std::string& path, Run& run);

// list, get, stop, status, publish, delete
struct ProductionListOptions {
  ListFlags list{};
  flags::Flag<std::string> sort{};
  flags::Flag<std::string> filter{};
};
Status runList(const ProductionListOptions& o, Run& run);
Status runGet(const UUIDOptions& o, Run& run);
// A control request, then the production, or with --wait a wait for it; `wait` waits only.
struct ControlOptions {
  std::string uuid{};
  WaitFlags wait{};
};
Status runStop(const ControlOptions& o, Run& run);
Status runStatus(const ControlOptions& o, Run& run);
Status runPublish(const ControlOptions& o, Run& run);
Status runWait(const ControlOptions& o, Run& run);
// Starts the production, then shows it, or waits for it and downloads its files.
struct StartOptions {
  std::string uuid{};
  WaitFlags wait{};
  DownloadFlags download{};
};
Status runStart(const StartOptions& o, Run& run);
// The files of each production; several go to a folder per UUID under the download folder.
struct DownloadOptions {
  std::vector<std::string> uuids{};
  flags::Flag<std::string> dir{};
  flags::Flag<std::string> format{};
  flags::Flag<bool> all{};
  flags::Flag<bool> overwrite{};
  flags::Flag<bool> skipExisting{};
  VerifyFlags verify{};
  ResultFlags results{};
};
Status runDownload(const DownloadOptions& o, Run& run);
struct DeleteOptions {
  std::vector<std::string> uuids{};
  flags::Flag<bool> yes{};
};
Status runDelete(const DeleteOptions& o, Run& run);
// Asks as confirmDeletion does, then deletes each `noun` with `remove(argument)`, which answers
// the UUID deleted, naming those that failed; the common part of delete and preset delete.
Status deleteEach(const DeleteOptions& o, Run& run, const std::string& noun,
                  const std::function<Result<std::string>(const std::string&)>& remove);
// --yes, and the handler that runs `body` on the UUIDs given: delete and preset delete.
void addDeleteOptions(cli::Command& del, Run& run, Status (*body)(const DeleteOptions&, Run&));

// preset list, get, create, update, delete, open and edit
struct PresetListOptions {
  ListFlags list{};
  flags::Flag<std::string> presetType{};
};
Status runPresetList(const PresetListOptions& o, Run& run);
Status runPresetGet(const UUIDOptions& o, Run& run);
struct PresetOptions {
  std::string uuid{};  // update
  BodyOptions body{};
  flags::Flag<std::string> name{};
  flags::Flag<bool> dryRun{};
};
Status runPresetCreate(const PresetOptions& o, Run& run);
Status runPresetUpdate(const PresetOptions& o, Run& run);
Status runPresetDelete(const DeleteOptions& o, Run& run);
Status runPresetOpen(const UUIDOptions& o, Run& run);

// track list, add, update, remove, remove-all
struct TrackOptions {
  std::string uuid{};
  std::string trackID{};                // update, remove
  flags::Flag<flags::Strings> track{};  // add, update
};
Status runTrackList(const TrackOptions& o, Run& run);
Status runTrackAdd(const TrackOptions& o, Run& run);
Status runTrackUpdate(const TrackOptions& o, Run& run);
Status runTrackRemove(const TrackOptions& o, Run& run);
Status runTrackRemoveAll(const TrackOptions& o, Run& run);

// webhook list, add, remove
struct WebhookOptions {
  std::string uuid{};
  std::string url{};                // add
  flags::Flag<std::string> only{};  // remove --url
};
Status runWebhookList(const WebhookOptions& o, Run& run);
Status runWebhookAdd(const WebhookOptions& o, Run& run);
Status runWebhookRemove(const WebhookOptions& o, Run& run);

// check FILE... and check --list-specs
struct CheckOptions {
  std::vector<std::string> files{};
  TargetFlags target{};
  flags::Flag<long long> jobs{};
  flags::Flag<bool> listSpecs{};
};
Status runCheck(const CheckOptions& o, Run& run);
// The target of a check: `base` (a production's own settings), replaced by --spec, then each
// number given over it; none when nothing asks for one. Bad values are usage errors.
Result<std::optional<audio::Target>> resolveTarget(const TargetFlags& f,
                                                   std::optional<audio::Target> base);
// --spec and --tolerance; `withNumbers`: --loudness, --true-peak and --max-lra too.
void addTargetFlags(cli::Command& cmd, TargetFlags& f, bool withNumbers);
// The target a production's own settings and statistics give (loudness target, maximum true
// peak and LRA, the output loudness it reports); none when it has none.
std::optional<audio::Target> productionTarget(const nlohmann::json& production);

// batch INPUT... and watch INBOX: the production options, with how many at once, the manifest and
// the hot folder's timing.
struct BatchOptions {
  ProductionOptions production;
  flags::Flag<long long> jobs;
  flags::Flag<bool> recursive;
  flags::Flag<std::string> manifest;
  flags::Flag<bool> resume;
  flags::Flag<bool> again;
  flags::Flag<long long> settle;
  flags::Flag<long long> grace;
  flags::Flag<bool> followLinks;
};
Status runBatch(BatchOptions& o, const std::vector<std::string>& args, Run& run);
Status runWatch(BatchOptions& o, const std::vector<std::string>& args, Run& run);

// sync SRC: a folder of recordings kept processed, by content: the production options, how
// many at once and what may be sent again.
struct SyncOptions {
  ProductionOptions production;
  flags::Flag<long long> jobs;
  flags::Flag<bool> retryFailed;
  flags::Flag<bool> reprocessChanged;
  flags::Flag<long long> maxNew;
};
Status runSync(SyncOptions& o, const std::string& src, Run& run);

// api PATH: one request to any endpoint.
struct ApiOptions {
  std::string path{};
  flags::Flag<std::string> method{};
  flags::Flag<flags::Strings> fields{};       // -f: strings
  flags::Flag<flags::Strings> typedFields{};  // -F: typed values and @file
  flags::Flag<std::string> input{};           // a JSON body from a file or "-"
  flags::Flag<flags::Strings> headers{};
  flags::Flag<bool> paginate{};
  flags::Flag<bool> include{};
};
Status runApi(const ApiOptions& o, Run& run);

}  // namespace quillora::cmd
