/*
 * Stores, shows, moves and removes the API key of a profile, in the system keyring or the
 * configuration file. Setting a key and logging in differ in how the key is read; both end in
 * storeKey, which writes it and then asks the service whom it belongs to. Commands that change the
 * storage settle the file's path before doing anything else. Keys and status go to standard output
 * and notices to standard error, so the output can be piped. addAuthCommands ties these steps to
 * the command line and holds the run by reference, so the run must outlive the commands.
 */
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cmd/commands.hpp"
#include "cmd/errors.hpp"
#include "cmd/results.hpp"
#include "text/text.hpp"
#include "tty/tty.hpp"

namespace quillora::cmd {

namespace {

// Checks a freshly saved key against the service; never fails.
void validateAndPrintAuth(const Run& run, const std::string& path, const std::string& key) {
  // A client of its own is built with the key just stored, so the check tests that key even when
  // the run itself would use another, for example one given with --api-key.
  std::string base = config::ResolveBaseURL(*run.globals.baseURL, path);
  auto c = run.newClient({base, key, *run.globals.debug, run.io, run.clock});
  auto data = c->Get("/api/user.json");
  std::ostream& err = *run.io.err;
  // The key is already stored, so a network failure or a refusal by the service becomes a warning,
  // and the command still succeeds.
  if (!data) {
    err << "API key saved. Warning: could not verify API key: "
        << text::Printable(data.error().message()) << "\n";
    return;
  }
  const nlohmann::json& user = *data;
  // The types are checked first because value() throws when the JSON is not an object or a member
  // is not a string. contains() has to precede user["..."], as indexing a const object with a
  // missing key is undefined. Missing members pass and print as empty text.
  if (!user.is_object() || (user.contains("username") && !user["username"].is_string()) ||
      (user.contains("email") && !user["email"].is_string())) {
    err << "API key saved to " << path << "\n";
    return;
  }
  err << "API key saved. Authenticated as: " << text::Printable(user.value("username", "")) << " ("
      << text::Printable(user.value("email", "")) << ")\n";
}

// Loads the configuration with one wording for failures, shared by show, status and migrate.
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
Status storeKey(Run& run, const AuthSetOptions& o, const std::string& path,
                const std::string& key) {
  // The keyring is a wish, not a promise: StoreKey reports where the key really went, and the
  // messages below go by that answer.
  auto wanted = *o.insecureStorage ? config::Storage::File : config::Storage::Keyring;
  auto where = config::StoreKey(path, run.keyStore(), run.keyRef(), key, wanted, *run.io.err);
  if (!where) return fail(plainError(where.error()));
  // The keyring is dereferenced just when the key was stored in it, which implies that there is
  // one. If the keyring was wanted but the key went to the file, neither line is printed here;
  // StoreKey has the error stream itself.
  if (*where == config::KeySource::Keyring)
    *run.io.err << "API key stored in the " << config::KeyringPlace(*run.keyStore()) << "\n";
  else if (wanted == config::Storage::File)
    *run.io.err << "API key stored in " << path << " (owner-only)\n";
  validateAndPrintAuth(run, path, key);
  return {};
}

// The key this run would use, and where it is; nothing when there is none.
std::optional<config::FoundKey> currentKey(const Run& run) {
  // FindKey also gets the --api-key value, so the result is the key in effect for this run, which
  // need not be a stored one. runAuthMigrate asks StoredKey instead for that reason.
  auto key = config::FindKey(*run.globals.apiKey, run.config(), run.configPath(), run.keyStore(),
                             run.keyRef());
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace

Status runAuthSet(const AuthSetOptions& o, Run& run) {
  auto path = writePath(run);
  if (!path) return fail(path.error());
  std::string key;
  // A key given as an argument comes first; otherwise the first line of standard input is taken.
  // Both are trimmed, so a key of blanks ends up empty and is refused below before anything is
  // written.
  if (o.key) {
    key = text::TrimSpace(*o.key);
  } else {
    auto line = tty::ReadFirstLine(run.io);
    if (!line) return fail(plainError(wrapf(line.error(), "reading stdin: ")));
    key = text::TrimSpace(*line);
  }
  if (key.empty()) return fail(usageError(Error("no API key provided")));
  return storeKey(run, o, *path, key);
}

Status runAuthLogin(const AuthSetOptions& o, Run& run) {
  // Settled before the browser opens: without a file to write, the user would fetch and paste a
  // key in vain.
  auto path = writePath(run);
  if (!path) return fail(path.error());
  std::ostream& err = *run.io.err;
  std::string page = webBaseURL(run) + "/accounts/settings/#api-key";
  // The address is printed before the browser is tried and the result of openBrowser is dropped,
  // so a machine without a browser still shows where to go.
  err << "Open your browser to get your API key:\n  " << page << "\n\n"
      << "For help getting started, see:\n  " << config::DefaultBaseURL()
      << "/help/resources/cli.html\n\n";
  (void)run.openBrowser(page);
  // Tested after the address is printed, so someone without a terminal at least learns where the
  // key is found and which command takes it.
  if (!run.io.inIsTerminal)
    return fail(usageError(Error("stdin is not a terminal; use 'quillora auth set KEY' instead")));
  auto line = tty::ReadLineNoEcho(run.io, "Paste your API key: ");
  // With echo off, the Enter that ends the key does not move the cursor either; this supplies the
  // line break, also when reading failed, before the error is shown.
  err << "\n";
  if (!line) return fail(plainError(wrapf(line.error(), "reading API key: ")));
  std::string key = text::TrimSpace(*line);
  if (key.empty()) return fail(usageError(Error("no API key provided")));
  return storeKey(run, o, *path, key);
}

Status runAuthShow(const Run& run) {
  // Loaded for its error alone: a broken file is reported as such and not as "No API key
  // configured".
  auto cfg = loadForCommand(run.configPath());
  if (!cfg) return fail(plainError(cfg.error()));
  auto key = currentKey(run);
  if (!key) {
    *run.io.err << "No API key configured\n";
    // Having no key is an answer, not a failure: the status is success and standard output stays
    // empty.
    return {};
  }
  *run.io.out << config::MaskKey(key->key) << "\n";
  if (run.mode == OutputMode::ModeText) *run.io.err << "from " << key->where << "\n";
  return {};
}

Status runAuthStatus(const Run& run) {
  auto cfg = loadForCommand(run.configPath());
  if (!cfg) return fail(plainError(cfg.error()));
  auto profile = run.profile();
  if (!profile) return fail(profile.error());
  auto key = currentKey(run);
  // Gathered for the structured output; the text form further down prints the same facts. A
  // missing key gives null for "key" and "key_source", so both members are present either way.
  nlohmann::json data = {
      {"profile", profile->name},
      {"profile_source", profile->why},
      {"config_file", run.configPath()},
      {"service", config::OriginOf(run.baseURL())},
      {"key", key ? nlohmann::json(config::MaskKey(key->key)) : nlohmann::json()},
      {"key_source", key ? nlohmann::json(key->where) : nlohmann::json()},
  };
  // Whether the keyring works here, and why not: what explains a key that went to the file.
  std::string keyring = "none";
  if (config::KeyStore* store = run.keyStore()) {
    // Tries the keyring by reading this profile's entry, which changes nothing. With no keyring at
    // all, the JSON has no "keyring" member and the text says "none".
    auto probe = store->read(run.keyRef());
    keyring = probe ? store->name()
                    : store->name() + ", not usable here (" + probe.error().message() + ")";
    data["keyring"] = {{"name", store->name()}, {"usable", probe.has_value()}};
    if (!probe) data["keyring"]["reason"] = probe.error().message();
  }
  if (run.mode != OutputMode::ModeText) return outputResult(run, data);
  std::ostream& out = *run.io.out;
  out << "Profile:  " << profile->name << " (" << profile->why << ")\n"
      << "File:     " << run.configPath() << "\n"
      << "Service:  " << config::OriginOf(run.baseURL()) << "\n";
  if (key)
    out << "API key:  " << config::MaskKey(key->key) << " from " << key->where << "\n";
  else
    out << "API key:  none (store one with 'quillora auth login')\n";
  out << "Keyring:  " << keyring << "\n";
  return {};
}

// Prints the key in full, unlike show and status, which mask it. The line break does no harm in
// $(...), as the shell strips it there.
Status runAuthToken(const Run& run) {
  *run.io.out << run.key().key << "\n";
  return {};
}

Status runAuthMigrate(const AuthMigrateOptions& o, Run& run) {
  const std::string& to = *o.to;
  // --to defaults to an empty text, which fails here too, so the option is in effect required.
  if (to != "keyring" && to != "file")
    return fail(usageError(Error("--to must be keyring or file, not " + text::Quote(to))));
  auto path = writePath(run);
  if (!path) return fail(path.error());
  auto cfg = loadForCommand(*path);
  if (!cfg) return fail(plainError(cfg.error()));
  config::KeyStore* store = run.keyStore();
  // Taken once, so that reading, writing and erasing all name the same keyring entry.
  const config::KeyRef ref = run.keyRef();
  auto stored = config::StoredKey(*cfg, *path, store, ref);
  if (!stored)
    return fail(Error("no stored API key to move; store one with 'quillora auth login'"));
  std::ostream& err = *run.io.err;
  const bool toKeyring = to == "keyring";
  // Already in the right place: a success that writes nothing. Past this point the key is known to
  // lie in the other place.
  if (stored->source == (toKeyring ? config::KeySource::Keyring : config::KeySource::File)) {
    err << "The API key is already in the " << stored->where << "\n";
    return {};
  }
  // The new place is written first, the old emptied only then: a failure in between leaves two
  // copies, never none.
  if (toKeyring) {
    if (store == nullptr) return fail(Error("no system keyring here; the key stays in " + *path));
    // A failed write returns before the file is touched, so the key stays where it was.
    if (auto st = store->write(ref, stored->key); !st)
      return fail(Error(fmt::format("cannot store the key in the {}: {}; it stays in {}",
                                    config::KeyringPlace(*store), st.error().message(), *path)));
    // Clears just the key and leaves the other settings as they are. If this fails, the key is in
    // both places, and the error is returned without the "moved" line.
    auto st = config::Update(*path, [](config::Config& c) -> Status {
      c.APIKey.clear();
      return {};
    });
    if (!st) return fail(plainError(st.error()));
    err << "API key moved from " << *path << " to the " << config::KeyringPlace(*store) << "\n";
    return {};
  }
  // The other direction. The key did not come from the file, so it was read from the keyring, and
  // `store` needs no null test here.
  auto st = config::Update(*path, [&](config::Config& c) -> Status {
    c.APIKey = stored->key;
    return {};
  });
  if (!st) return fail(plainError(st.error()));
  // The file already has the key. A failure here still fails the command, because a copy remains
  // in the keyring, and the message names both places.
  if (auto erased = store->erase(ref); !erased)
    return fail(Error(fmt::format("the key is now in {} but could not be removed from the {}: {}",
                                  *path, config::KeyringPlace(*store), erased.error().message())));
  err << "API key moved from the " << config::KeyringPlace(*store) << " to " << *path
      << " (owner-only)\n";
  return {};
}

Status runAuthLogout(Run& run) {
  auto path = writePath(run);
  if (!path) return fail(path.error());
  // Gets the file and the keyring together, so the user need not know which of them holds the key.
  auto st = config::EraseKey(*path, run.keyStore(), run.keyRef());
  if (!st) return fail(plainError(st.error()));
  *run.io.err << "API key removed.\n";
  return {};
}

void addAuthCommands(cli::Command& root, Run& run) {
  auto& auth = root.Add("auth", "Manage API authentication");
  // Each works on the profile's configuration and keyring entry, before any key is stored.
  auto local = [&](cli::Command& cmd) -> cli::Command& {
    cmd.Need = cli::Needs::Config;
    cmd.JSONOutput = false;
    cmd.Args = cli::ArgRule::NoArgs();
    return cmd;
  };
  // What set and login have in common. The flag is bound to `o`, which must outlive the command;
  // the shared pointers kept in the Run closures see to that. A missing profile is allowed because
  // storing a key is how a new one is made.
  auto storing = [&](cli::Command& cmd, AuthSetOptions& o) {
    cmd.BoolOpt("insecure-storage", 0,
                "Store the key in the configuration file (owner-only) even where there is a "
                "system keyring")
        .Bind(o.insecureStorage);
    run.allowMissingProfile(cmd);
  };

  auto setOptions = std::make_shared<AuthSetOptions>();
  auto& set = local(auth.Add("set [API_KEY]", "Set the API key"));
  set.Long =
      "Set the API key. Provide as argument or pipe via stdin.\n\n"
      "The key goes to the system keyring (Secret Service, Credential Manager) when there is "
      "one, and to the configuration file (owner-only) otherwise. With --profile NAME a new "
      "profile is made.";
  set.Example = R"(  quillora auth set YOUR_API_KEY
  echo "KEY" | quillora auth set
  quillora auth set --profile sandbox sandbox-key)";
  set.Args = cli::ArgRule::AtMost(1);
  storing(set, *setOptions);
  set.Run = [&run, setOptions](cli::Invocation& inv) {
    // The argument goes into a copy, so the options bound to the flags keep just what the flags
    // set.
    AuthSetOptions o = *setOptions;
    if (!inv.args.empty()) o.key = inv.args[0];
    return runAuthSet(o, run);
  };

  auto& show = local(auth.Add("show", "Show the configured API key (masked)"));
  show.Run = [&run](cli::Invocation&) { return runAuthShow(run); };

  auto& status =
      local(auth.Add("status", "Show the profile, the service and where the API key comes from"));
  status.JSONOutput = true;
  status.Run = [&run](cli::Invocation&) { return runAuthStatus(run); };

  auto& token = local(auth.Add("token", "Print the API key for scripts"));
  token.Need = cli::Needs::Key;
  // The X delimiter is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  token.Example = R"X(  curl -H "Authorization: Bearer $(quillora auth token)" ...)X";
  token.Run = [&run](cli::Invocation&) { return runAuthToken(run); };

  auto loginOptions = std::make_shared<AuthSetOptions>();
  auto& login = local(auth.Add("login", "Log in by opening browser and entering API key"));
  login.Long =
      R"(Open the Quillora settings page in your browser to get your API key,
then paste it here to save it.)";
  storing(login, *loginOptions);
  login.Run = [&run, loginOptions](cli::Invocation&) { return runAuthLogin(*loginOptions, run); };

  auto migrateOptions = std::make_shared<AuthMigrateOptions>();
  auto& migrate = local(auth.Add("migrate", "Move the stored API key to the keyring or the file"));
  migrate.StringOpt("to", 0, "", "Where the key goes: keyring or file")
      .Completions({"keyring", "file"})
      .Bind(migrateOptions->to);
  migrate.Run = [&run, migrateOptions](cli::Invocation&) {
    return runAuthMigrate(*migrateOptions, run);
  };

  auto& logout = local(auth.Add("logout", "Remove the stored API key"));
  logout.Run = [&run](cli::Invocation&) { return runAuthLogout(run); };
}

}  // namespace quillora::cmd
