/*
 * Implements the `config` commands: it changes, prints and lists settings in the chosen profile's
 * file, the key store and the project file. A write goes to the project file when --project is
 * given, and through `changeKey` otherwise, which sends the API key to the key store functions and
 * other keys to the configuration file. Reads load the file first, then take the key from wherever
 * it is stored and let project values override the profile's. `addConfigCommands` builds the
 * command tree, and its callbacks copy arguments into options and call the `run...` functions. The
 * callbacks hold `run` by reference, so it has to outlive the commands.
 */
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cmd/commands.hpp"
#include "cmd/errors.hpp"
#include "cmd/results.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

namespace {

// Adds the "loading config: " prefix to a failure; get and list then turn the result into a plain
// error. The profile listing calls `config::Load` itself, as it records a failure instead of
// stopping.
Result<config::Config> loadConfig(const std::string& path) {
  auto cfg = config::Load(path);
  if (!cfg) return fail(wrapf(cfg.error(), "loading config: "));
  return cfg;
}

// The displayed form of a value: the key masked, everything else as typed.
std::string shown(const std::string& key, const std::string& value) {
  // Masking depends on the key name alone, so the name has to be passed unchanged. `config get`
  // doesn't go through here and prints the stored value in full.
  return key == "api-key" ? config::MaskKey(value) : value;
}

// The body of `config set` and `config unset`. An unknown key is refused before anything is
// created.
Status changeKey(Run& run, const std::string& key, const std::string& value) {
  // Looking the key up in an empty configuration tests its name without reading a file. The order
  // matters: `configPathForWrite` comes after it, so a mistyped key ends as a usage error first.
  if (auto known = config::GetField({}, key); !known) return fail(usageError(known.error()));
  auto path = run.configPathForWrite();
  if (!path) return fail(path.error());
  // The key goes where `auth set` puts it, and leaves from wherever it is.
  if (key == "api-key") {
    // An empty value means removal, which is how unset shares this function. It also makes `config
    // set api-key ""` erase the key.
    if (value.empty()) {
      auto erased = config::EraseKey(*path, run.keyStore(), run.keyRef());
      if (!erased) return fail(plainError(erased.error()));
      return {};
    }
    // Asks for the keyring as the place to store. The error stream is handed over so that a
    // message written there stays out of standard output.
    auto stored = config::StoreKey(*path, run.keyStore(), run.keyRef(), value,
                                   config::Storage::Keyring, *run.io.err);
    if (!stored) return fail(plainError(stored.error()));
    return {};
  }
  // The change is made inside the callback, on the configuration that `Update` passes in, and an
  // error from `SetField` is the callback's result. The lambda captures by reference, so it's
  // valid just for this call.
  auto st =
      config::Update(*path, [&](config::Config& cfg) { return config::SetField(cfg, key, value); });
  if (!st) return fail(plainError(st.error()));
  return {};
}

// A configuration value as commands see it; the key is the stored one, keyring or file.
std::string valueOf(const Run& run, const config::Config& cfg, const std::string& key) {
  if (key == "api-key") {
    // Asks for the stored key, so a key given with --api-key has no part in the answer. A missing
    // key becomes an empty string, which callers show as not set or leave out.
    auto stored = config::StoredKey(cfg, run.configPath(), run.keyStore(), run.keyRef());
    return stored ? stored->key : "";
  }
  // Dereferenced without a check, so the name must be a known one. `runConfigGet` tests it
  // beforehand and `runConfigList` passes fixed names.
  return *config::GetField(cfg, key);
}

// The project file `config set --project` writes: the one in use, or a new one here.
std::string projectPath(const Run& run) {
  if (!run.project().path.empty()) return run.project().path;
  // The error code overload keeps a failing look-up of the working directory from throwing. The
  // directory is then empty, and the result is the bare file name, relative to wherever the
  // process is.
  std::error_code ec;
  return (std::filesystem::current_path(ec) / config::kProjectFileName).string();
}

// One output row for --show-origin. An API key is held here in full and masked when the row is
// printed.
struct Origin {
  std::string key, value, origin;
};

// Every value a run of this command line uses, with where it comes from.
std::vector<Origin> valuesInUse(const Run& run, const config::Config& file) {
  std::vector<Origin> rows;
  const std::string profileFile = "profile file " + run.configPath();
  // A profile that can't be determined adds no row here, and the remaining values are still
  // collected.
  if (auto p = run.profile()) {
    // The reason is a bare option or variable name in two cases, which get a word saying what kind
    // of source it is. Other reasons are shown unchanged.
    std::string why = p->why == "--profile"          ? "flag --profile"
                      : p->why == "QUILLORA_PROFILE" ? "environment QUILLORA_PROFILE"
                                                     : p->why;
    rows.push_back({"profile", p->name, why});
  }
  // Unlike `valueOf`, this look-up also gets the --api-key option, since the row has to show the
  // key in use and not just the stored one. Without a key there is no row.
  if (auto key = config::FindKey(*run.globals.apiKey, file, run.configPath(), run.keyStore(),
                                 run.keyRef())) {
    std::string origin = key->source == config::KeySource::Option ? "flag --api-key"
                         : key->source == config::KeySource::File ? profileFile
                                                                  : key->where;
    rows.push_back({"api-key", key->key, origin});
  }
  // `BaseURLSource` names the source and `run.baseURL()` gives the value. Both rewrites match the
  // whole string, so a profile file origin or a default passes through untouched.
  std::string baseOrigin = config::BaseURLSource(*run.globals.baseURL, file, run.configPath());
  if (baseOrigin == "--base-url") baseOrigin = "flag --base-url";
  if (baseOrigin == "QUILLORA_BASE_URL") baseOrigin = "environment QUILLORA_BASE_URL";
  rows.push_back({"base-url", run.baseURL(), baseOrigin});
  const auto& project = run.project();
  // A project value wins over the profile's, and one that is empty in both gives no row. With
  // "out" in the project and "dl" in the profile, a single row shows "out" from the project file.
  auto layered = [&](const char* key, const std::string& fromProject, const std::string& own) {
    if (!fromProject.empty())
      rows.push_back({key, fromProject, "project file " + project.path});
    else if (!own.empty())
      rows.push_back({key, own, profileFile});
  };
  layered("default-preset", project.defaultPreset, file.DefaultPreset);
  layered("download-dir", project.downloadDir, file.DownloadDir);
  return rows;
}

}  // namespace

// The result line goes to standard error in both branches, which leaves standard output empty for
// scripts.
Status runConfigSet(const ConfigOptions& o, Run& run) {
  if (*o.project) {
    std::string path = projectPath(run);
    // A project file may name just a profile that exists, so a misspelt name is refused before the
    // file is touched. The value goes in as the second argument, with the other sources left
    // empty.
    if (o.key == "profile") {
      auto p = config::SelectProfile("", o.value, "", "");
      if (!p) return fail(p.error());
      if (!p->exists) return fail(config::UnknownProfile(*p));
    }
    if (auto st = config::SetProjectValue(path, o.key, o.value); !st) return fail(st.error());
    *run.io.err << "Set " << o.key << " = " << o.value << " in " << path << "\n";
    return {};
  }
  if (auto st = changeKey(run, o.key, o.value); !st) return st;
  *run.io.err << "Set " << o.key << " = " << shown(o.key, o.value) << "\n";
  return {};
}

// A value goes to standard output and "(not set)" to standard error, so a script capturing the
// output gets nothing for an unset key. Both cases count as success.
Status runConfigGet(const ConfigOptions& o, const Run& run) {
  auto cfg = loadConfig(run.configPath());
  if (!cfg) return fail(plainError(cfg.error()));
  // This result serves to reject unknown names. The value itself is read through `valueOf`,
  // because the API key may be in the keyring and not in the file.
  auto known = config::GetField(*cfg, o.key);
  if (!known) return fail(usageError(known.error()));
  auto value = valueOf(run, *cfg, o.key);
  if (value.empty())
    *run.io.err << "(not set)\n";
  else
    *run.io.out << value << "\n";
  return {};
}

// The plain list shows stored values with project overrides. With --show-origin it shows what this
// run uses instead, so options and environment variables count as well.
Status runConfigList(const ConfigOptions& o, const Run& run) {
  auto cfg = loadConfig(run.configPath());
  if (!cfg) return fail(plainError(cfg.error()));
  if (*o.showOrigin) {
    for (const auto& row : valuesInUse(run, *cfg))
      *run.io.out << row.origin << "\t" << row.key << " = " << shown(row.key, row.value) << "\n";
    return {};
  }
  const auto& project = run.project();
  for (const char* key : {"api-key", "base-url", "default-preset", "download-dir"}) {
    std::string value = valueOf(run, *cfg, key);
    // The `string_view` makes this a comparison of text. Two `const char*` operands would compare
    // addresses.
    if (key == std::string_view("default-preset") && !project.defaultPreset.empty())
      value = project.defaultPreset;
    if (key == std::string_view("download-dir") && !project.downloadDir.empty())
      value = project.downloadDir;
    if (!value.empty()) *run.io.out << key << " = " << shown(key, value) << "\n";
  }
  return {};
}

// Builds one JSON list first, then either hands it to `outputResult` or prints it as text, so both
// forms show the same data.
Status runConfigProfiles(const Run& run) {
  auto selected = run.profile();
  if (!selected) return fail(selected.error());
  std::vector<std::string> names = {std::string(config::kDefaultProfile)};
  for (auto& n : config::ProfileNames()) names.push_back(n);
  // A file given by --config isn't among the default and named profiles, so it gets a row of its
  // own at the top. Without it no row would be marked as selected.
  if (selected->why == "--config") names.insert(names.begin(), selected->name);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& name : names) {
    const bool isSelected = name == selected->name;
    // The selected profile uses the path this run has settled on, which may differ from the one
    // derived from its name.
    std::string path = isSelected ? run.configPath() : config::ProfilePath(name);
    nlohmann::json entry = {{"name", name}, {"file", path}, {"selected", isSelected}};
    if (isSelected) entry["selected_by"] = selected->why;
    auto cfg = config::Load(path);
    // An unreadable file becomes an entry with "error" and without "base_url" or "key", so one
    // broken profile doesn't hide the others. The text output below relies on this when it tests
    // for "error" first.
    if (!cfg) {
      entry["error"] = cfg.error().message();
    } else {
      // The --base-url option is passed for each profile, so when given it bears on every row and
      // not just the selected one.
      std::string base = config::ResolveBaseURLFromConfig(*run.globals.baseURL, &*cfg);
      entry["base_url"] = base;
      // The key is looked up by profile name and by the origin of the base URL, so the URL has to
      // be resolved first.
      auto key = config::StoredKey(*cfg, path, run.keyStore(), {name, config::OriginOf(base)});
      // JSON null stands for no key; the text output turns it into "none". Where the key is stored
      // is shown, not the key.
      entry["key"] = key ? nlohmann::json(key->where) : nlohmann::json();
    }
    list.push_back(std::move(entry));
  }
  if (run.mode != OutputMode::ModeText) return outputResult(run, list);
  // Takes the longest name, at least 4, so the padding below can't go below zero in unsigned
  // arithmetic. If "sandbox" is longest, the width is 7 and a four-letter name gets 7 - 4 + 2 = 5
  // spaces.
  std::size_t width = 4;
  for (const auto& e : list) width = std::max(width, e["name"].get<std::string>().size());
  std::ostream& out = *run.io.out;
  for (const auto& e : list) {
    std::string name = e["name"];
    out << (e["selected"].get<bool>() ? "* " : "  ") << name
        << std::string(width - name.size() + 2, ' ');
    if (e.contains("error"))
      out << "unreadable: " << e["error"].get<std::string>() << "\n";
    else
      out << e["base_url"].get<std::string>()
          << "  key: " << (e["key"].is_null() ? std::string("none") : e["key"].get<std::string>())
          << "\n";
  }
  out << "Selected: " << selected->name << " (" << selected->why << ")\n";
  return {};
}

Status runConfigUnset(const ConfigOptions& o, Run& run) {
  if (*o.project) {
    std::string path = projectPath(run);
    // An empty value stands for removal in the project file too. No check that a profile exists is
    // needed here, unlike in set.
    if (auto st = config::SetProjectValue(path, o.key, ""); !st) return fail(st.error());
    *run.io.err << "Unset " << o.key << " in " << path << "\n";
    return {};
  }
  if (auto st = changeKey(run, o.key, ""); !st) return st;
  *run.io.err << "Unset " << o.key << "\n";
  return {};
}

void addConfigCommands(cli::Command& root, Run& run) {
  auto& group = root.Add("config", "Manage CLI configuration");
  group.Long =
      R"(Manage CLI configuration settings.

Available keys: api-key, base-url, default-preset, download-dir

Each command works on the profile chosen by --profile, QUILLORA_PROFILE or a project
file (.quillora.json), else on ~/.quillora/config.json. With --project, set and unset
change the project file instead (profile, default-preset, download-dir).)";
  // Each works on the configuration file alone and prints text only.
  auto local = [&](const char* use, const char* shortHelp, int args) -> cli::Command& {
    // The settings made here are defaults for the group; a caller changes the returned command
    // where it differs, as `profiles` does with its JSON output.
    auto& cmd = group.Add(use, shortHelp);
    cmd.Need = cli::Needs::Config;
    cmd.JSONOutput = false;
    cmd.Args = args == 0 ? cli::ArgRule::NoArgs() : cli::ArgRule::Exactly(args);
    return cmd;
  };

  auto& set = local("set <key> <value>", "Set a configuration value", 2);
  set.Example =
      R"(  quillora config set default-preset "My Podcast"
  quillora config set download-dir ./output)";
  // The flag writes into this object after this function has returned, so the callback shares
  // ownership to keep it alive.
  auto setOptions = std::make_shared<ConfigOptions>();
  set.BoolOpt("project", 0, "Write the project file (.quillora.json) instead of the profile")
      .Bind(setOptions->project);
  set.Run = [&run, setOptions](cli::Invocation& inv) {
    // The positional arguments go into a copy, which leaves the object bound to the flag
    // unchanged.
    ConfigOptions o = *setOptions;
    o.key = inv.args[0];
    o.value = inv.args[1];
    return runConfigSet(o, run);
  };
  // Storing a value is one way to make a profile, so the command has to run while its file doesn't
  // exist yet.
  run.allowMissingProfile(set);

  auto& get = local("get <key>", "Get a configuration value", 1);
  get.Run = [&run](cli::Invocation& inv) { return runConfigGet({.key = inv.args[0]}, run); };

  auto& list = local("list", "List all configuration values", 0);
  auto listOptions = std::make_shared<ConfigOptions>();
  list.BoolOpt("show-origin", 0,
               "Show every value in use and where it comes from (flag, environment, profile "
               "file, project file, keyring, default)")
      .Bind(listOptions->showOrigin);
  list.Run = [&run, listOptions](cli::Invocation&) { return runConfigList(*listOptions, run); };

  auto& profiles =
      local("profiles", "List the profiles: base URL, where the key is, which is used", 0);
  profiles.Long =
      R"(List the profiles: the default one (~/.quillora/config.json) and each
~/.quillora/profiles/NAME.json, with its base URL and where its API key is. The one
marked * is used by this run, chosen by --profile, QUILLORA_PROFILE, a project file
(.quillora.json) or by default.

Make a profile by storing something in it:
  quillora auth set --profile sandbox sandbox-key
  quillora config set --profile sandbox base-url http://127.0.0.1:8080)";
  // Overrides what `local` set, since `runConfigProfiles` can give its list as JSON.
  profiles.JSONOutput = true;
  run.allowMissingProfile(profiles);
  profiles.Run = [&run](cli::Invocation&) { return runConfigProfiles(run); };

  auto& unset = local("unset <key>", "Clear a configuration value", 1);
  unset.Example = "  quillora config unset default-preset";
  auto unsetOptions = std::make_shared<ConfigOptions>();
  unset.BoolOpt("project", 0, "Change the project file (.quillora.json) instead of the profile")
      .Bind(unsetOptions->project);
  unset.Run = [&run, unsetOptions](cli::Invocation& inv) {
    ConfigOptions o = *unsetOptions;
    o.key = inv.args[0];
    return runConfigUnset(o, run);
  };
}

}  // namespace quillora::cmd
