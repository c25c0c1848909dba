/*
 * Sets up and carries one run of the program. NewRootCommand builds the command tree and binds the
 * global options to the Run's fields; before a command, its hook calls Run::prepare, which settles
 * the output mode, the jq program, rate limits, profile and key, and afterwards Run::finish
 * reports a late jq error. The project file, profile, configuration, key store and client are made
 * by const getters on first use and then kept, so an option changed after that has no effect on
 * them. Failures meet in PrintFailure, which adds where the key and base URL came from and chooses
 * text or JSON.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "cli/completion.hpp"
#include "cmd/commands.hpp"
#include "cmd/errors.hpp"
#include "cmd/process.hpp"
#include "cmd/results.hpp"
#include "cmd/run.hpp"
#include "flags/parsers.hpp"
#include "output/jq.hpp"
#include "text/text.hpp"
#include "tty/tty.hpp"

namespace quillora::cmd {

Factories Factories::System() {
  Factories f;
  f.loadConfig = [](const std::string& path) { return config::Load(path); };
  f.makeClient = [](const ClientSpec& spec) {
    // The user agent is set here and not in Run::newClient, so a replaced factory has to set its
    // own.
    auto c = std::make_unique<client::Client>(spec.baseURL, spec.apiKey, spec.debug, spec.io,
                                              spec.clock);
    c->UserAgent = UserAgent();
    return c;
  };
  f.openBrowser = [](const std::string& address) { return tty::openBrowser(address); };
  f.keyStore = [](bool terminal) { return config::SystemKeyStore(terminal); };
  return f;
}

// The streams are copied into the run, while the clock is kept as a reference and must outlive it.
Run::Run(const IO& io, Clock& clock, Factories factories)
    : io(io), clock(clock), factories_(std::move(factories)) {}

Run::~Run() = default;

const config::ProjectSettings& Run::project() const {
  if (!project_) {
    std::error_code ec;
    // The error_code overload does not throw when the working folder cannot be determined, for
    // instance because it was deleted. The run then goes on with empty project settings.
    auto cwd = std::filesystem::current_path(ec);
    auto file = ec ? std::nullopt : config::FindProjectFile(cwd.string(), homeDir());
    project_ = file ? config::LoadProject(*file) : config::ProjectSettings{};
    for (const auto& w : project_->warnings) output::Yellow.Write(*io.err, "Warning: " + w + "\n");
  }
  return *project_;
}

Result<config::Profile> Run::profile() const {
  // The whole Result is kept, so a failed selection is returned again on later calls and the
  // warning below appears at most once.
  if (!profile_) {
    const auto& p = project();
    profile_ = config::SelectProfile(*globals.config, *globals.profile, p.profile, p.path);
    // A project file may only pick one of the user's own profiles.
    if (*profile_ && !(*profile_)->exists && !p.profile.empty() &&
        (*profile_)->why.starts_with("project file")) {
      // This is reached only if the missing profile was picked by the project file. A missing name
      // chosen in another way is kept, and prepare turns it into an error. Selecting again with an
      // empty project name lets the remaining rules decide.
      output::Yellow.Write(*io.err, fmt::format("Warning: {}: profile \"{}\" does not exist; the "
                                                "default profile is used\n",
                                                p.path, p.profile));
      profile_ = config::SelectProfile(*globals.config, *globals.profile, "", "");
    }
  }
  return *profile_;
}

std::string Run::configPath() const {
  if (!globals.config->empty()) return *globals.config;
  if (!configPath_) {
    auto p = profile();
    // A failed profile selection also ends at the default path here, because this getter has no
    // way to report an error. prepare has already refused such a run for commands that need a
    // configuration.
    configPath_ = p && p->name != config::kDefaultProfile ? p->path : config::DefaultPath(*io.err);
  }
  return *configPath_;
}

// Unlike configPath, this reports a failed profile selection instead of falling back to the
// default file, so a change cannot land in the wrong profile's file.
Result<std::string> Run::configPathForWrite() const {
  if (!globals.config->empty()) return *globals.config;
  auto p = profile();
  if (!p) return fail(p.error());
  if (!p->path.empty()) return p->path;
  return fail(
      fmt::format("cannot find the home directory ({} is not set); use --config PATH to name the "
                  "configuration file",
                  kHomeVariable));
}

// A command that needs nothing gets a shared empty configuration, and no file is touched. needs_
// starts as Key, so a call before prepare does read the file.
const config::Config& Run::config() const {
  if (needs_ == cli::Needs::Nothing) {
    static const config::Config none;
    return none;
  }
  if (!config_) {
    auto loaded = factories_.loadConfig(configPath());
    config_ = loaded ? std::move(*loaded) : config::Config{};
    // Only settings the project file actually fills replace the user's own. The kept copy is
    // therefore a merged view and not the plain content of the configuration file.
    const auto& p = project();
    if (!p.defaultPreset.empty()) config_->DefaultPreset = p.defaultPreset;
    if (!p.downloadDir.empty()) config_->DownloadDir = p.downloadDir;
  }
  return *config_;
}

std::string Run::baseURL() const {
  return config::ResolveBaseURLFromConfig(*globals.baseURL, &config());
}

// The order matters: output options come first, then rate limits, then the profile, and the key
// last, because looking up the key uses the profile, the configuration and the base URL.
Status Run::prepare(const cli::Command& cmd) {
  jsonForm_ = cmd.JSONOutput;
  if (*globals.noColor) output::SetColorEnabled(false);
  auto resolved =
      ResolveMode(*globals.json, *globals.outputFormat, *globals.quiet, globals.jq.Changed());
  if (!resolved) return fail(usageError(resolved.error()));
  if (globals.jq.Changed()) {
    if (!cmd.JSONOutput)
      return fail(usageError(
          Error("--jq cannot be used with " + cmd.CommandPath() + ", which has no JSON output")));
    auto filter = output::JqFilter::Compile(*globals.jq);
    if (!filter) return fail(filter.error());
    jq_ = std::move(*filter);
    // io holds a plain pointer to the program that jq_ owns. Copies of io carry the same pointer,
    // so they must not be used after the run is gone.
    io.jq = jq_.get();
  }
  // Set only after the jq program compiled; a failure above this line still finds the initial text
  // mode.
  mode = *resolved;
  if (globals.limitRate.Changed()) {
    auto rate = flags::ParseRateLimit(*globals.limitRate);
    if (!rate) return fail(usageError(rate.error()));
    // Either direction may be missing and then stays unlimited. With 1M:10M the upload budget is
    // 1048576 bytes/s and the download budget 10485760.
    if (rate->Up) uploadBudget_ = std::make_shared<client::TransferBudget>(*rate->Up);
    if (rate->Down) downloadBudget_ = std::make_shared<client::TransferBudget>(*rate->Down);
  }
  needs_ = cmd.Need;
  // Leaves before the profile is looked at, so a command that needs nothing works even with a
  // profile that is missing or cannot be selected.
  if (needs_ == cli::Needs::Nothing) return {};
  auto p = profile();
  if (!p) return fail(p.error());
  // Commands are compared by address, so allowMissingProfile must have been given the very object
  // that is run, not an equal one.
  if (!p->exists &&
      std::find(createsProfile_.begin(), createsProfile_.end(), &cmd) == createsProfile_.end())
    return fail(config::UnknownProfile(*p));
  if (needs_ != cli::Needs::Key) return {};
  auto key = config::FindKey(*globals.apiKey, config(), configPath(), keyStore(), keyRef());
  if (!key) return fail(key.error());
  key_ = *key;
  return {};
}

// The run keeps ownership of the store. The result is null when there is no factory or the factory
// returns none, and in the latter case the next call tries again.
config::KeyStore* Run::keyStore() const {
  if (!keyStore_ && factories_.keyStore) keyStore_ = factories_.keyStore(io.inIsTerminal);
  return keyStore_.get();
}

// The entry is tied to the origin of the base URL as well as to the profile, so keys for two
// services under one profile stay apart.
config::KeyRef Run::keyRef() const {
  auto p = profile();
  return {p ? p->name : std::string(config::kDefaultProfile), config::OriginOf(baseURL())};
}

// An error in the jq program while output is being written is kept in the filter; this is where it
// becomes the run's failure.
Status Run::finish() const {
  if (jq_ && jq_->failure()) return fail(*jq_->failure());
  return {};
}

// The first call fixes base URL, key and debug flag for the rest of the run. It has to come after
// prepare, since the key is empty until then, and the factory must return a client because the
// result is dereferenced.
client::Client& Run::client() const {
  if (!client_) client_ = newClient({baseURL(), key_.key, *globals.debug, io, clock});
  return *client_;
}

std::unique_ptr<client::Client> Run::newClient(ClientSpec spec) const {
  auto c = factories_.makeClient(spec);
  if (c) {
    // Every client made here shares the same two budgets, so parallel jobs together keep to the
    // limit. For downloads the stall threshold drops to at most half the pace: 500K is 512000
    // bytes/s, so the threshold is 256000 or less.
    c->uploadBudget = uploadBudget_;
    c->downloadBudget = downloadBudget_;
    // A paced download must not pass for a stalled one.
    if (downloadBudget_) c->minRate = std::min(c->minRate, downloadBudget_->rate() / 2);
  }
  // A wait before a retry is news for a person; scripts reading JSON get only the result.
  if (c && mode == OutputMode::ModeText) {
    // The stream pointer is copied because spec ends with this call while the notice runs later.
    // The stream itself must outlive the client.
    std::ostream* err = spec.io.err;
    c->retryNotice = [err](const std::string& line) { *err << line << "\n" << std::flush; };
  }
  return c;
}

std::unique_ptr<client::Client> Run::clientFor(const IO& jobIO) const {
  return newClient({baseURL(), key_.key, *globals.debug, jobIO, clock});
}

Status Run::openBrowser(const std::string& address) const {
  return factories_.openBrowser(address);
}

const std::string& Version() {
  static const std::string version = [] {
    std::string v = QUILLORA_VERSION;
    return v == "dev" ? std::string(QUILLORA_RELEASE) : v;
  }();
  return version;
}

std::string UserAgent() { return "Quillora-CLI/" + Version(); }

// Passes the path and not run.config(), which would be empty for a command that needs nothing.
std::string webBaseURL(const Run& run) {
  return config::ResolveBaseURL(*run.globals.baseURL, run.configPath());
}

// Options that contradict each other are refused instead of ranked. --jq is handled first because
// it implies JSON: it accepts a redundant --json, turns "jsonl" into JSON Lines and rejects
// "text".
Result<OutputMode> ResolveMode(bool json, const std::string& format, bool quiet, bool jq) {
  if (jq) {
    if (quiet) return fail("--jq cannot be combined with --quiet");
    if (format == "jsonl") return OutputMode::ModeJSONL;
    if (!format.empty() && format != "json")
      return fail("--jq cannot be combined with --output-format " + format);
    return OutputMode::ModeJSON;
  }
  const bool known = format.empty() || format == "text" || format == "json" || format == "jsonl";
  auto invalid = [&] {
    return fail("invalid --output-format " + text::Quote(format) + ": use text, json or jsonl");
  };
  if (quiet) {
    // Conflicts are tested before unknown names. --quiet with "text" is accepted and stays quiet,
    // while --quiet with "yaml" gets the invalid-format message.
    if (json || format == "json" || format == "jsonl")
      return fail("--quiet cannot be combined with --json or --output-format");
    if (!known) return invalid();
    return OutputMode::ModeQuiet;
  }
  if (json) {
    if (format == "jsonl") return fail("--json conflicts with --output-format jsonl");
    if (format == "json" || format == "text" || format.empty()) return OutputMode::ModeJSON;
    // With --json an unknown format is reported as a conflict too, so this branch does not use the
    // invalid-format message.
    return fail("--json conflicts with --output-format " + format);
  }
  if (format == "json") return OutputMode::ModeJSON;
  if (format == "jsonl") return OutputMode::ModeJSONL;
  if (!known) return invalid();
  return OutputMode::ModeText;
}

namespace {

// What a failure that depends on the key or the service is explained with.
Sources sourcesOf(const Run& run, const Error& err) {
  Sources s;
  s.keyWhere = run.key().where;
  s.keyFromEnvironment = run.key().source == config::KeySource::Environment;
  s.baseURL = run.baseURL();
  s.baseURLWhere = config::BaseURLSource(*run.globals.baseURL, run.config(), run.configPath());
  // Only the names are collected, not the values. Both spellings are checked, and a variable set
  // to an empty string counts as unset.
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    if (const char* v = std::getenv(name); v != nullptr && *v != 0)
      s.proxyVariables.push_back(name);
  // Only a refused key asks the keyring whether a stored key is hidden.
  const auto* api = errorAs<client::APIError>(err);
  if (s.keyFromEnvironment && api != nullptr && (api->StatusCode == 401 || api->StatusCode == 403))
    if (auto stored =
            config::StoredKey(run.config(), run.configPath(), run.keyStore(), run.keyRef()))
      s.storedKeyWhere = stored->where;
  return s;
}

}  // namespace

// The options and hooks refer to the run, so it must outlive the returned tree.
std::unique_ptr<cli::Command> NewRootCommand(Run& run) {
  auto root = std::make_unique<cli::Command>(
      "quillora", "Quillora CLI - Audio processing and podcast production");
  const std::string origin = config::DefaultBaseURL();
  // The text passes through fmt::format, which fills {0} with the default origin in both places. A
  // literal brace added to this help would have to be doubled.
  root->Long = fmt::format(
      R"(Command-line interface for the Quillora audio processing API.

The most common workflow is a single command:
  quillora process episode.wav --preset "My Podcast" --wait --download

The simplest command using our default settings (noise reduction, leveling, autoEQ):
  quillora process episode.wav --wait --download

Get started:
  quillora auth login                       Log in via browser
  quillora process file.wav ...             Process audio (see 'quillora process --help')
  quillora list                             List your productions (alias 'ls')
  quillora config set default-preset "My Podcast"  Set default preset (see 'quillora config --help')
  quillora delete UUID1 UUID2               Delete productions (alias 'rm')
  quillora download UUID1 UUID2             Download production result files (alias 'dl')
  quillora auth set YOUR_API_KEY            Set API key directly (instead of using the browser)

Documentation:
  Full documentation:  {0}/help/resources/cli.html
  Install & update:    {0}/cli)",
      origin);

  GlobalOptions& g = run.globals;
  root->PersistentStringOpt("api-key", 0,
                            "API key (overrides config; also reads QUILLORA_API_KEY env var)")
      .Bind(g.apiKey);
  root->PersistentStringOpt("base-url", 0, "Base URL (default: " + origin + ")").Bind(g.baseURL);
  root->PersistentBoolOpt("json", 0, "Output raw JSON data field to stdout").Bind(g.json);
  root->PersistentStringOpt("output-format", 0, "Output format: text (default), json, jsonl")
      .Completions({"text", "json", "jsonl"})
      .Bind(g.outputFormat);
  root->PersistentBoolOpt("quiet", 'q', "Suppress all output except the UUID").Bind(g.quiet);
  root->PersistentBoolOpt("no-color", 0, "Disable colored output").Bind(g.noColor);
  root->PersistentBoolOpt("debug", 0, "Print HTTP request/response details to stderr")
      .Bind(g.debug);
  root->PersistentStringOpt("config", 0, "Config file path (default: ~/.quillora/config.json)")
      .Bind(g.config);
  root->PersistentStringOpt("profile", 0,
                            "Profile to use: ~/.quillora/profiles/NAME.json (also reads "
                            "QUILLORA_PROFILE env var)")
      .CompleteWith([](const cli::CompletionRequest&) {
        // Runs when a completion is requested, so the profile names are looked up then and not
        // while the tree is built.
        cli::CompletionResult r;
        for (auto& name : config::ProfileNames()) r.candidates.push_back({name, ""});
        return r;
      })
      .Bind(g.profile);
  root->PersistentStringOpt("jq", 0,
                            "Filter JSON output with a jq expression (numbers are 64-bit floats: "
                            "integers beyond 2^53 lose precision)")
      .CompleteWith([](const cli::CompletionRequest&) { return cli::CompletionResult{}; })
      .Bind(g.jq);
  root->PersistentStringOpt("limit-rate", 0,
                            "Limit uploads and downloads to RATE bytes/s, one budget shared by all "
                            "jobs: 500K, 2M, 1G (K=1024), or UP:DOWN such as 1M:10M")
      .CompleteWith([](const cli::CompletionRequest&) { return cli::CompletionResult{}; })
      .Bind(g.limitRate);

  root->PersistentPreRun = [&run](cli::Command& cmd, const IO&) { return run.prepare(cmd); };
  root->PersistentPostRun = [&run](cli::Command&, const IO&) { return run.finish(); };
  // The JSON modes report a failure as a JSON object; a usage error too where the command has
  // no JSON form of its own, while the others keep the text line scripts know.
  root->PrintFailure = [&run](const Error& failure, FailureKind kind) {
    // Only a run that found a key has talked to the service with it.
    const Error err =
        run.key().where.empty() ? failure : explainFailure(failure, sourcesOf(run, failure));
    // A production that a failed step left on the service is shown beside the failure.
    if (const auto* left = errorAs<engine::ProductionLeft>(err))
      (void)outputResult(run, left->Production.Data);
    // Failures other than usage and plain ones are printed in the run's mode. Those two stay text,
    // except in a JSON mode for a command without a JSON form. The mode starts as text and
    // jsonForm_ as true, so a usage error found before prepare also prints as text.
    const bool json = run.mode == OutputMode::ModeJSON || run.mode == OutputMode::ModeJSONL;
    const bool usage = kind == FailureKind::Usage || kind == FailureKind::Plain;
    if (!usage || (json && !run.hasJSONForm()))
      output::PrintError(run.io, run.mode, err);
    else
      cli::PrintFailureText(*run.io.err, err, kind);
  };

  // Words people reach for from other tools, pointed at the commands that do what they meant.
  root->CommonWords = {
      {"upload", {"process", "create"}},    {"run", {"process"}},
      {"start-job", {"process"}},           {"submit", {"process"}},
      {"state", {"status", "get", "wait"}}, {"progress", {"status", "get", "wait"}},
      {"poll", {"status", "wait"}},         {"show", {"get", "status"}},
      {"jobs", {"list", "status"}},         {"login", {"auth login"}},
      {"logout", {"auth logout"}},          {"signin", {"auth login"}},
  };

  addVersionCommand(*root, run);
  addAuthCommands(*root, run);
  addProcessCommands(*root, run);
  addBatchCommands(*root, run);
  addSyncCommand(*root, run);
  addCheckCommand(*root, run);
  addConfigCommands(*root, run);
  addUserCommands(*root, run);
  addServicesCommands(*root, run);
  addInfoCommands(*root, run);
  addOpenCommands(*root, run);
  addProductionCommands(*root, run);
  addPresetCommands(*root, run);
  addTrackCommands(*root, run);
  addWebhookCommands(*root, run);
  addVerifyCommand(*root, run);
  addApiCommand(*root, run);
  // Works on commands already in the tree, so a new group that wants live completion has to be
  // attached above this line.
  addCompletionCommands(*root, run);
  cli::AddHelpCommand(*root);
  return root;
}

}  // namespace quillora::cmd
