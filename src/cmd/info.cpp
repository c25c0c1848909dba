/*
 * Gives access to the service's reference lists: each `info` subcommand is tied to one fixed path,
 * fetches it and prints the answer as JSON, on the JSONL printer in that mode and the ordinary one
 * in others.
 */
#include "cmd/commands.hpp"
#include "cmd/errors.hpp"

namespace quillora::cmd {

Status runInfo(const std::string& path, Run& run) {
  auto data = run.client().Get(path);
  if (!data) return fail(data.error());
  if (run.mode == OutputMode::ModeJSONL) return output::PrintJSONLRaw(run.io, *data);
  return output::PrintJSONRaw(run.io, *data);
}

namespace {

// Registers one subcommand. The path is moved into the callback, which runs after this function
// has returned and so needs its own copy.
void makeInfoSubcmd(cli::Command& info, Run& run, const char* name, const char* shortHelp,
                    std::string path) {
  auto& cmd = info.Add(name, shortHelp);
  cmd.Example = std::string("  quillora info ") + name;
  cmd.Run = [&run, path = std::move(path)](cli::Invocation&) { return runInfo(path, run); };
}

}  // namespace

void addInfoCommands(cli::Command& root, Run& run) {
  auto& info = root.Add("info", "Query API info endpoints");
  makeInfoSubcmd(info, run, "algorithms", "List available algorithms", "/api/info/algorithms.json");
  makeInfoSubcmd(info, run, "formats", "List available output formats",
                 "/api/info/output_files.json");
  makeInfoSubcmd(info, run, "service-types", "List available service types",
                 "/api/info/service_types.json");
  makeInfoSubcmd(info, run, "status-codes", "List production status codes",
                 "/api/info/production_status.json");
}

}  // namespace quillora::cmd
