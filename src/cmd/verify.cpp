// verify-files: the files a batch manifest lists, checked against the disk.
#include "results/verify.hpp"

#include <ostream>

#include "cmd/run.hpp"
#include "output/output.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

namespace {

Status runVerifyFiles(const std::string& record, const Run& run) {
  auto files = results::ReadExpectedFiles(record);
  if (!files) return fail(files.error());
  nlohmann::json list = nlohmann::json::array();
  std::size_t differ = 0;
  for (const auto& f : *files) {
    std::string problem = results::CheckFile(f);
    if (!problem.empty()) ++differ;
    if (run.mode == OutputMode::ModeText) {
      *run.io.out << text::Printable(f.path) << ": " << (problem.empty() ? "OK" : problem) << "\n";
    } else if (run.mode == OutputMode::ModeQuiet) {
      if (!problem.empty()) *run.io.out << f.path << "\n";
    } else {
      list.push_back({{"path", f.path},
                      {"ok", problem.empty()},
                      {"problem", problem.empty() ? nlohmann::json() : nlohmann::json(problem)},
                      {"sha256", f.sha256.empty() ? nlohmann::json() : nlohmann::json(f.sha256)}});
    }
  }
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
  auto& cmd = root.Add("verify-files <manifest>", "Check saved files against their record");
  cmd.Long = R"(Check that the files a batch manifest lists are on disk as they were saved:
the same size and the same SHA-256. Exits 1 when any file is missing or differs.)";
  cmd.Example = R"(  quillora verify-files out/quillora-batch.jsonl)";
  cmd.Need = cli::Needs::Nothing;
  cmd.Args = cli::ArgRule::Exactly(1);
  cmd.Run = [&run](cli::Invocation& inv) { return runVerifyFiles(inv.args[0], run); };
}

}  // namespace quillora::cmd
