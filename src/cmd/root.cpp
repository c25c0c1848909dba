#include <ostream>

#include "cli/completion.hpp"
#include "cmd/errors.hpp"
#include "cmd/process.hpp"
#include "cmd/run.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

std::string Run::apiKeyOption() const { return root->Lookup("api-key")->String(); }
std::string Run::baseURLOption() const { return root->Lookup("base-url")->String(); }
bool Run::debug() const { return root->Lookup("debug")->Bool(); }
std::string Run::configPath() const {
  std::string path = root->Lookup("config")->String();
  return path.empty() ? config::DefaultPath(*io.err) : path;
}

Result<std::string> Run::configPathForWrite() const {
  std::string path = root->Lookup("config")->String();
  if (!path.empty()) return path;
  if (auto home = config::HomePath()) return *home;
  return fail(
      "cannot find the home directory ($HOME is not set); use --config PATH to name the "
      "configuration file");
}

const std::string& Version() {
  static const std::string version = [] {
    std::string v = QUILLORA_VERSION;
    return v == "dev" ? text::TrimSpace("1.1.12\n") : v;
  }();
  return version;
}

std::string UserAgent() { return "Quillora-CLI/" + Version(); }

std::string webBaseURL(const Run& run) {
  return config::ResolveBaseURL(run.baseURLOption(), run.configPath());
}

Result<OutputMode> ResolveMode(bool json, const std::string& format, bool quiet) {
  if (quiet) {
    if (json || format == "json" || format == "jsonl")
      return fail("--quiet cannot be combined with --json or --output-format");
    return OutputMode::ModeQuiet;
  }
  if (json) {
    if (format == "jsonl") return fail("--json conflicts with --output-format jsonl");
    if (format == "json" || format == "text" || format.empty()) return OutputMode::ModeJSON;
    return fail("--json conflicts with --output-format " + format);
  }
  if (format == "json") return OutputMode::ModeJSON;
  if (format == "jsonl") return OutputMode::ModeJSONL;
  return OutputMode::ModeText;
}

namespace {

bool exempt(const cli::Command& cmd) {
  const std::string name = cmd.Name();
  const cli::Command* parent = cmd.Parent();
  const std::string parentName = parent ? parent->Name() : "";
  if (name == "version" || name == "completion" || name == "config") return true;
  // Completion must work without a key or a readable configuration: static candidates need
  // neither, and live look-ups resolve their own and fail silently.
  if (name == cli::kRequestCommand && parent != nullptr && parent->Parent() == nullptr) return true;
  if (name == "open" && parent != nullptr && parent->Parent() == nullptr) return true;
  if (parentName == "auth" &&
      (name == "set" || name == "show" || name == "login" || name == "logout"))
    return true;
  return parentName == "config";
}

Status prepare(Run& run, cli::Command& cmd) {
  if (exempt(cmd)) return {};
  cli::Command& root = *run.root;
  if (root.Lookup("no-color")->Bool()) output::SetColorEnabled(false);
  auto mode = ResolveMode(root.Lookup("json")->Bool(), root.Lookup("output-format")->String(),
                          root.Lookup("quiet")->Bool());
  if (!mode) return fail(usageError(run, mode.error()));
  run.mode = *mode;
  cli::Option& configOpt = *root.Lookup("config");
  if (configOpt.String().empty()) (void)configOpt.Set(config::DefaultPath(*run.io.err));
  auto loaded = config::Load(configOpt.String());
  run.loadedConfig = loaded ? *loaded : config::Config{};
  auto key = config::ResolveAPIKeyFromConfig(run.apiKeyOption(), &run.loadedConfig);
  if (!key) return fail(handleError(run, key.error()));
  std::string base = config::ResolveBaseURLFromConfig(run.baseURLOption(), &run.loadedConfig);
  run.apiClient = std::make_unique<client::Client>(base, *key, run.debug(), run.io, run.clock);
  run.apiClient->UserAgent = UserAgent();
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCommand(Run& run) {
  auto root = std::make_unique<cli::Command>(
      "quillora", "Quillora CLI - Audio processing and podcast production");
  const std::string origin = config::DefaultBaseURL();
  root->Long =
      "Command-line interface for the Quillora audio processing API.\n"
      "\n"
      "The most common workflow is a single command:\n"
      "  quillora process episode.wav --preset \"My Podcast\" --wait --download\n"
      "\n"
      "The simplest command using our default settings (noise reduction, leveling, autoEQ):\n"
      "  quillora process episode.wav --wait --download\n"
      "\n"
      "Get started:\n"
      "  quillora auth login                       Log in via browser\n"
      "  quillora process file.wav ...             Process audio (see 'quillora process --help')\n"
      "  quillora list                             List your productions (alias 'ls')\n"
      "  quillora config set default-preset \"My Podcast\"  Set default preset (see 'quillora "
      "config --help')\n"
      "  quillora delete UUID1 UUID2               Delete productions (alias 'rm')\n"
      "  quillora download UUID1 UUID2             Download production result files (alias "
      "'dl')\n"
      "  quillora auth set YOUR_API_KEY            Set API key directly (instead of using the "
      "browser)\n"
      "\n"
      "Documentation:\n"
      "  Full documentation:  " +
      origin +
      "/help/resources/cli.html\n"
      "  Install & update:    " +
      origin + "/cli";

  root->PersistentStringOpt("api-key", 0,
                            "API key (overrides config; also reads QUILLORA_API_KEY env var)");
  root->PersistentStringOpt("base-url", 0, "Base URL (default: " + origin + ")");
  root->PersistentBoolOpt("json", 0, "Output raw JSON data field to stdout");
  root->PersistentStringOpt("output-format", 0, "Output format: text (default), json, jsonl")
      .Completions({"text", "json", "jsonl"});
  root->PersistentBoolOpt("quiet", 'q', "Suppress all output except the UUID");
  root->PersistentBoolOpt("no-color", 0, "Disable colored output");
  root->PersistentBoolOpt("debug", 0, "Print HTTP request/response details to stderr");
  root->PersistentStringOpt("config", 0, "Config file path (default: ~/.quillora/config.json)");

  root->PersistentPreRun = [&run](cli::Command& cmd, const IO&) { return prepare(run, cmd); };
  run.root = root.get();

  addVersionCommand(*root, run);
  addAuthCommands(*root, run);
  addProcessCommands(*root, run);
  addConfigCommands(*root, run);
  addUserCommands(*root, run);
  addServicesCommands(*root, run);
  addInfoCommands(*root, run);
  addOpenCommands(*root, run);
  addProductionCommands(*root, run);
  addPresetCommands(*root, run);
  addTrackCommands(*root, run);
  addWebhookCommands(*root, run);
  addCompletionCommands(*root, run);
  cli::AddHelpCommand(*root);
  return root;
}

}  // namespace quillora::cmd
