// The state of one run, filled by the preparation step and borrowed by every handler.
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "client/client.hpp"
#include "config/config.hpp"
#include "io.hpp"
#include "output/output.hpp"

namespace quillora::cmd {

using output::OutputMode;

struct Run {
  Run(const IO& io, Clock& clock) : io(io), clock(clock) {}

  const IO& io;
  Clock& clock;
  cli::Command* root = nullptr;
  OutputMode mode = OutputMode::ModeText;
  config::Config loadedConfig;
  std::unique_ptr<client::Client> apiClient;

  // Global option values.
  std::string apiKeyOption() const;
  std::string baseURLOption() const;
  bool debug() const;
  // The file commands read: the --config value, or the default path when it is empty ("", no
  // file, without a home directory).
  std::string configPath() const;
  // The file commands that change the configuration write. Without --config and without a home
  // directory it fails rather than write anywhere else.
  Result<std::string> configPathForWrite() const;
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

Result<OutputMode> ResolveMode(bool json, const std::string& format, bool quiet);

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

// --limit, --offset, --uuids-only, --full: shared by `list` and `preset list`.
void addListFlags(cli::Command& cmd);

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
