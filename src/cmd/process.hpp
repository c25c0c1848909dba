// The process, create and update commands and the option groups and steps they share with
// the other production commands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cmd/body.hpp"
#include "cmd/run.hpp"
#include "engine/engine.hpp"
#include "results/checksums.hpp"
#include "results/hook.hpp"
#include "results/name_template.hpp"

namespace quillora::cmd {

// --wait and how long and how often to look.
struct WaitFlags {
  flags::Flag<bool> wait;
  flags::Flag<long long> timeout;
  flags::Flag<long long> interval;
  flags::Flag<bool> verbose;
};

// What becomes of the files saved: their names, the checksums file and the hook.
struct ResultFlags {
  flags::Flag<std::string> nameTemplate;
  flags::Flag<std::string> checksums;
  flags::Flag<std::string> exec;
  flags::Flag<long long> execTimeout;
};

// A loudness target from the command line: --spec, then the numbers over it.
struct TargetFlags {
  flags::Flag<std::string> spec;
  flags::Flag<double> loudness;
  flags::Flag<double> truePeak;
  flags::Flag<double> maxLRA;
  flags::Flag<double> tolerance;
};

// --verify: each saved file measured against the production's loudness settings (and what the
// service reports), --spec and the numbers over them.
struct VerifyFlags {
  flags::Flag<bool> verify;
  TargetFlags target;
};

// --download (after --wait), where to and whether to replace or keep files.
struct DownloadFlags {
  flags::Flag<bool> download;
  flags::Flag<std::string> dir;
  flags::Flag<bool> overwrite;
  flags::Flag<bool> skipExisting;
  VerifyFlags verify;
  ResultFlags results;
};

// --verify, --spec and --tolerance; `withNumbers`: --loudness, --true-peak and --max-lra too.
void addVerifyFlags(cli::Command& cmd, VerifyFlags& f, bool withNumbers);
// The check of each saved file that --verify asks for; none without it. `downloading`: the
// command saves files. A target option without --verify, or --verify without a download, is a
// usage error, found before anything is sent.
Result<decltype(engine::DownloadOptions::verify)> verifierFor(const VerifyFlags& f,
                                                              bool downloading);

// --name-template, --checksums, --exec and --exec-timeout.
void addResultFlags(cli::Command& cmd, ResultFlags& o);

// The result options made ready before any request: a template that does not parse is a usage
// error, and the checksums file is opened.
struct SavedResults {
  std::shared_ptr<const results::NameTemplate> nameTemplate;
  std::shared_ptr<results::ChecksumFile> checksums;
  std::string exec;
  std::chrono::seconds execTimeout{600};
  std::string input;  // QUILLORA_INPUT of single commands
  static Result<SavedResults> Prepare(const ResultFlags& o, bool openChecksums = true);
  void apply(engine::DownloadOptions& d) const { d.nameTemplate = nameTemplate; }
  // A line per file in the checksums file, when there is one.
  Status record(const std::vector<engine::SavedFile>& files) const;
  // Runs the hook, when there is one, for a production that ended; nothing without a hook.
  Result<std::optional<results::HookEnd>> runHook(
      const results::HookValues& values, const std::function<void(std::string_view)>& line) const;
};

// The hook's values for a production: its status as a manifest words it ("done", "failed",
// "timed out") and the files saved.
results::HookValues hookValues(const std::string& uuid, const std::string& status,
                               const std::string& input, const std::string& title,
                               const std::vector<engine::SavedFile>& files);

// --wait-timeout, --wait-interval and --verbose; with `withSwitch`, --wait as well.
void addWaitFlags(cli::Command& cmd, WaitFlags& o, bool withSwitch);
// --wait and its options, then --download, --download-dir, --overwrite and --skip-existing.
void addWorkflowFlags(cli::Command& cmd, WaitFlags& wait, DownloadFlags& download);
// --download-dir, --overwrite and --skip-existing; with `withSwitch`, --download first.
void addDownloadFlags(cli::Command& cmd, DownloadFlags& download, bool withSwitch);
void addDryRunFlag(cli::Command& cmd, flags::Flag<bool>& dryRun);

// The download directory: the option when given, else the configured one, else the option's
// default.
std::string resolveDownloadDir(const flags::Flag<std::string>& dir, const Run& run);

// The body as indented JSON on standard output, whatever the output mode.
Status printDryRun(const Run& run, const nlohmann::json& body);

// Tells the user, before anything is sent, that an input is no file here and goes to the service
// as a path on their default storage, and how to name a storage service instead.
void warnRemotePath(const Run& run, const workflow::RemotePath& input);

// The CLI's own algorithm defaults for single-track productions.
void injectDefaults(const BodyOptions& o, nlohmann::json& body);

// Without --wait: the production. With it: announce, wait, show the result, and download when
// asked (`download` may be null: no --download). Fails with the wait's exit status or 1 for a
// failed download.
Status waitAndDownload(const WaitFlags& wait, const DownloadFlags* download, Run& run,
                       const std::string& uuid, const nlohmann::json& data,
                       const SavedResults& saved = {});

// The options of process, create and update (each registers the ones it has).
struct ProductionOptions {
  BodyOptions body;
  WaitFlags wait;
  DownloadFlags download;
  flags::Flag<bool> dryRun;
  flags::Flag<bool> open;
  flags::Flag<std::string> inputFormat;
};

// The captures of standard input and of inputs that are not regular files; they go when the
// command ends, on every path.
using Captures = std::vector<interrupt::OwnedFile>;

struct ProductionBody {
  nlohmann::json body;
  workflow::UploadPlan plan;
};

// The shared first steps of process, create and batch: the finished body (with `action`) and its
// upload plan, for the inputs named in `args` ("-": standard input). With `inputPerJob` the main
// input is added later, by each job of a batch, and a body without one is not refused.
Result<ProductionBody> prepareNewProduction(ProductionOptions& o, const std::string& command,
                                            std::vector<std::string>& args, Run& run,
                                            const std::string& action, Captures& captures,
                                            bool inputPerJob);

// The commands themselves, on their options and positional arguments.
Status runProcess(ProductionOptions& o, std::vector<std::string> args, Run& run);
Status runCreate(ProductionOptions& o, std::vector<std::string> args, Run& run);
Status runUpdate(const ProductionOptions& o, const std::vector<std::string>& args, Run& run);

void addProcessCommands(cli::Command& root, Run& run);

}  // namespace quillora::cmd
