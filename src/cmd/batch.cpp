// batch and watch: many recordings at once, and a hot folder, on the production engine.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <set>

#include "base/interrupt.hpp"
#include "batch/manifest.hpp"
#include "batch/pool.hpp"
#include "batch/view.hpp"
#include "batch/watch.hpp"
#include "cli/completion.hpp"
#include "cmd/commands.hpp"
#include "cmd/process.hpp"
#include "fs/fs.hpp"
#include "fs/os.hpp"
#include "output/output.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kMaxJobs = 16;
constexpr const char* kManifestName = "quillora-batch.jsonl";

void addJobFlags(cli::Command& cmd, BatchOptions& o) {
  cmd.IntOpt("jobs", 'j', 4, fmt::format("Inputs processed at once (1-{})", kMaxJobs)).Bind(o.jobs);
}

Status checkJobs(const BatchOptions& o) {
  if (*o.jobs < 1 || *o.jobs > kMaxJobs)
    return fail(usageError(errorf("--jobs must be between 1 and {}", kMaxJobs)));
  return {};
}

// What every job gets: the body and files of the options, waiting and downloading as asked.
Result<batch::JobSpec> jobSpec(BatchOptions& o, const std::string& command, Run& run,
                               Captures& captures) {
  auto verify = verifierFor(o.production.download.verify,
                            *o.production.wait.wait && *o.production.download.download);
  if (!verify) return fail(verify.error());
  std::vector<std::string> none;
  auto built = prepareNewProduction(o.production, command, none, run, "start", captures, true);
  if (!built) return fail(built.error());
  batch::JobSpec spec;
  spec.body = std::move(built->body);
  spec.plan = std::move(built->plan);
  const auto& title = o.production.body.simpleFlag<std::string>(builder::SimpleRow("title"));
  if (title.set) spec.title = *title;
  const WaitFlags& w = o.production.wait;
  spec.wait = *w.wait;
  spec.waitOptions.timeout = std::chrono::seconds(*w.timeout);
  spec.waitOptions.interval = std::chrono::seconds(*w.interval);
  spec.download = spec.wait && *o.production.download.download;
  spec.downloadOptions.dir = resolveDownloadDir(o.production.download.dir, run);
  spec.downloadOptions.overwrite = *o.production.download.overwrite;
  spec.downloadOptions.skipExisting = *o.production.download.skipExisting;
  spec.downloadOptions.verify = std::move(*verify);
  // A dry run changes nothing on disk: the checksums file is not made.
  auto saved = SavedResults::Prepare(o.production.download.results, !*o.production.dryRun);
  if (!saved) return fail(saved.error());
  saved->apply(spec.downloadOptions);
  spec.finish = [saved = *saved, body = spec.body, title = spec.title](
                    batch::Record& r, const std::function<void(const std::string&)>& say) {
    auto failWith = [&](const std::string& why) {
      r.status = batch::kFailed;
      r.error += (r.error.empty() ? "" : "; ") + why;
    };
    if (auto st = saved.record(r.files); !st) failWith(st.error().message());
    if (r.production.empty() ||
        (r.status != batch::kDone && r.status != batch::kFailed && r.status != batch::kTimedOut))
      return;
    batch::JobSpec named;
    named.body = body;
    named.title = title;
    std::string shownTitle;
    if (auto b = named.bodyFor(r.input); b.contains("metadata") && b["metadata"].is_object())
      shownTitle = b["metadata"].value("title", "");
    auto ran = saved.runHook(hookValues(r.production, r.status, r.input.path, shownTitle, r.files),
                             [&](std::string_view line) { say(std::string(line)); });
    if (!ran) return failWith(ran.error().message());
    if (!*ran) return;
    r.hook = (*ran)->status;
    // Stopped by our own interrupt: a resumed run goes on with the production and its hook.
    if (r.hook == "interrupted") {
      r.status = batch::kInterrupted;
      return;
    }
    if (!(*ran)->ok) failWith("--exec hook failed: " + r.hook);
  };
  return spec;
}

// One follow-up line for all the productions of running jobs, for a second signal to leave
// behind: which are still processing and which are done with their files not yet fetched.
class StageLine {
 public:
  StageLine() {
    engine::SetStageHook([this](const std::string& uuid, engine::Stage stage) {
      std::lock_guard lock(mu_);
      if (stage == engine::Stage::None)
        live_.erase(uuid);
      else
        live_[uuid] = stage;
      std::string line;
      for (const auto& [u, st] : live_)
        line += fmt::format("{}{} ({})", line.empty() ? "" : ", ", text::Printable(u),
                            st == engine::Stage::Uploading    ? "uploading"
                            : st == engine::Stage::Processing ? "processing"
                                                              : "done");
      interrupt::SetFollowUp(line.empty()
                                 ? ""
                                 : "Productions left on the service: " + line +
                                       "; follow one with: quillora wait UUID, fetch its files "
                                       "with: quillora download UUID");
    });
  }
  ~StageLine() {
    engine::SetStageHook({});
    interrupt::SetFollowUp("");
  }
  StageLine(const StageLine&) = delete;
  StageLine& operator=(const StageLine&) = delete;

 private:
  std::mutex mu_;
  std::map<std::string, engine::Stage> live_;
};

constexpr const char* kStopNotice =
    "Stopping: nothing new starts and running jobs end after their current step; press Ctrl-C "
    "again to stop at once";

Status printSummary(const Run& run, const std::vector<batch::Record>& records) {
  switch (run.mode) {
    case OutputMode::ModeJSON: {
      json all = json::array();
      for (const auto& r : records) all.push_back(batch::ToJSON(r));
      return output::PrintJSON(run.io, all);
    }
    case OutputMode::ModeJSONL:
      for (const auto& r : records)
        if (auto st = output::PrintJSONL(run.io, batch::ToJSON(r)); !st) return st;
      return {};
    case OutputMode::ModeQuiet:
      for (const auto& r : records)
        if (!r.production.empty()) *run.io.out << r.production << "\n";
      return {};
    case OutputMode::ModeText:
      break;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : records) {
    std::string files;
    for (const auto& f : r.files) files += (files.empty() ? "" : ", ") + f.Path;
    rows.push_back({text::Printable(r.input.shown), text::Printable(r.production), r.status,
                    text::Printable(files)});
  }
  output::PrintTable(run.io, {"Input", "Production", "Status", "Files"}, rows);
  return {};
}

// What the user is told when a stop left work undone, and the exit status of the run.
Status finishBatch(const Run& run, const std::vector<batch::Record>& records,
                   std::size_t notStarted, const std::string& manifest) {
  std::ostream& err = *run.io.err;
  int failed = 0, timedOut = 0;
  for (const auto& r : records) {
    if (r.status == batch::kFailed) ++failed;
    if (r.status == batch::kTimedOut) ++timedOut;
    if (r.status == batch::kInterrupted && !r.production.empty())
      err << engine::FollowUpLine(r.production, engine::Stage::Processing) << "\n";
  }
  if (interrupt::StopRequested()) {
    if (notStarted > 0)
      err << fmt::format("{} input{} not started; run the same command with --resume to do them\n",
                         notStarted, notStarted == 1 ? "" : "s");
    err << "Manifest: " << text::Printable(manifest) << "\n";
    return fail(shownInText(Error("interrupted"), 128 + interrupt::StopSignal()));
  }
  const std::size_t n = records.size();
  if (failed > 0)
    return fail(Error(fmt::format("{} of {} input{} failed (manifest: {})", failed, n,
                                  n == 1 ? "" : "s", text::Printable(manifest))));
  if (timedOut > 0)
    return fail(
        withExitCode(Error(fmt::format("{} of {} input{} timed out (manifest: {})", timedOut, n,
                                       n == 1 ? "" : "s", text::Printable(manifest))),
                     3));
  return {};
}

batch::PoolOptions poolOptions(const BatchOptions& o, Run& run) {
  batch::PoolOptions p;
  p.jobs = static_cast<int>(*o.jobs);
  p.clock = &run.clock;
  p.makeClient = [&run](const IO& io) { return run.clientFor(io); };
  p.clientNotices = run.mode == OutputMode::ModeText;
  return p;
}

}  // namespace

Status runBatch(BatchOptions& o, const std::vector<std::string>& args, Run& run) {
  if (auto st = checkJobs(o); !st) return st;
  auto inputs = batch::ExpandInputs(args, *o.recursive, run.io);
  if (!inputs) return fail(inputs.error());
  if (inputs->empty()) {
    *run.io.err << "No audio files to process\n";
    return {};
  }
  Captures captures;
  auto spec = jobSpec(o, "batch", run, captures);
  if (!spec) return fail(spec.error());

  if (*o.production.dryRun) {
    for (const auto& in : *inputs)
      if (auto st = printDryRun(run, spec->bodyFor(in)); !st) return st;
    return {};
  }

  std::string manifestPath = *o.manifest;
  if (manifestPath.empty()) {
    std::string dir = spec->download ? spec->downloadOptions.dir : ".";
    std::error_code ec;
    fs::create_directories(quillora::fs::toPath(dir), ec);
    if (ec) return fail(fmt::format("creating download directory: {}", ec.message()));
    manifestPath = quillora::fs::pathText(quillora::fs::toPath(dir) / kManifestName);
  }
  // --resume: what succeeded is skipped, what was interrupted goes on with its production.
  std::map<std::string, std::string> continued;
  if (*o.resume) {
    auto state = batch::ReadManifest(manifestPath);
    if (!state) return fail(state.error());
    auto skipped = std::erase_if(*inputs, [&](const batch::Input& in) {
      return state->succeeded.contains(batch::ResumeKey(in));
    });
    if (skipped > 0)
      *run.io.err << fmt::format("Skipping {} input{} already done (manifest: {})\n", skipped,
                                 skipped == 1 ? "" : "s", text::Printable(manifestPath));
    for (const auto& in : *inputs)
      if (auto it = state->interrupted.find(batch::ResumeKey(in)); it != state->interrupted.end())
        continued[in.path] = it->second;
    if (!continued.empty())
      *run.io.err << fmt::format(
          "Continuing {} interrupted input{} on {} production{} (manifest: {})\n", continued.size(),
          continued.size() == 1 ? "" : "s", continued.size() == 1 ? "its" : "their",
          continued.size() == 1 ? "" : "s", text::Printable(manifestPath));
    if (inputs->empty()) return {};
  }
  auto manifest = batch::Manifest::Open(manifestPath);
  if (!manifest) return fail(manifest.error());

  StageLine stageLine;
  interrupt::DeferFirstSignal("");
  std::vector<batch::Record> records(inputs->size());
  std::vector<bool> ended(inputs->size(), false);
  std::mutex mu;
  std::size_t notStarted = 0;
  {
    auto view = batch::NewView(run.io, run.clock, static_cast<int>(inputs->size()));
    batch::Pool pool(std::move(*spec), poolOptions(o, run), *view, *manifest);
    for (std::size_t i = 0; i < inputs->size(); ++i) {
      auto it = continued.find((*inputs)[i].path);
      pool.submit((*inputs)[i],
                  [&, i](const batch::Record& r) {
                    std::lock_guard lock(mu);
                    records[i] = r;
                    ended[i] = true;
                  },
                  it == continued.end() ? std::string() : it->second);
    }
    while (!pool.drain(std::chrono::milliseconds(200)))
      if (interrupt::StopRequested() && !pool.stopping()) {
        view->note(kStopNotice);
        pool.stop();
      }
    notStarted = pool.notStarted().size();
  }
  std::vector<batch::Record> finished;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (ended[i]) finished.push_back(std::move(records[i]));
  if (auto st = printSummary(run, finished); !st) return st;
  return finishBatch(run, finished, notStarted, manifestPath);
}

Status runWatch(BatchOptions& o, const std::vector<std::string>& args, Run& run) {
  if (auto st = checkJobs(o); !st) return st;
  for (auto* f : {&o.settle, &o.grace})
    if (**f < 0) return fail(usageError(Error("--settle and --grace take seconds, 0 or more")));
  const std::string& inbox = args[0];
  std::error_code ec;
  if (!fs::is_directory(quillora::fs::toPath(inbox), ec))
    return fail(usageError(Error(text::Printable(inbox) + " is not a folder")));
  if (!o.production.download.dir.set && run.config().DownloadDir.empty())
    return fail(usageError(Error("--download-dir is required: where the results go")));
  // One watch per inbox: a second would process, and charge for, every file again.
  auto lock = quillora::fs::LockFile::TryAcquire(
      quillora::fs::pathText(quillora::fs::toPath(inbox) / ".quillora-watch.lock"),
      std::to_string(::getpid()));
  if (!lock) {
    if (const auto* held = errorAs<quillora::fs::LockHeld>(lock.error()))
      return fail(fmt::format("{} is already watched by process {}", text::Printable(inbox),
                              text::Printable(held->holder)));
    return fail(lock.error());
  }
  o.production.wait.wait.value = true;
  o.production.download.download.value = true;
  Captures captures;
  auto spec = jobSpec(o, "watch", run, captures);
  if (!spec) return fail(spec.error());
  fs::create_directories(quillora::fs::toPath(spec->downloadOptions.dir), ec);
  if (ec) return fail(fmt::format("creating download directory: {}", ec.message()));
  const std::string manifestPath =
      quillora::fs::pathText(quillora::fs::toPath(inbox) / kManifestName);
  auto manifest = batch::Manifest::Open(manifestPath);
  if (!manifest) return fail(manifest.error());

  // A person at a terminal is told what runs and how to end it; scripts get nothing extra.
  if (run.io.errIsTerminal && run.mode == OutputMode::ModeText) {
    auto folder = [](const std::string& p) {
      return text::Printable(p.ends_with('/') ? p : p + "/");
    };
    *run.io.err << "Watching " << folder(inbox) << " for recordings; results go to "
                << folder(spec->downloadOptions.dir) << ". Press Ctrl-C to stop.\n"
                << std::flush;
  }

  StageLine stageLine;
  interrupt::DeferFirstSignal("");
  batch::WatchOptions wo;
  wo.settle = std::chrono::seconds(*o.settle);
  wo.grace = std::chrono::seconds(*o.grace);
  wo.followLinks = *o.followLinks;
  auto view = batch::NewView(run.io, run.clock, 0);
  batch::Pool pool(std::move(*spec), poolOptions(o, run), *view, *manifest);
  return batch::Watch(inbox, pool, *view, manifestPath, wo);
}

void addBatchCommands(cli::Command& root, Run& run) {
  auto& batchCmd =
      root.Add("batch INPUT...", "Process many files at once, each as its own production");
  batchCmd.Long = R"(Process many files at once, each as its own production.

Each input (a file, or the audio files of a folder) goes through create,
upload and start, and with --wait and --download through waiting and
downloading, up to --jobs at a time. Every production option of process
applies to each input. --title may use {stem} (the file name without its
extension) and {name}; without --title each production is titled with its
file's stem.

A manifest (--manifest, default quillora-batch.jsonl in the download folder,
or in the current folder without --download) gets one JSON line per finished
input. With --resume, inputs that a manifest line records as done, with the
same size and modification time, are skipped.

Exit status: 0 when every input succeeded, 1 when any failed, 3 when none
failed but a wait timed out. The first Ctrl-C starts nothing new and lets
running jobs finish their current step; a second one stops at once.)";
  batchCmd.Example = R"(  # A folder of episodes, four at a time, results in ./out
  quillora batch episodes/ --wait --download --download-dir out

  # With a preset and titles from the file names
  quillora batch *.wav --preset "My Podcast" --title "Show: {stem}" --wait

  # Finish a batch that was cut short
  quillora batch episodes/ --wait --download --download-dir out --resume)";
  batchCmd.Args = cli::ArgRule::AtLeast(1);
  auto bo = std::make_shared<BatchOptions>();
  addProductionFlags(batchCmd, bo->production.body, run);
  addWorkflowFlags(batchCmd, bo->production.wait, bo->production.download);
  addDryRunFlag(batchCmd, bo->production.dryRun);
  addJobFlags(batchCmd, *bo);
  batchCmd.BoolOpt("recursive", 'r', "Also take the audio files of subfolders").Bind(bo->recursive);
  batchCmd
      .StringOpt("manifest", 0, "",
                 "Manifest file (default: quillora-batch.jsonl in the download folder)")
      .Bind(bo->manifest);
  batchCmd.BoolOpt("resume", 0, "Skip inputs the manifest records as done").Bind(bo->resume);
  batchCmd.Run = [&run, bo](cli::Invocation& inv) -> Status {
    return runBatch(*bo, inv.args, run);
  };
  batchCmd.ValidArgsFunction = cli::FileCompletion();

  auto& watch = root.Add("watch INBOX", "Process every audio file that arrives in a folder");
  watch.Long = R"(Process every audio file that arrives in a folder.

Every audio file already in INBOX, then every one that arrives (written and
closed, or moved in), is processed, waited for and downloaded into
--download-dir, with the options of batch. A file that its writer keeps open
is taken once its size has not changed for --settle seconds. Hidden files and
names ending in .part, .tmp or .crdownload are left alone, and so are
symbolic links unless --follow-symlinks is given.

After success the original moves to INBOX/done/, after a failure to
INBOX/failed/; the manifest INBOX/quillora-batch.jsonl records each. Runs
until Ctrl-C or SIGTERM, then lets running jobs finish for up to --grace
seconds and exits 0.)";
  watch.Example = R"(  # Finished audio in ./out for every file dropped into ./inbox
  quillora watch inbox --download-dir out --preset "My Podcast")";
  watch.Args = cli::ArgRule::Exactly(1);
  auto wo = std::make_shared<BatchOptions>();
  addProductionFlags(watch, wo->production.body, run);
  addWaitFlags(watch, wo->production.wait, false);
  addDownloadFlags(watch, wo->production.download, false);
  addJobFlags(watch, *wo);
  watch
      .IntOpt("settle", 0, 5, "Seconds a file's size must stand still before an open file is taken")
      .Bind(wo->settle);
  watch.IntOpt("grace", 0, 60, "Seconds running jobs get to finish after Ctrl-C or SIGTERM")
      .Bind(wo->grace);
  watch.BoolOpt("follow-symlinks", 0, "Take symbolic links in INBOX for the files they point at")
      .Bind(wo->followLinks);
  watch.Run = [&run, wo](cli::Invocation& inv) -> Status { return runWatch(*wo, inv.args, run); };
  watch.ValidArgsFunction = cli::FileCompletion();
}

}  // namespace quillora::cmd
