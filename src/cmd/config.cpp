#include <ostream>

#include "cmd/commands.hpp"
#include "cmd/errors.hpp"

namespace quillora::cmd {

namespace {

Result<config::Config> loadConfig(const std::string& path) {
  auto cfg = config::Load(path);
  if (!cfg) return fail(wrapf(cfg.error(), "loading config: "));
  return cfg;
}

// The displayed form of a value: the key masked, everything else as typed.
std::string shown(const std::string& key, const std::string& value) {
  return key == "api-key" ? config::MaskKey(value) : value;
}

// The body of `config set` and `config unset`. An unknown key is refused before anything is
// created.
Status changeKey(Run& run, const std::string& key, const std::string& value) {
  if (auto known = config::GetField({}, key); !known) return fail(usageError(known.error()));
  auto path = run.configPathForWrite();
  if (!path) return fail(path.error());
  auto st =
      config::Update(*path, [&](config::Config& cfg) { return config::SetField(cfg, key, value); });
  if (!st) return fail(plainError(st.error()));
  return {};
}

}  // namespace

Status runConfigSet(const ConfigOptions& o, Run& run) {
  if (auto st = changeKey(run, o.key, o.value); !st) return st;
  *run.io.err << "Set " << o.key << " = " << shown(o.key, o.value) << "\n";
  return {};
}

Status runConfigGet(const ConfigOptions& o, const Run& run) {
  auto cfg = loadConfig(run.configPath());
  if (!cfg) return fail(plainError(cfg.error()));
  auto value = config::GetField(*cfg, o.key);
  if (!value) return fail(usageError(value.error()));
  if (value->empty())
    *run.io.err << "(not set)\n";
  else
    *run.io.out << *value << "\n";
  return {};
}

Status runConfigList(const Run& run) {
  auto cfg = loadConfig(run.configPath());
  if (!cfg) return fail(plainError(cfg.error()));
  for (const char* key : {"api-key", "base-url", "default-preset", "download-dir"}) {
    std::string value = *config::GetField(*cfg, key);
    if (!value.empty()) *run.io.out << key << " = " << shown(key, value) << "\n";
  }
  return {};
}

Status runConfigUnset(const ConfigOptions& o, Run& run) {
  if (auto st = changeKey(run, o.key, ""); !st) return st;
  *run.io.err << "Unset " << o.key << "\n";
  return {};
}

void addConfigCommands(cli::Command& root, Run& run) {
  auto& group = root.Add("config", "Manage CLI configuration");
  group.Long =
      R"(Manage CLI configuration settings.

Available keys: api-key, base-url, default-preset, download-dir)";
  // Each works on the configuration file alone and prints text only.
  auto local = [&](const char* use, const char* shortHelp, int args) -> cli::Command& {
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
  set.Run = [&run](cli::Invocation& inv) { return runConfigSet({inv.args[0], inv.args[1]}, run); };

  auto& get = local("get <key>", "Get a configuration value", 1);
  get.Run = [&run](cli::Invocation& inv) { return runConfigGet({.key = inv.args[0]}, run); };

  auto& list = local("list", "List all configuration values", 0);
  list.Run = [&run](cli::Invocation&) { return runConfigList(run); };

  auto& unset = local("unset <key>", "Clear a configuration value", 1);
  unset.Example = "  quillora config unset default-preset";
  unset.Run = [&run](cli::Invocation& inv) { return runConfigUnset({.key = inv.args[0]}, run); };
}

}  // namespace quillora::cmd
