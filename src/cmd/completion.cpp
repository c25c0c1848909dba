// The `completion` command, the hidden request command the scripts call, and the live
// look-ups of identifiers that commands register for their arguments and options.
#include "cli/completion.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <thread>

#include "cmd/commands.hpp"

namespace quillora::cmd {

namespace {

// How long a live look-up may take before completion gives up on it.
constexpr std::chrono::milliseconds kLookupBudget{2000};
// How many productions or presets a look-up offers.
constexpr int kLookupLimit = 100;

// Real time, but no sleep outlasts the budget, and after one the client's time limit is cut
// to what is left, so retries on rate limiting cannot stretch a look-up past it.
class BudgetClock : public Clock {
 public:
  explicit BudgetClock(std::chrono::milliseconds budget)
      : deadline_(std::chrono::steady_clock::now() + budget) {}

  TimePoint now() const override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::milliseconds d) override {
    std::this_thread::sleep_for(std::min(d, left()));
    if (client != nullptr) client->requestTimeout = std::max(left(), std::chrono::milliseconds(1));
  }
  std::chrono::milliseconds left() const {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return std::max(rest, std::chrono::milliseconds(0));
  }

  client::Client* client = nullptr;

 private:
  std::chrono::steady_clock::time_point deadline_;
};

// The data of GET `path`, with the key and base URL resolved as for any command (typed
// options, environment, configuration file). Completion must never show an error or hang the
// shell, so every failure (no key, unreadable configuration, network, service error, bad
// JSON) gives nothing, and nothing is written anywhere.
std::optional<nlohmann::json> lookup(const Run& run, const std::string& path) {
  std::ostream silent(nullptr);
  std::istream none(nullptr);
  IO quiet{&silent, &silent, &none};

  // Without a home directory the default path would warn on standard error.
  const config::Config unnamed;
  const bool named = !run.globals.config->empty() || config::HomePath();
  const config::Config& cfg = named ? run.config() : unnamed;
  auto key = config::FindKey(*run.globals.apiKey, cfg, run.configPath(),
                             named ? run.keyStore() : nullptr, run.keyRef());
  if (!key) return std::nullopt;

  BudgetClock clock(kLookupBudget);
  auto api = run.newClient({config::ResolveBaseURLFromConfig(*run.globals.baseURL, &cfg), key->key,
                            false, quiet, clock});
  api->requestTimeout = kLookupBudget;
  clock.client = api.get();
  auto data = api->Get(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

std::string member(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

// Candidates from a list answer: one per item with a string `valueKey`; `describe` gives the
// description. Identifiers already on the command line are not offered again.
cli::CompletionResult listCandidates(
    const std::optional<nlohmann::json>& list, const cli::CompletionRequest& req,
    const char* valueKey, const std::function<std::string(const nlohmann::json&)>& describe) {
  cli::CompletionResult r;
  if (!list || !list->is_array()) return r;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    std::string value = member(item, valueKey);
    if (value.empty() || std::find(req.args.begin(), req.args.end(), value) != req.args.end())
      continue;
    r.candidates.push_back({value, describe(item)});
  }
  return r;
}

Status writeScript(const IO& io, const std::string& script) {
  errno = 0;
  *io.out << script << std::flush;
  if (!*io.out)
    return fail(
        plainError(errorf("write /dev/stdout: {}", std::strerror(errno != 0 ? errno : EIO))));
  return {};
}

}  // namespace

Status runCompletion(const CompletionOptions& o, const cli::Command& root, const Run& run) {
  if (o.shell == "bash") return writeScript(run.io, cli::BashCompletion(root));
  if (o.shell == "zsh") return writeScript(run.io, cli::ZshCompletion(root));
  if (o.shell == "fish") return writeScript(run.io, cli::FishCompletion(root));
  if (o.shell == "powershell") return writeScript(run.io, cli::PowerShellCompletion(root));
  return {};  // another shell: nothing to write
}

Status runCompletionRequest(const CompletionRequestOptions& o, cli::Command& root, const Run& run) {
  cli::WriteCompletion(*run.io.out, cli::Complete(root, o.words));
  return {};
}

cli::CompletionFunc productionCompletion(Run& run) {
  return [&run](const cli::CompletionRequest& req) {
    auto list = lookup(
        run, fmt::format("/api/productions.json?limit={}&offset=0&minimal_data=1", kLookupLimit));
    return listCandidates(list, req, "uuid", engine::ProductionTitle);
  };
}

cli::CompletionFunc presetCompletion(Run& run) {
  return [&run](const cli::CompletionRequest& req) {
    auto list = lookup(run, fmt::format("/api/presets.json?limit={}&offset=0", kLookupLimit));
    return listCandidates(list, req, "uuid",
                          [](const nlohmann::json& item) { return member(item, "preset_name"); });
  };
}

cli::CompletionFunc presetNameCompletion(Run& run) {
  return [&run](const cli::CompletionRequest& req) {
    auto list = lookup(run, fmt::format("/api/presets.json?limit={}&offset=0", kLookupLimit));
    return listCandidates(list, req, "preset_name",
                          [](const nlohmann::json& item) { return member(item, "uuid"); });
  };
}

cli::CompletionFunc serviceCompletion(Run& run) {
  return [&run](const cli::CompletionRequest& req) {
    auto list = lookup(run, "/api/services.json");
    return listCandidates(list, req, "uuid", [](const nlohmann::json& item) {
      std::string name = member(item, "display_name");
      std::string type = member(item, "type");
      if (name.empty()) return type;
      return type.empty() ? name : name + " (" + type + ")";
    });
  };
}

void addCompletionCommands(cli::Command& root, Run& run) {
  auto& cmd = root.Add("completion [bash|zsh|fish|powershell]", "Generate shell completion script");
  cmd.Need = cli::Needs::Nothing;
  cmd.JSONOutput = false;
  cmd.Long =
      R"(Generate shell completion scripts for your shell.

To load completions:
Bash:
  $ source <(quillora completion bash)

Zsh:
  $ quillora completion zsh > "${fpath[1]}/_quillora"

Fish:
  $ quillora completion fish | source

PowerShell:
  PS> quillora completion powershell | Out-String | Invoke-Expression)";
  cmd.Args = cli::ArgRule::Exactly(1);
  cmd.ValidArgs = {"bash", "zsh", "fish", "powershell"};
  cmd.DisableFlagsInUseLine = true;
  cmd.Run = [&root, &run](cli::Invocation& inv) { return runCompletion({inv.args[0]}, root, run); };

  // Called by the scripts as `quillora __complete -- <words...>`. Static candidates need no
  // key, and live look-ups resolve their own from the options and the configuration.
  auto& request = root.Add(std::string(cli::kRequestCommand) + " [command-line]",
                           "Request shell completion choices");
  request.Hidden = true;
  request.Need = cli::Needs::Config;
  request.JSONOutput = false;
  // A mistyped profile gives no live candidates, never an error in the shell.
  run.allowMissingProfile(request);
  request.DisableFlagsInUseLine = true;
  request.Run = [&root, &run](cli::Invocation& inv) {
    return runCompletionRequest({inv.args}, root, run);
  };

  // Live identifiers for the commands that are already in the tree.
  if (cli::Command* services = root.Find("services"))
    if (cli::Command* ls = services->Find("ls")) ls->ValidArgsFunction = serviceCompletion(run);
  for (const char* name : {"edit", "open"})
    if (cli::Command* c = root.Find(name)) c->ValidArgsFunction = productionCompletion(run);
}

}  // namespace quillora::cmd
