#include <nlohmann/json.hpp>
#include <ostream>

#include "cmd/commands.hpp"
#include "cmd/errors.hpp"
#include "text/text.hpp"
#include "tty/tty.hpp"

namespace quillora::cmd {

namespace {

// Checks a freshly saved key against the service; never fails.
void validateAndPrintAuth(const Run& run, const std::string& path, const std::string& key) {
  std::string base = config::ResolveBaseURL(*run.globals.baseURL, path);
  auto c = run.newClient({base, key, *run.globals.debug, run.io, run.clock});
  auto data = c->Get("/api/user.json");
  std::ostream& err = *run.io.err;
  if (!data) {
    err << "API key saved. Warning: could not verify API key: "
        << text::Printable(data.error().message()) << "\n";
    return;
  }
  const nlohmann::json& user = *data;
  if (!user.is_object() || (user.contains("username") && !user["username"].is_string()) ||
      (user.contains("email") && !user["email"].is_string())) {
    err << "API key saved to " << path << "\n";
    return;
  }
  err << "API key saved. Authenticated as: " << text::Printable(user.value("username", "")) << " ("
      << text::Printable(user.value("email", "")) << ")\n";
}

Result<config::Config> loadForCommand(const std::string& path) {
  auto cfg = config::Load(path);
  if (!cfg) return fail(wrapf(cfg.error(), "loading config: "));
  return cfg;
}

// The file `auth set`, `auth login` and `auth logout` change, found before anything else.
Result<std::string> writePath(Run& run) {
  auto path = run.configPathForWrite();
  if (!path) return fail(path.error());
  return path;
}

// Stores the key and checks it: the common end of `auth set` and `auth login`.
Status storeKey(Run& run, const std::string& path, const std::string& key) {
  auto st = config::Update(path, [&](config::Config& cfg) -> Status {
    cfg.APIKey = key;
    return {};
  });
  if (!st) return fail(plainError(st.error()));
  validateAndPrintAuth(run, path, key);
  return {};
}

}  // namespace

Status runAuthSet(const AuthSetOptions& o, Run& run) {
  auto path = writePath(run);
  if (!path) return fail(path.error());
  std::string key;
  if (o.key) {
    key = text::TrimSpace(*o.key);
  } else {
    auto line = tty::ReadFirstLine(run.io);
    if (!line) return fail(plainError(wrapf(line.error(), "reading stdin: ")));
    key = text::TrimSpace(*line);
  }
  if (key.empty()) return fail(usageError(Error("no API key provided")));
  return storeKey(run, *path, key);
}

Status runAuthLogin(Run& run) {
  auto path = writePath(run);
  if (!path) return fail(path.error());
  std::ostream& err = *run.io.err;
  std::string page = webBaseURL(run) + "/accounts/settings/#api-key";
  err << "Open your browser to get your API key:\n  " << page << "\n\n"
      << "For help getting started, see:\n  " << config::DefaultBaseURL()
      << "/help/resources/cli.html\n\n";
  (void)run.openBrowser(page);
  if (!run.io.inIsTerminal)
    return fail(usageError(Error("stdin is not a terminal; use 'quillora auth set KEY' instead")));
  auto line = tty::ReadLineNoEcho(run.io, "Paste your API key: ");
  err << "\n";
  if (!line) return fail(plainError(wrapf(line.error(), "reading API key: ")));
  std::string key = text::TrimSpace(*line);
  if (key.empty()) return fail(usageError(Error("no API key provided")));
  return storeKey(run, *path, key);
}

Status runAuthShow(const Run& run) {
  auto cfg = loadForCommand(run.configPath());
  if (!cfg) return fail(plainError(cfg.error()));
  if (cfg->APIKey.empty())
    *run.io.err << "No API key configured\n";
  else
    *run.io.out << config::MaskKey(cfg->APIKey) << "\n";
  return {};
}

Status runAuthLogout(Run& run) {
  auto path = writePath(run);
  if (!path) return fail(path.error());
  auto st = config::Update(*path, [](config::Config& cfg) -> Status {
    cfg.APIKey.clear();
    return {};
  });
  if (!st) return fail(plainError(st.error()));
  *run.io.err << "API key removed.\n";
  return {};
}

void addAuthCommands(cli::Command& root, Run& run) {
  auto& auth = root.Add("auth", "Manage API authentication");
  // Each works on the configuration file alone, before any key is stored.
  auto local = [&](cli::Command& cmd) -> cli::Command& {
    cmd.Need = cli::Needs::Config;
    cmd.JSONOutput = false;
    return cmd;
  };

  auto& set = local(auth.Add("set [API_KEY]", "Set the API key"));
  set.Long = "Set the API key. Provide as argument or pipe via stdin.";
  set.Example = R"(  quillora auth set YOUR_API_KEY
  echo "KEY" | quillora auth set)";
  set.Args = cli::ArgRule::AtMost(1);
  set.Run = [&run](cli::Invocation& inv) {
    AuthSetOptions o;
    if (!inv.args.empty()) o.key = inv.args[0];
    return runAuthSet(o, run);
  };

  auto& show = local(auth.Add("show", "Show the configured API key (masked)"));
  show.Args = cli::ArgRule::NoArgs();
  show.Run = [&run](cli::Invocation&) { return runAuthShow(run); };

  auto& login = local(auth.Add("login", "Log in by opening browser and entering API key"));
  login.Long =
      R"(Open the Quillora settings page in your browser to get your API key,
then paste it here to save it.)";
  login.Args = cli::ArgRule::NoArgs();
  login.Run = [&run](cli::Invocation&) { return runAuthLogin(run); };

  auto& logout = local(auth.Add("logout", "Remove the stored API key"));
  logout.Args = cli::ArgRule::NoArgs();
  logout.Run = [&run](cli::Invocation&) { return runAuthLogout(run); };
}

}  // namespace quillora::cmd
