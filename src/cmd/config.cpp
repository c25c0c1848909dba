/*
 * Adds the `config` command group, which reads and changes the configuration file. Both writing
 * commands go through changeKey, where unset is a set to the empty string, and the reading
 * commands treat an empty value as not set. Reads load the file afresh on each call. Values go to
 * standard output and confirmations to standard error, which keeps piped output free of messages.
 * The handlers hold `run` by reference, so it must outlive the command tree.
 */
#include <ostream>

#include "cmd/errors.hpp"
#include "cmd/run.hpp"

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
  // An empty Config is enough, since only the key's name is being tested.
  if (auto known = config::GetField({}, key); !known) return fail(usageError(known.error()));
  auto path = run.configPathForWrite();
  if (!path) return fail(path.error());
  auto st =
      config::Update(*path, [&](config::Config& cfg) { return config::SetField(cfg, key, value); });
  if (!st) return fail(plainError(st.error()));
  return {};
}

}  // namespace

void addConfigCommands(cli::Command& root, Run& run) {
  auto& group = root.Add("config", "Manage CLI configuration");
  group.Exempt = true;
  group.Long =
      R"(Manage CLI configuration settings.

Available keys: api-key, base-url, default-preset, download-dir)";

  auto& set = group.Add("set <key> <value>", "Set a configuration value");
  set.Example =
      R"(  quillora config set default-preset "My Podcast"
  quillora config set download-dir ./output)";
  set.Args = cli::ArgRule::Exactly(2);
  set.Run = [&run](cli::Invocation& inv) -> Status {
    const std::string& key = inv.args[0];
    // Returning early here means the confirmation appears only after the change has been stored.
    if (auto st = changeKey(run, key, inv.args[1]); !st) return st;
    *run.io.err << "Set " << key << " = " << shown(key, inv.args[1]) << "\n";
    return {};
  };

  auto& get = group.Add("get <key>", "Get a configuration value");
  get.Args = cli::ArgRule::Exactly(1);
  get.Run = [&run](cli::Invocation& inv) -> Status {
    auto cfg = loadConfig(run.configPath());
    if (!cfg) return fail(plainError(cfg.error()));
    // The key is checked after loading, so an unreadable file is reported before an unknown key;
    // changeKey checks in the opposite order.
    auto value = config::GetField(*cfg, inv.args[0]);
    if (!value) return fail(usageError(value.error()));
    if (value->empty())
      *run.io.err << "(not set)\n";
    else
      *run.io.out << *value << "\n";
    return {};
  };

  auto& list = group.Add("list", "List all configuration values");
  list.Args = cli::ArgRule::NoArgs();
  list.Run = [&run](cli::Invocation&) -> Status {
    auto cfg = loadConfig(run.configPath());
    if (!cfg) return fail(plainError(cfg.error()));
    // The array fixes the order of the output. Empty values are skipped, so a configuration with
    // nothing set prints nothing.
    for (const char* key : {"api-key", "base-url", "default-preset", "download-dir"}) {
      // Dereferenced without a check, so each key in the array must be one that GetField knows.
      std::string value = *config::GetField(*cfg, key);
      if (!value.empty()) *run.io.out << key << " = " << shown(key, value) << "\n";
    }
    return {};
  };

  auto& unset = group.Add("unset <key>", "Clear a configuration value");
  unset.Example = "  quillora config unset default-preset";
  unset.Args = cli::ArgRule::Exactly(1);
  unset.Run = [&run](cli::Invocation& inv) -> Status {
    if (auto st = changeKey(run, inv.args[0], ""); !st) return st;
    *run.io.err << "Unset " << inv.args[0] << "\n";
    return {};
  };
}

}  // namespace quillora::cmd
