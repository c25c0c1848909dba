// verify-files: the files a batch manifest or a sync state lists, checked against the disk.
#include "results/verify.hpp"

#include <filesystem>
#include <ostream>

#include "cmd/run.hpp"
#include "fs/os.hpp"
#include "output/output.hpp"
#include "sync/state.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

namespace {

// A sync state (SRC/.quillora/sync.jsonl) or a batch manifest.
Result<std::vector<results::ExpectedFile>> expectedFiles(const std::string& record) {
  // The sync state is tried first. A record that does not read as one, or that has no hashes, goes
  // to the manifest reader, whose error is then the one reported.
  if (auto state = sync::ReadState(record); state && !state->byHash.empty()) {
    // Two levels up from the record: archive/.quillora/sync.jsonl gives archive. The path is made
    // absolute first so that a bare sync.jsonl, named from inside .quillora, still has both
    // parents.
    const auto folder =
        std::filesystem::absolute(quillora::fs::toPath(record)).lexically_normal().parent_path();
    return sync::SavedFiles(*state, folder.parent_path());
  }
  return results::ReadExpectedFiles(record);
}

Status runVerifyFiles(const std::string& record, const Run& run) {
  auto files = expectedFiles(record);
  if (!files) return fail(files.error());
  nlohmann::json list = nlohmann::json::array();
  std::size_t differ = 0;
  for (const auto& f : *files) {
    // An empty string means the file matches; otherwise it is the text to show. The loop never
    // stops at a mismatch, so every listed file is reported.
    std::string problem = results::CheckFile(f);
    if (!problem.empty()) ++differ;
    if (run.mode == OutputMode::ModeText) {
      *run.io.out << text::Printable(f.path) << ": " << (problem.empty() ? "OK" : problem) << "\n";
    } else if (run.mode == OutputMode::ModeQuiet) {
      // Quiet mode names only the files with a problem, with the path unaltered, unlike the text
      // line.
      if (!problem.empty()) *run.io.out << f.path << "\n";
    } else {
      // Absent values become null, not "": problem for a matching file, sha256 for a record
      // without a hash.
      list.push_back({{"path", f.path},
                      {"ok", problem.empty()},
                      {"problem", problem.empty() ? nlohmann::json() : nlohmann::json(problem)},
                      {"sha256", f.sha256.empty() ? nlohmann::json() : nlohmann::json(f.sha256)}});
    }
  }
  // The list goes out before the mismatch error is returned, so JSON readers get the full result
  // even when the command fails.
  if (run.mode == OutputMode::ModeJSON) {
    if (auto st = output::PrintJSON(run.io, list); !st) return st;
  } else if (run.mode == OutputMode::ModeJSONL) {
    if (auto st = output::PrintJSONL(run.io, list); !st) return st;
  }
  if (differ > 0)
    return fail(errorf("{} of {} files listed in {} differ from the disk; download them again",
                       differ, files->size(), text::Printable(record)));
  return {};
}

}  // namespace

void addVerifyCommand(cli::Command& root, Run& run) {
  auto& cmd =
      root.Add("verify-files <manifest|sync-state>", "Check saved files against their record");
  cmd.Long = R"(Check that the files a batch manifest or a sync state lists are on disk as they
were saved: the same size and the same SHA-256. A sync state (SRC/.quillora/sync.jsonl)
lists the results in the download folder of the folder's last sync. Exits 1 when any file
is missing or differs.)";
  cmd.Example = R"(  quillora verify-files out/quillora-batch.jsonl
  quillora verify-files archive/.quillora/sync.jsonl)";
  cmd.Need = cli::Needs::Nothing;
  cmd.Args = cli::ArgRule::Exactly(1);
  // Exactly(1) above is what makes args[0] valid here.
  cmd.Run = [&run](cli::Invocation& inv) { return runVerifyFiles(inv.args[0], run); };
}

}  // namespace quillora::cmd
