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
#include "cmd/batch_run.hpp"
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
// The same name in two places: runBatch puts it in the download folder, or the current one, and
// runWatch in the inbox. The help texts spell it out as well.
constexpr const char* kManifestName = "quillora-batch.jsonl";
}  // namespace

void addJobFlags(cli::Command& cmd, flags::Flag<long long>& jobs) {
  cmd.IntOpt("jobs", 'j', 4, fmt::format("Inputs processed at once (1-{})", kMaxJobs)).Bind(jobs);
}

// The flag accepts any integer, so both commands call this first, before files are looked at. It
// also keeps the count small enough for the cast to int in poolOptions.
Status checkJobs(long long jobs) {
  if (jobs < 1 || jobs > kMaxJobs)
    return fail(usageError(errorf("--jobs must be between 1 and {}", kMaxJobs)));
  return {};
}

// Turns the options of batch or watch into the one description all jobs share. What depends on a
// single input, such as its title, is left to bodyFor. The Captures object belongs to the caller.
Result<batch::JobSpec> jobSpec(ProductionOptions& o, const std::string& command, Run& run,
                               Captures& captures) {
  // Downloads are checked just when a run both waits and downloads, so the verifier is told
  // whether that is so. A bad setting fails here, before a production exists.
  auto verify = verifierFor(o.download.verify, *o.wait.wait && *o.download.download);
  if (!verify) return fail(verify.error());
  // No input is named at this point: the body is built once without one, and each job adds its own
  // file later.
  std::vector<std::string> none;
  auto built = prepareNewProduction(o, command, none, run, "start", captures, true);
  if (!built) return fail(built.error());
  batch::JobSpec spec;
  spec.body = std::move(built->body);
  spec.plan = std::move(built->plan);
  const auto& title = o.body.simpleFlag<std::string>(builder::SimpleRow("title"));
  // Left unset when --title was not given, which keeps "no title" apart from an empty one; bodyFor
  // receives that difference.
  if (title.set) spec.title = *title;
  const WaitFlags& w = o.wait;
  spec.wait = *w.wait;
  spec.waitOptions.timeout = std::chrono::seconds(*w.timeout);
  spec.waitOptions.interval = std::chrono::seconds(*w.interval);
  // Files exist after the wait, so --download without --wait does not download.
  spec.download = spec.wait && *o.download.download;
  spec.downloadOptions.dir = resolveDownloadDir(o.download.dir, run);
  spec.downloadOptions.overwrite = *o.download.overwrite;
  spec.downloadOptions.skipExisting = *o.download.skipExisting;
  spec.downloadOptions.verify = std::move(*verify);
  // A dry run changes nothing on disk: the checksums file is not made.
  auto saved = SavedResults::Prepare(o.download.results, !*o.dryRun);
  if (!saved) return fail(saved.error());
  saved->apply(spec.downloadOptions);
  // Runs at the end of each job, long after this function has returned, so it captures copies of
  // the saved results, body and title and no references.
  spec.finish = [saved = *saved, body = spec.body, title = spec.title](
                    batch::Record& r, const std::function<void(const std::string&)>& say) {
    // Adds to an earlier error instead of replacing it: "upload failed" followed by a hook error
    // reads "upload failed; --exec hook failed: ...".
    auto failWith = [&](const std::string& why) {
      r.status = batch::kFailed;
      r.error += (r.error.empty() ? "" : "; ") + why;
    };
    // If recording the files fails, the record becomes failed but the hook still runs, and it is
    // then given the failed status.
    if (auto st = saved.record(r.files); !st) failWith(st.error().message());
    // The hook runs for productions that came to an end: done, failed or timed out. Without a
    // production there is nothing to tell it about, and an interrupted one gets its hook when it
    // is resumed.
    if (r.production.empty() ||
        (r.status != batch::kDone && r.status != batch::kFailed && r.status != batch::kTimedOut))
      return;
    // A spec with just the body and title is enough for bodyFor to work out this input's title
    // again, with {stem} and {name} filled in, so the hook sees the title the production was
    // given.
    batch::JobSpec named;
    named.body = body;
    named.title = title;
    std::string shownTitle;
    if (auto b = named.bodyFor(r.input); b.contains("metadata") && b["metadata"].is_object())
      shownTitle = b["metadata"].value("title", "");
    auto ran = saved.runHook(hookValues(r.production, r.status, r.input.path, shownTitle, r.files),
                             [&](std::string_view line) { say(std::string(line)); });
    if (!ran) return failWith(ran.error().message());
    // An empty result means no hook ran; r.hook then stays as it was.
    if (!*ran) return;
    // Kept for a successful hook too, so the record shows that it ran and how it ended.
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

// Keeps the interrupt message up to date with the productions that are under way, so that a Ctrl-C
// can tell the user which ones remain on the service and how to get at them.
StageLine::StageLine() {
  engine::SetStageHook([this](const std::string& uuid, engine::Stage stage) {
    // Jobs run in parallel and report their stages through this one hook. The lock is held until
    // SetFollowUp has returned; released earlier, an older line could overwrite a newer one.
    std::lock_guard lock(mu_);
    if (stage == engine::Stage::None)
      live_.erase(uuid);
    else
      live_[uuid] = stage;
    // The line is built anew from `live_` at each change, for example "A (uploading), B
    // (processing)". When the last production leaves, it is empty, and so is the follow-up text.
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

StageLine::~StageLine() {
  // The hook goes first because it points at this object. In the other order, a late stage report
  // could set the text again after it was cleared.
  engine::SetStageHook({});
  interrupt::SetFollowUp("");
}

namespace {
constexpr const char* kStopNotice =
    "Stopping: nothing new starts and running jobs end after their current step; press Ctrl-C "
    "again to stop at once";
}  // namespace

// Prints the finished inputs in the form the output mode asks for. The modes that print item by
// item stop at the first failed write.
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
    // One production id per line, ready for a script. Inputs that failed before a production was
    // made have none and are left out, so there may be fewer lines than inputs.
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
    // File names and ids may hold control characters, so they go through Printable before they
    // reach the terminal.
    rows.push_back({text::Printable(r.input.shown), text::Printable(r.production), r.status,
                    text::Printable(files)});
  }
  output::PrintTable(run.io, {"Input", "Production", "Status", "Files"}, rows);
  return {};
}

// Turns the records into the exit status. An interrupt outranks failures, and failures outrank
// timeouts, so the order of the tests below matters.
Status finishBatch(const Run& run, const std::vector<batch::Record>& records,
                   std::size_t notStarted, const std::string& manifest) {
  std::ostream& err = *run.io.err;
  int failed = 0, timedOut = 0;
  for (const auto& r : records) {
    if (r.status == batch::kFailed) ++failed;
    if (r.status == batch::kTimedOut) ++timedOut;
    // The production still exists on the service, so the user is told how to go on with it. An
    // input interrupted before it had a production gets no line.
    if (r.status == batch::kInterrupted && !r.production.empty())
      err << engine::FollowUpLine(r.production, engine::Stage::Processing) << "\n";
  }
  if (interrupt::StopRequested()) {
    if (notStarted > 0)
      err << fmt::format("{} input{} not started; run the same command again to do them\n",
                         notStarted, notStarted == 1 ? "" : "s");
    err << "Manifest: " << text::Printable(manifest) << "\n";
    // The usual shell convention of 128 plus the signal number: Ctrl-C is SIGINT, 2, and gives
    // 130.
    return fail(shownInText(Error("interrupted"), 128 + interrupt::StopSignal()));
  }
  const std::size_t n = records.size();
  // With 2 failed and 1 timed out of 10, this reports "2 of 10 inputs failed" and the timeout does
  // not show in the status. Exit code 3 below therefore means that nothing failed.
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

// The options refer to `run` through the clock pointer and the client factory, so the run has to
// outlive the pool made from them.
batch::PoolOptions poolOptions(long long jobs, Run& run) {
  batch::PoolOptions p;
  p.jobs = static_cast<int>(jobs);
  p.clock = &run.clock;
  p.makeClient = [&run](const IO& io) { return run.clientFor(io); };
  // Notices from the clients are for a person reading text; in the other modes they are turned
  // off.
  p.clientNotices = run.mode == OutputMode::ModeText;
  return p;
}

// Runs all inputs through a pool and returns the records of those that ended, in the order of
// `items`. `ended`, if given, sees each record first and may change it.
PoolRun runInputs(batch::JobSpec spec, long long jobs, Run& run, batch::Manifest& manifest,
                  const std::vector<PoolItem>& items,
                  const std::function<void(std::size_t, batch::Record&)>& ended) {
  // The first signal now asks for a stop that the drain loop below picks up. The text is empty
  // because that loop shows kStopNotice through the view.
  interrupt::DeferFirstSignal("");
  // One slot per input, filled by index, so the summary follows the order of the inputs and not
  // the order in which jobs happen to finish.
  std::vector<batch::Record> records(items.size());
  // vector<bool> packs several flags into one byte, so even writes to different elements from
  // different threads would clash; they are made under `mu`.
  std::vector<bool> over(items.size(), false);
  std::mutex mu;
  PoolRun out;
  {
    // The pool is declared after the view it draws on and so is destroyed before it. The block
    // ends both before the records are read, when no job can write to them any more.
    auto view = batch::NewView(run.io, run.clock, static_cast<int>(items.size()));
    batch::Pool pool(std::move(spec), poolOptions(jobs, run), *view, manifest);
    // `i` is captured by value, because the callback runs after the loop has moved on; the other
    // names it refers to outlive the pool.
    for (std::size_t i = 0; i < items.size(); ++i)
      pool.submit(
          items[i].input,
          [&, i](const batch::Record& r) {
            // Copied because the pool hands out a const record. `ended` is called outside the
            // lock, so it may run for several inputs at once and has to guard any data of its own.
            batch::Record mine = r;
            if (ended) ended(i, mine);
            std::lock_guard lock(mu);
            records[i] = std::move(mine);
            over[i] = true;
          },
          items[i].production);
    // Waits in steps of 200 ms so that a stop request is noticed while jobs run. The test of
    // stopping() makes the notice appear once, and the loop then goes on until the running jobs
    // have ended.
    while (!pool.drain(std::chrono::milliseconds(200)))
      if (interrupt::StopRequested() && !pool.stopping()) {
        view->note(kStopNotice);
        pool.stop();
      }
    out.notStarted = pool.notStarted().size();
  }
  // Inputs that were not started never set their flag. Without this test their empty records would
  // appear in the summary as finished.
  for (std::size_t i = 0; i < records.size(); ++i)
    if (over[i]) out.finished.push_back(std::move(records[i]));
  return out;
}

// The order matters: options, inputs, dry run, manifest, then the work. Whatever can be refused is
// refused before a production is made.
Status runBatch(BatchOptions& o, const std::vector<std::string>& args, Run& run) {
  if (auto st = checkJobs(*o.jobs); !st) return st;
  if (*o.again && *o.resume)
    return fail(usageError(Error("--again and --resume exclude each other")));
  auto inputs = batch::ExpandInputs(args, *o.recursive, run.io);
  if (!inputs) return fail(inputs.error());
  // Nothing to do is a success, so a scheduled run over an empty folder does not raise an alarm.
  if (inputs->empty()) {
    *run.io.err << "No audio files to process\n";
    return {};
  }
  Captures captures;
  auto spec = jobSpec(o.production, "batch", run, captures);
  if (!spec) return fail(spec.error());

  // Returns before the download folder and the manifest are touched, and prints the body each
  // input would be sent with.
  if (*o.production.dryRun) {
    for (const auto& in : *inputs)
      if (auto st = printDryRun(run, spec->bodyFor(in)); !st) return st;
    return {};
  }

  std::string manifestPath = *o.manifest;
  // Without --manifest the file goes beside the results: --download-dir out gives
  // out/quillora-batch.jsonl, and without a download it is the current folder. The folder is made
  // here because the manifest is opened before the first download.
  if (manifestPath.empty()) {
    std::string dir = spec->download ? spec->downloadOptions.dir : ".";
    std::error_code ec;
    fs::create_directories(quillora::fs::toPath(dir), ec);
    if (ec) return fail(fmt::format("creating download directory: {}", ec.message()));
    manifestPath = quillora::fs::pathText(quillora::fs::toPath(dir) / kManifestName);
  }
  // An existing manifest is taken up unless --again says otherwise: what succeeded is skipped,
  // what was interrupted goes on with its production. A rerun must not pay for everything twice.
  std::map<std::string, std::string> continued;
  if (!*o.again) {
    auto state = batch::ReadManifest(manifestPath);
    if (!state) return fail(state.error());
    // The key comes from the input and not just its path, so a file that was changed since it
    // succeeded is processed again.
    auto skipped = std::erase_if(*inputs, [&](const batch::Input& in) {
      return state->succeeded.contains(batch::ResumeKey(in));
    });
    if (skipped > 0)
      *run.io.err << fmt::format("Skipping {} input{} already done (manifest: {})\n", skipped,
                                 skipped == 1 ? "" : "s", text::Printable(manifestPath));
    // Remembers the production of each interrupted input by its path. The inputs done before are
    // already gone from the list.
    for (const auto& in : *inputs)
      if (auto it = state->interrupted.find(batch::ResumeKey(in)); it != state->interrupted.end())
        continued[in.path] = it->second;
    if (!continued.empty())
      *run.io.err << fmt::format(
          "Continuing {} interrupted input{} on {} production{} (manifest: {})\n", continued.size(),
          continued.size() == 1 ? "" : "s", continued.size() == 1 ? "its" : "their",
          continued.size() == 1 ? "" : "s", text::Printable(manifestPath));
    // All done earlier: a success without a summary, and the manifest is not opened for writing.
    if (inputs->empty()) return {};
  }
  auto manifest = batch::Manifest::Open(manifestPath);
  if (!manifest) return fail(manifest.error());

  // Declared before the work starts and alive until this function returns, so the interrupt
  // message covers the whole run.
  StageLine stageLine;
  std::vector<PoolItem> items;
  for (auto& in : *inputs) {
    // Looked up before the input is moved into the item, as the move may empty in.path. An empty
    // production means a fresh start.
    auto it = continued.find(in.path);
    items.push_back({std::move(in), it == continued.end() ? std::string() : it->second});
  }
  auto done = runInputs(std::move(*spec), *o.jobs, run, *manifest, items);
  // The summary comes before the verdict, so what succeeded is printed even when finishBatch
  // returns a failure.
  if (auto st = printSummary(run, done.finished); !st) return st;
  return finishBatch(run, done.finished, done.notStarted, manifestPath);
}

Status runWatch(BatchOptions& o, const std::vector<std::string>& args, Run& run) {
  if (auto st = checkJobs(*o.jobs); !st) return st;
  for (auto* f : {&o.settle, &o.grace})
    if (**f < 0) return fail(usageError(Error("--settle and --grace take seconds, 0 or more")));
  const std::string& inbox = args[0];
  std::error_code ec;
  // The error_code form does not throw: a missing or unreadable path gives false and ends in the
  // same message.
  if (!fs::is_directory(quillora::fs::toPath(inbox), ec))
    return fail(usageError(Error(text::Printable(inbox) + " is not a folder")));
  // Either the flag or the configuration must name the folder. batch can fall back on a default,
  // but a watch runs unattended, and its results should not land wherever it was started.
  if (!o.production.download.dir.set && run.config().DownloadDir.empty())
    return fail(usageError(Error("--download-dir is required: where the results go")));
  // One watch per inbox: a second would process, and charge for, every file again.
  auto lock = quillora::fs::LockFile::TryAcquire(
      quillora::fs::pathText(quillora::fs::toPath(inbox) / ".quillora-watch.lock"),
      std::to_string(::getpid()));
  // The lock is a local variable and is held until runWatch returns, which covers the whole watch.
  // When another process has it, its process id is read from the lock's holder text.
  if (!lock) {
    if (const auto* held = errorAs<quillora::fs::LockHeld>(lock.error()))
      return fail(fmt::format("{} is already watched by process {}", text::Printable(inbox),
                              text::Printable(held->holder)));
    return fail(lock.error());
  }
  // Set before jobSpec is called, since that derives the wait, the download and the verifier from
  // these two. Set later, they would have no effect.
  o.production.wait.wait.value = true;
  o.production.download.download.value = true;
  Captures captures;
  auto spec = jobSpec(o.production, "watch", run, captures);
  if (!spec) return fail(spec.error());
  fs::create_directories(quillora::fs::toPath(spec->downloadOptions.dir), ec);
  if (ec) return fail(fmt::format("creating download directory: {}", ec.message()));
  // Here the manifest lies in the inbox and not with the results, so it stays with the recordings
  // it describes. It is no audio file, so the watch does not take it for one.
  const std::string manifestPath =
      quillora::fs::pathText(quillora::fs::toPath(inbox) / kManifestName);
  auto manifest = batch::Manifest::Open(manifestPath);
  if (!manifest) return fail(manifest.error());

  // A person at a terminal is told what runs and how to end it; scripts get nothing extra.
  if (run.io.errIsTerminal && run.mode == OutputMode::ModeText) {
    // Adds the closing slash when it is missing, so both "out" and "out/" show as "out/".
    auto folder = [](const std::string& p) {
      return text::Printable(p.ends_with('/') ? p : p + "/");
    };
    *run.io.err << "Watching " << folder(inbox) << " for recordings; results go to "
                << folder(spec->downloadOptions.dir) << ". Press Ctrl-C to stop.\n"
                << std::flush;
  }

  StageLine stageLine;
  // As in runInputs, the first signal becomes a request to stop, so running jobs can use the time
  // given by --grace.
  interrupt::DeferFirstSignal("");
  batch::WatchOptions wo;
  wo.settle = std::chrono::seconds(*o.settle);
  wo.grace = std::chrono::seconds(*o.grace);
  wo.followLinks = *o.followLinks;
  // The count is 0 because it is not known how many files will arrive. The view is declared before
  // the pool, which refers to it and must go first.
  auto view = batch::NewView(run.io, run.clock, 0);
  batch::Pool pool(std::move(*spec), poolOptions(*o.jobs, run), *view, *manifest);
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
input. When the manifest exists, inputs that a line of it records as done,
with the same size and modification time, are skipped and interrupted ones
continue their productions; --again processes every input anew.

Exit status: 0 when every input succeeded, 1 when any failed, 3 when none
failed but a wait timed out. The first Ctrl-C starts nothing new and lets
running jobs finish their current step; a second one stops at once.)";
  batchCmd.Example = R"(  # A folder of episodes, four at a time, results in ./out
  quillora batch episodes/ --wait --download --download-dir out

  # With a preset and titles from the file names
  quillora batch *.wav --preset "My Podcast" --title "Show: {stem}" --wait

  # Finish a batch that was cut short: the same command again
  quillora batch episodes/ --wait --download --download-dir out

  # Everything once more, whatever the manifest says
  quillora batch episodes/ --wait --download --download-dir out --again)";
  batchCmd.Args = cli::ArgRule::AtLeast(1);
  // Shared with the Run closure, which keeps the options alive for as long as the flags are bound
  // to them. watch has an object of its own below, so the two commands do not share values.
  auto bo = std::make_shared<BatchOptions>();
  addProductionFlags(batchCmd, bo->production.body, run);
  addWorkflowFlags(batchCmd, bo->production.wait, bo->production.download);
  addDryRunFlag(batchCmd, bo->production.dryRun);
  addJobFlags(batchCmd, bo->jobs);
  batchCmd.BoolOpt("recursive", 'r', "Also take the audio files of subfolders").Bind(bo->recursive);
  batchCmd
      .StringOpt("manifest", 0, "",
                 "Manifest file (default: quillora-batch.jsonl in the download folder)")
      .Bind(bo->manifest);
  // runBatch reads this flag just to refuse it together with --again; taking up an existing
  // manifest is what happens without either.
  batchCmd
      .BoolOpt("resume", 0, "Skip inputs the manifest records as done (the default when it exists)")
      .Bind(bo->resume);
  batchCmd.BoolOpt("again", 0, "Process every input anew, whatever the manifest records")
      .Bind(bo->again);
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
  // The user does not choose here whether to wait or download, as runWatch turns both on; these
  // flags add the settings that go with them.
  addWaitFlags(watch, wo->production.wait, false);
  addDownloadFlags(watch, wo->production.download, false);
  addJobFlags(watch, wo->jobs);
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
