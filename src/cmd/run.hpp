// The run context every handler borrows: global options, output mode, configuration, API
// client, browser.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/io.hpp"
#include "cli/command.hpp"
#include "client/client.hpp"
#include "config/config.hpp"
#include "config/key_store.hpp"
#include "config/profile.hpp"
#include "config/project.hpp"
#include "flags/flag.hpp"
#include "output/output.hpp"

namespace quillora::cmd {

using output::OutputMode;

// The global options, bound on the root.
struct GlobalOptions {
  flags::Flag<std::string> apiKey;
  flags::Flag<std::string> baseURL;
  flags::Flag<bool> json;
  flags::Flag<std::string> outputFormat;
  flags::Flag<bool> quiet;
  flags::Flag<bool> noColor;
  flags::Flag<bool> debug;
  flags::Flag<std::string> config;
  flags::Flag<std::string> jq;
  flags::Flag<std::string> limitRate;
  flags::Flag<std::string> profile;
};

// What an API client is made from.
struct ClientSpec {
  std::string baseURL;
  std::string apiKey;
  bool debug = false;
  const IO& io;
  Clock& clock;
};

// How a run makes the things it needs; tests replace them.
struct Factories {
  std::function<Result<config::Config>(const std::string& path)> loadConfig;
  std::function<std::unique_ptr<client::Client>(const ClientSpec&)> makeClient;
  std::function<Status(const std::string& address)> openBrowser;
  // `terminal`: standard input is a terminal.
  std::function<std::unique_ptr<config::KeyStore>(bool terminal)> keyStore;

  // The real ones: the configuration file, libcurl, the system browser.
  static Factories System();
};

// The state of one run. The configuration, the API client and the browser are made on first
// use; the preparation step reads the output options for every command and finds the API key
// first for the commands that need one.
class Run {
 public:
  Run(const IO& io, Clock& clock, Factories factories = Factories::System());
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The caller's streams; the preparation step adds the --jq program.
  IO io;
  Clock& clock;
  GlobalOptions globals;
  OutputMode mode = OutputMode::ModeText;

  // The project file of the working folder, read once; its warnings are printed then.
  const config::ProjectSettings& project() const;
  // The profile chosen for this run (--config, --profile, QUILLORA_PROFILE, the project file,
  // the default).
  Result<config::Profile> profile() const;
  // Lets `cmd` run on a profile that has no file yet: the commands that make one, and the list.
  void allowMissingProfile(const cli::Command& cmd) { createsProfile_.push_back(&cmd); }
  // The file commands read: the profile's ("" without a home directory).
  std::string configPath() const;
  // The file commands that change the configuration write. Without --config and without a home
  // directory it fails rather than write anywhere else.
  Result<std::string> configPathForWrite() const;
  // The configuration file, read once, with the project file's settings over it; a missing or
  // unreadable file reads as empty, and so does every file for a command that needs nothing.
  const config::Config& config() const;
  // The base URL: option, environment, configuration file, default.
  std::string baseURL() const;
  // The keyring, made on first use (its library is opened when it is first asked).
  config::KeyStore* keyStore() const;
  // The keyring entry of this run's profile and service.
  config::KeyRef keyRef() const;
  // Where the run's key came from, once the preparation step found it.
  const config::FoundKey& key() const { return key_; }

  // The preparation step for `cmd`: the output mode and the --jq program, then what the command
  // declares it needs (a failure before any traffic). Until the options are read, failures
  // print as text.
  Status prepare(const cli::Command& cmd);
  // The command being run has a JSON form of its own (output options aside).
  bool hasJSONForm() const { return jsonForm_; }
  // After a command succeeded: a --jq run-time error fails the run.
  Status finish() const;
  // The run's API client, made on first use with the key the preparation step found.
  client::Client& client() const;
  // A client of its own (checking a key, completion look-ups). In text mode it announces its
  // waits before retries on the standard error of `spec.io`.
  std::unique_ptr<client::Client> newClient(ClientSpec spec) const;
  // A client like the run's own, writing its trace and notices on `io` (a job of a batch).
  std::unique_ptr<client::Client> clientFor(const IO& io) const;
  // Starts the system browser on a web address.
  Status openBrowser(const std::string& address) const;

 private:
  Factories factories_;
  cli::Needs needs_ = cli::Needs::Key;
  bool jsonForm_ = true;
  // Made on first use.
  mutable std::optional<std::string> configPath_;
  mutable std::optional<config::Config> config_;
  config::FoundKey key_;
  mutable std::optional<Result<config::Profile>> profile_;
  mutable std::optional<config::ProjectSettings> project_;
  mutable std::unique_ptr<config::KeyStore> keyStore_;
  std::vector<const cli::Command*> createsProfile_;
  mutable std::unique_ptr<client::Client> client_;
  std::unique_ptr<output::JqFilter> jq_;
  // --limit-rate: one pace each way for every client of the run.
  std::shared_ptr<client::TransferBudget> uploadBudget_, downloadBudget_;
};

// The program's version text ("dev" builds carry the release's own).
const std::string& Version();

// "Quillora-CLI/<version>"
std::string UserAgent();

// Origin of the service's web pages: option, environment, configuration file, default.
std::string webBaseURL(const Run& run);

// The whole command tree.
std::unique_ptr<cli::Command> NewRootCommand(Run& run);

// "Opening <address>" on standard error, then the browser; a start failure fails the command.
Status openPage(const Run& run, const std::string& address);

// The output mode of the global options; `jq`: --jq was given, which asks for JSON. A format
// other than text, json and jsonl is a usage error.
Result<OutputMode> ResolveMode(bool json, const std::string& format, bool quiet, bool jq);

// Groups of commands, each attached by its own file.
void addVersionCommand(cli::Command& root, Run& run);
void addAuthCommands(cli::Command& root, Run& run);
void addConfigCommands(cli::Command& root, Run& run);
void addUserCommands(cli::Command& root, Run& run);
void addServicesCommands(cli::Command& root, Run& run);
void addInfoCommands(cli::Command& root, Run& run);
void addOpenCommands(cli::Command& root, Run& run);
void addProductionCommands(cli::Command& root, Run& run);  // list, get, start, ... delete
void addPresetCommands(cli::Command& root, Run& run);
void addTrackCommands(cli::Command& root, Run& run);
void addWebhookCommands(cli::Command& root, Run& run);
void addBatchCommands(cli::Command& root, Run& run);  // batch, watch
void addSyncCommand(cli::Command& root, Run& run);
void addCheckCommand(cli::Command& root, Run& run);
void addApiCommand(cli::Command& root, Run& run);
void addVerifyCommand(cli::Command& root, Run& run);  // verify-files

// --limit, --offset, --uuids-only, --full: shared by `list` and `preset list`.
struct ListFlags {
  flags::Flag<long long> limit;
  flags::Flag<long long> offset;
  flags::Flag<bool> uuidsOnly;
  flags::Flag<bool> full;
};
void addListFlags(cli::Command& cmd, ListFlags& o);

// Without --yes (`yes`), asks "Delete <noun> <id>?" or "Delete <n> <noun>s?" on a terminal;
// anything but a yes, or no terminal, is a usage error.
Status confirmDeletion(const Run& run, bool yes, const std::string& noun,
                       const std::vector<std::string>& ids);

// `hook` while fewer than `count` positional arguments are typed, then nothing.
cli::CompletionFunc completeFirstArgs(cli::CompletionFunc hook, std::size_t count);

// `completion` and the hidden request command; attach after the commands it adds look-ups to.
void addCompletionCommands(cli::Command& root, Run& run);

// Live completion candidates from the service, for positional arguments
// (cmd.ValidArgsFunction = ...) or option values (opt.CompleteWith(...)). They use the typed
// or configured key and base URL, give up after 2 seconds and offer nothing on any failure.
cli::CompletionFunc productionCompletion(Run& run);  // production UUIDs, titles as descriptions
cli::CompletionFunc presetCompletion(Run& run);      // preset UUIDs, names as descriptions
cli::CompletionFunc presetNameCompletion(Run& run);  // preset names, UUIDs as descriptions
cli::CompletionFunc serviceCompletion(Run& run);     // service UUIDs, names as descriptions

}  // namespace quillora::cmd
