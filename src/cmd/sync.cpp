// sync: a folder of recordings kept processed. What a recording is, is its content: renamed,
// touched or copied files are not paid for twice, and results lost here are fetched again.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>

#include "batch/inputs.hpp"
#include "batch/manifest.hpp"
#include "cli/completion.hpp"
#include "cmd/batch_run.hpp"
#include "cmd/commands.hpp"
#include "fs/fs.hpp"
#include "fs/os.hpp"
#include "output/output.hpp"
#include "progress/progress.hpp"
#include "sync/digest.hpp"
#include "sync/plan.hpp"
#include "sync/state.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The folder's own files.
struct Paths {
  std::string dir;    // SRC/.quillora
  std::string state;  // what was made of each content
  std::string hashes;
  std::string manifest;  // every run's records, as batch keeps them
  std::string lock;
};

Paths pathsOf(const fs::path& src) {
  const fs::path d = src / ".quillora";
  auto in = [&](const char* name) { return quillora::fs::pathText(d / name); };
  return {quillora::fs::pathText(d), in("sync.jsonl"), in("hashes.jsonl"), in("manifest.jsonl"),
          in("sync.lock")};
}

bool inside(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// Relative paths are stored with "/" everywhere, so that the state reads the same on every
// system the folder goes to.
std::string relative(const std::string& path, const fs::path& base) {
  std::string rel = quillora::fs::pathText(quillora::fs::toPath(path).lexically_relative(base));
  if (kWindows) std::ranges::replace(rel, '\\', '/');
  return rel;
}

// The service's name of a result that an older state line does not give: the name it was
// saved under, which is the service's unless a template or a clash renamed it.
std::string legacySource(const std::string& name) { return name.substr(name.rfind('/') + 1); }

// The digest of a file, from the cache while it is unchanged; read (and cached) otherwise.
Result<std::string> digestOf(const std::string& path, sync::HashCache& cache, sync::Log* log,
                             sync::FileKey* keyOut = nullptr) {
  auto key = sync::KeyOf(path);
  if (!key)
    return fail(fmt::format("reading {}: {}", text::Printable(path), std::strerror(key.error())));
  if (keyOut) *keyOut = *key;
  if (auto known = cache.find(*key)) return *known;
  auto hash = sync::HashFile(path);
  if (!hash) return hash;
  // Changed while it was read: its digest is not the file's, and must not be kept.
  if (auto after = sync::KeyOf(path); after && *after == *key)
    if (auto st = cache.put(*key, *hash, log); !st) return fail(st.error());
  return hash;
}

std::optional<double> durationOf(const sync::File& f) {
  std::ifstream in(quillora::fs::toPath(f.absolute), std::ios::binary);
  std::string head(64 << 10, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return sync::WavSeconds(head, f.size);
}

std::string bytesText(std::uint64_t n) {
  auto [num, unit] = progress::FormatBytes(static_cast<double>(n));
  return text::TrimSpace(num) + " " + text::TrimSpace(unit);
}

Status printPlan(const Run& run, const std::vector<sync::Decision>& plan) {
  if (run.mode == OutputMode::ModeJSON) return output::PrintJSON(run.io, sync::ToJSON(plan));
  if (run.mode == OutputMode::ModeJSONL) return output::PrintJSONL(run.io, sync::ToJSON(plan));
  const sync::Totals t = sync::Sum(plan);
  if (run.mode == OutputMode::ModeQuiet) {
    for (const auto& d : plan)
      if (d.action != sync::Action::Nothing && d.action != sync::Action::Skip)
        *run.io.out << text::Printable(d.file.path) << "\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& d : plan)
    rows.push_back({text::Printable(d.file.path), std::string(sync::Name(d.action)), d.reason});
  output::PrintTable(run.io, {"File", "Action", "Reason"}, rows);
  // Only WAV headers tell the duration; the others are counted, not guessed.
  std::string duration;
  if (t.unknownDuration < t.process) {
    duration = ", " + text::FormatDuration(t.seconds) + " of audio";
    if (t.unknownDuration > 0)
      duration += fmt::format(" (and {} file{} of unknown duration)", t.unknownDuration,
                              t.unknownDuration == 1 ? "" : "s");
  } else if (t.process > 0) {
    duration = ", audio duration unknown";
  }
  *run.io.out << fmt::format(
      "\nTo upload: {} file{}, {}{}\nProductions to create: {}\nTo wait for: {}\n"
      "To download again: {}\nSkipped: {}\nUp to date: {}\n",
      t.process, t.process == 1 ? "" : "s", bytesText(t.bytes), duration, t.process, t.wait,
      t.download, t.skip, t.nothing);
  return {};
}

class Recorder {
 public:
  Recorder(sync::Log& state, sync::Log& hashes, sync::HashCache& cache, const sync::State& known,
           std::string settings, fs::path out, std::map<std::string, std::set<std::string>> seen)
      : state_(state),
        hashes_(hashes),
        cache_(cache),
        known_(known),
        settings_(std::move(settings)),
        out_(std::move(out)),
        seen_(std::move(seen)) {}

  // The digest of a saved file, cached under the file's key.
  Result<std::string> savedDigest(const engine::SavedFile& f, sync::FileKey* key) {
    if (f.Sha256.empty()) return digestOf(f.Path, cache_, &hashes_, key);
    auto k = sync::KeyOf(f.Path);
    if (!k)
      return fail(fmt::format("reading {}: {}", text::Printable(f.Path), std::strerror(k.error())));
    *key = *k;
    if (auto st = cache_.put(*k, f.Sha256, &hashes_); !st) return fail(st.error());
    return f.Sha256;
  }

  // The state line of a job that made or continued a production.
  void produced(const sync::Decision& d, batch::Record& r) {
    if (r.production.empty()) return;  // nothing exists on the service: new next time
    sync::Entry e;
    e.hash = d.file.hash;
    e.size = d.file.size;
    // Every content of the plan is in seen_ already: reading it from the jobs' threads is safe.
    if (auto it = seen_.find(d.file.hash); it != seen_.end()) e.paths = it->second;
    e.settings = settings_;
    e.production = r.production;
    if (r.status == batch::kDone) {
      e.status = sync::kDone;
      for (auto& f : r.files) {
        // The download hashed what it wrote; only a file saved without a digest is read back.
        sync::FileKey key;
        auto hash = savedDigest(f, &key);
        if (!hash) return note(r, hash.error().message());
        e.outputs.push_back({relative(f.Path, out_), key.size, *hash, f.Format, f.Name});
      }
    } else if (r.status == batch::kFailed && r.serviceStatus == "Error") {
      e.status = sync::kFailed;
    } else if (r.gone) {
      e.status = sync::kGone;
    } else {
      e.status = sync::kProcessing;  // it goes on, or is done with its files not all here
    }
    if (auto st = state_.append(sync::ToJSON(e)); !st) note(r, st.error().message());
  }

  // Results fetched again are saved under their own names by the download; the cache learns
  // their new keys. A production the service no longer has is recorded as gone.
  void refetched(const sync::Decision& d, batch::Record& r) {
    for (const auto& f : r.files) {
      sync::FileKey key;
      (void)savedDigest(f, &key);
    }
    const sync::Entry* known = known_.find(d.file.hash, settings_);
    if (!r.gone || known == nullptr) return;
    sync::Entry e = *known;
    if (auto it = seen_.find(d.file.hash); it != seen_.end()) e.paths = it->second;
    e.status = sync::kGone;
    if (auto st = state_.append(sync::ToJSON(e)); !st) note(r, st.error().message());
  }

 private:
  static void note(batch::Record& r, const std::string& why) {
    r.status = batch::kFailed;
    r.error += (r.error.empty() ? "" : "; ") + why;
  }

  sync::Log& state_;
  sync::Log& hashes_;
  sync::HashCache& cache_;
  const sync::State& known_;
  std::string settings_;
  fs::path out_;
  const std::map<std::string, std::set<std::string>> seen_;
};

}  // namespace

Status runSync(SyncOptions& o, const std::string& srcArg, Run& run) {
  if (auto st = checkJobs(*o.jobs); !st) return st;
  if (o.maxNew.set && *o.maxNew < 0)
    return fail(usageError(Error("--max-new takes a number of productions, 0 or more")));
  std::error_code ec;
  auto srcPath = quillora::fs::toPath(srcArg);
  if (!fs::is_directory(srcPath, ec))
    return fail(usageError(Error(text::Printable(srcArg) + " is not a folder")));
  if (!o.production.download.dir.set && run.config().DownloadDir.empty())
    return fail(usageError(Error("--download-dir is required: where the results go")));
  const fs::path src = fs::absolute(srcPath).lexically_normal();
  const Paths paths = pathsOf(src);
  const bool dry = *o.production.dryRun;

  o.production.wait.wait.value = true;
  o.production.download.download.value = true;
  Captures captures;
  auto spec = jobSpec(o.production, "sync", run, captures);
  if (!spec) return fail(spec.error());
  spec->sendAgain = false;  // a failed production is sent again only with --retry-failed
  const fs::path out =
      fs::absolute(quillora::fs::toPath(spec->downloadOptions.dir)).lexically_normal();
  // How the recordings are processed: the body without its inputs, with the title's pattern.
  json settingsBody = spec->body;
  settingsBody["metadata"]["title"] = spec->title.empty() ? "{stem}" : spec->title;
  const std::string settings = sync::SettingsFingerprint(settingsBody);

  // One sync of a folder at a time: two would make the same productions.
  std::optional<quillora::fs::LockFile> lock;
  if (!dry) {
    fs::create_directory(quillora::fs::toPath(paths.dir), ec);
    if (ec) return fail(fmt::format("creating {}: {}", text::Printable(paths.dir), ec.message()));
    fs::permissions(quillora::fs::toPath(paths.dir), fs::perms::owner_all, ec);
    auto held = quillora::fs::LockFile::TryAcquire(paths.lock, std::to_string(::getpid()));
    if (!held) {
      if (const auto* h = errorAs<quillora::fs::LockHeld>(held.error()))
        return fail(fmt::format("{} is already being synced by process {}", text::Printable(srcArg),
                                text::Printable(h->holder)));
      return fail(held.error());
    }
    lock.emplace(std::move(*held));
  }
  auto known = sync::ReadState(paths.state);
  if (!known) return fail(known.error());
  sync::HashCache cache;
  cache.load(paths.hashes);
  std::optional<sync::Log> hashLog, stateLog;
  if (!dry) {
    auto h = sync::Log::Open(paths.hashes);
    if (!h) return fail(h.error());
    hashLog.emplace(std::move(*h));
    auto s = sync::Log::Open(paths.state);
    if (!s) return fail(s.error());
    stateLog.emplace(std::move(*s));
  }
  sync::Log* cacheLog = hashLog ? &*hashLog : nullptr;
  // Where the results go, so that verify-files finds them from the state alone; relative, so
  // that it holds wherever the two folders are moved together.
  if (stateLog) {
    std::string dir = relative(quillora::fs::pathText(out), src);
    if (dir.empty()) {  // on another drive
      dir = quillora::fs::pathText(out);
      if (kWindows) std::ranges::replace(dir, '\\', '/');
    }
    if (dir != known->downloadDir)
      if (auto st = stateLog->append(sync::DownloadDirJSON(dir)); !st) return st;
  }

  // The recordings, by content. The results' folder may lie inside: its files are no inputs.
  auto inputs = batch::ExpandInputs({quillora::fs::pathText(src)}, true, run.io);
  if (!inputs) return fail(inputs.error());
  std::vector<sync::File> files;
  for (const auto& in : *inputs) {
    if (inside(quillora::fs::toPath(in.path), out)) continue;
    sync::File f;
    f.path = relative(in.path, src);
    f.absolute = in.path;
    f.size = in.size;
    f.error = in.error;
    if (f.error.empty()) {
      auto hash = digestOf(in.path, cache, cacheLog);
      if (hash)
        f.hash = *hash;
      else
        f.error = hash.error().message();
    }
    files.push_back(std::move(f));
  }

  sync::PlanOptions po{
      .settings = settings, .retryFailed = *o.retryFailed, .reprocessChanged = *o.reprocessChanged};
  if (o.maxNew.set) po.maxNew = *o.maxNew;
  auto plan = sync::MakePlan(files, *known, po, [&](const sync::Output& res) {
    const std::string p = quillora::fs::pathText(out / quillora::fs::toPath(res.name));
    auto key = sync::KeyOf(p);
    if (!key) return sync::OutputState::Missing;
    if (key->size != res.size) return sync::OutputState::Different;
    auto hash = digestOf(p, cache, cacheLog);
    return hash && *hash == res.sha256 ? sync::OutputState::Same : sync::OutputState::Different;
  });
  if (dry) {
    for (auto& d : plan)
      if (d.action == sync::Action::Process) d.file.seconds = durationOf(d.file);
    return printPlan(run, plan);
  }

  // Where each content was seen: the known paths and this run's. A content seen under a new
  // name gets a line that says so, so that the state keeps up with renames.
  std::map<std::string, std::set<std::string>> seen;
  for (const auto& [hash, bySettings] : known->byHash)
    for (const auto& [s, e] : bySettings) seen[hash].insert(e.paths.begin(), e.paths.end());
  for (const auto& f : files)
    if (!f.hash.empty()) seen[f.hash].insert(f.path);
  for (const auto& d : plan) {
    const sync::Entry* e = known->find(d.file.hash, settings);
    if (d.action == sync::Action::Nothing && e && !e->paths.contains(d.file.path)) {
      sync::Entry moved = *e;
      moved.paths = seen[d.file.hash];
      if (auto st = stateLog->append(sync::ToJSON(moved)); !st) return st;
    }
  }

  std::ostream& err = *run.io.err;
  // Results fetched again go first: they cost nothing on the service.
  std::vector<const sync::Decision*> jobs;
  for (const auto& d : plan)
    if (d.action == sync::Action::Download) jobs.push_back(&d);
  for (const auto& d : plan) {
    if (d.action == sync::Action::Skip)
      err << fmt::format("Skipping {}: {}\n", text::Printable(d.file.path), d.reason);
    if (d.action == sync::Action::Process || d.action == sync::Action::Wait) jobs.push_back(&d);
  }
  const sync::Totals t = sync::Sum(plan);
  err << fmt::format("{} up to date, {} to process, {} to wait for, {} to download again\n",
                     t.nothing, t.process, t.wait, t.download);
  // A file that cannot be read is never silently left out: the run fails once all else is done.
  const auto unread = std::ranges::count_if(files, [](const auto& f) { return !f.error.empty(); });
  auto readAll = [&]() -> Status {
    if (unread == 0) return {};
    return fail(Error(fmt::format("{} file{} could not be read", unread, unread == 1 ? "" : "s")));
  };
  // The state and the cache are written anew once most of their lines no longer count; after
  // the run, with nothing appending to them any more.
  auto compact = [&] {
    // Entries are never dropped, so a file that was not worth it before this run's lines is
    // not worth reading again.
    const bool state = sync::WorthCompacting(known->lines + stateLog->appended(), known->live());
    hashLog.reset();
    stateLog.reset();
    for (auto st :
         {state ? sync::CompactState(paths.state) : Status{}, cache.compact(paths.hashes)})
      if (!st) err << "Warning: " << st.error().message() << "\n";
  };
  if (jobs.empty()) {
    compact();
    if (run.mode == OutputMode::ModeJSON)
      if (auto st = output::PrintJSON(run.io, json::array()); !st) return st;
    return readAll();
  }

  // The files to fetch again, by production: each to the name it was saved under.
  auto refetch = std::make_shared<std::map<std::string, std::vector<engine::Refetch>>>();
  for (const auto* d : jobs) {
    const sync::Entry* e = known->find(d->file.hash, settings);
    if (d->action != sync::Action::Download || e == nullptr) continue;
    auto& files = (*refetch)[d->production];
    for (const auto& o : e->outputs)
      if (std::ranges::find(d->stale, o.name) != d->stale.end())
        files.push_back(
            {o.format, o.source.empty() ? legacySource(o.name) : o.source, o.name, o.sha256});
  }
  spec->downloadOptions.refetch = std::move(refetch);
  // Nothing can be fetched of a production deleted on the service, and a new one costs credits.
  spec->finish = [inner = std::move(spec->finish)](batch::Record& r, const auto& say) {
    if (r.gone) {
      r.status = batch::kFailed;
      r.error = fmt::format(
          "production {} is no longer on the service; --retry-failed sends the recording again",
          text::Printable(r.production));
    }
    if (inner) inner(r, say);
  };

  auto manifest = batch::Manifest::Open(paths.manifest);
  if (!manifest) return fail(manifest.error());
  Recorder recorder(*stateLog, *hashLog, cache, *known, settings, out, seen);
  StageLine stageLine;
  std::vector<PoolItem> items;
  for (const auto* d : jobs) {
    batch::Input in = batch::Describe(d->file.absolute);
    in.shown = d->file.path;
    const bool continues = d->action == sync::Action::Wait || d->action == sync::Action::Download;
    items.push_back({std::move(in), continues ? d->production : std::string()});
  }
  auto done = runInputs(std::move(*spec), *o.jobs, run, *manifest, items,
                        [&](std::size_t i, batch::Record& r) {
                          if (jobs[i]->action == sync::Action::Download)
                            recorder.refetched(*jobs[i], r);
                          else
                            recorder.produced(*jobs[i], r);
                        });
  compact();
  if (auto st = printSummary(run, done.finished); !st) return st;
  if (auto st = finishBatch(run, done.finished, done.notStarted, paths.manifest); !st) return st;
  return readAll();
}

void addSyncCommand(cli::Command& root, Run& run) {
  auto& cmd = root.Add("sync SRC", "Keep a folder of recordings processed, each content once");
  cmd.Long = R"(Keep a folder of recordings processed, each content once.

Every audio file of SRC and its subfolders is known by its content (SHA-256),
so a renamed, touched or copied recording is not processed again. New
content is processed with the production options, waited for and downloaded
into --download-dir. A production still processing is waited for; results
missing or changed in the download folder are downloaded again without a new
production. A recording whose production failed, or was deleted on the
service, is sent again only with --retry-failed, and one processed with other
settings only with --reprocess-changed.

What was made of each recording is kept in SRC/.quillora/sync.jsonl, so the
state moves with the folder, and "verify-files" of that file checks the
results it lists. --dry-run prints the plan (--json: as data) and changes
nothing; --max-new stops a wrong folder from costing much.

Exit status: 0 when every production succeeded, 1 when any failed, 3 when
none failed but a wait timed out. The first Ctrl-C starts nothing new and
lets running jobs finish their current step; a second one stops at once.)";
  cmd.Example = R"(  # Every night: what is new in the archive, processed into ./processed
  quillora sync archive/ --download-dir processed --preset "My Podcast"

  # What would happen, and what it would upload
  quillora sync archive/ --download-dir processed --preset "My Podcast" --dry-run)";
  cmd.Args = cli::ArgRule::Exactly(1);
  auto so = std::make_shared<SyncOptions>();
  addProductionFlags(cmd, so->production.body, run);
  addWaitFlags(cmd, so->production.wait, false);
  addDownloadFlags(cmd, so->production.download, false);
  addJobFlags(cmd, so->jobs);
  cmd.BoolOpt("dry-run", 0, "Print what would be done and change nothing")
      .Bind(so->production.dryRun);
  cmd.BoolOpt("retry-failed", 0, "Send recordings whose production failed again")
      .Bind(so->retryFailed);
  cmd.BoolOpt("reprocess-changed", 0,
              "Process recordings made with other settings again with these")
      .Bind(so->reprocessChanged);
  cmd.IntOpt("max-new", 0, 0, "Make at most this many new productions").Bind(so->maxNew);
  cmd.Run = [&run, so](cli::Invocation& inv) -> Status { return runSync(*so, inv.args[0], run); };
  cmd.ValidArgsFunction = cli::FileCompletion();
}

}  // namespace quillora::cmd
