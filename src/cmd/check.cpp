/*
 * Measures audio files locally, judges them against an optional loudness target and reports the
 * result, both for the check command and for files saved by a download with --verify. The command
 * path runs from runCheck through resolveTarget and checkAll to printChecks, and the exit status
 * comes from counting the files that did not pass. The download path goes through verifierFor,
 * which checks the options up front and returns a callback that works out a target from each
 * production and measures one saved file. Both paths share resolveTarget, so the options combine
 * in the same way; they differ in the base target they pass in.
 */
#include "audio/check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "cli/completion.hpp"
#include "cmd/commands.hpp"
#include "engine/engine.hpp"
#include "fs/os.hpp"
#include "progress/progress.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

namespace {

constexpr long long kMaxCheckJobs = 16;

Status checkUsage(std::string message) { return fail(usageError(Error(std::move(message)))); }

// One spinner for the whole run, naming the file last heard from and how far it is.
class CheckProgress {
 public:
  // The spinner is shared by all worker threads, so mu_ guards both it and done_. The destructor
  // stops it, which happens when checkAll returns and so before any results are printed.
  CheckProgress(const IO& io, std::size_t total)
      : total_(total), spinner_(progress::NewSpinner(io, "Measuring")) {}
  ~CheckProgress() { spinner_->Stop(); }

  audio::Progress forFile(const std::string& path) {
    // The closure keeps its own name and last percentage, so files measured side by side do not
    // disturb each other's state. Starting at -1 lets a first report of 0% through.
    return [this, name = quillora::fs::pathText(quillora::fs::toPath(path).filename()),
            percent = -1](double share) mutable {
      const int now = static_cast<int>(share * 100);
      // Reports that do not change the whole percentage return before the lock is taken: shares of
      // 0.421 and 0.428 both give 42, and the second is dropped.
      if (now == percent) return;
      percent = now;
      std::lock_guard lock(mu_);
      // The count is files finished plus one, not the position of the named file. The file
      // reporting is not yet in done_, so with 3 files the number stays within 1 to 3.
      spinner_->Update(fmt::format("Measuring {}/{}: {} {}%", done_ + 1, total_, name, now));
    };
  }
  void finished() {
    std::lock_guard lock(mu_);
    ++done_;
  }

 private:
  std::mutex mu_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::unique_ptr<progress::Spinner> spinner_;
};

// Measures the files on up to `jobs` threads and returns the results in the order of `files`,
// whichever finishes first.
std::vector<audio::FileCheck> checkAll(const std::vector<std::string>& files,
                                       const std::optional<audio::Target>& target, std::size_t jobs,
                                       const IO& io) {
  // Sized in advance so that workers can write to their own elements without a lock; growing the
  // vector while they run would move elements under them.
  std::vector<audio::FileCheck> results(files.size());
  CheckProgress progress(io, files.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each index to exactly one worker. A worker that draws an index
    // past the end stops, so a slow file holds up only the worker that has it.
    for (std::size_t i = next++; i < files.size(); i = next++) {
      results[i] = audio::CheckFile(files[i], target, progress.forFile(files[i]));
      progress.finished();
    }
  };
  std::vector<std::thread> workers;
  // Counting starts at 1 because the calling thread works too: 4 jobs and 3 files start 2 threads,
  // and a single file starts none.
  for (std::size_t j = 1; j < std::min(jobs, files.size()); ++j) workers.emplace_back(work);
  work();
  // The workers hold references to this function's locals, so they must all end before it returns.
  for (auto& w : workers) w.join();
  return results;
}

// Text and JSON modes show every file, while quiet mode prints just the paths of those that did
// not pass. A file that fails the check is not an error here; a returned failure means that the
// output could not be written.
Status printChecks(const Run& run, const std::vector<audio::FileCheck>& checks) {
  switch (run.mode) {
    case OutputMode::ModeJSON: {
      nlohmann::json all = nlohmann::json::array();
      for (const auto& c : checks) all.push_back(audio::CheckJSON(c));
      return output::PrintJSON(run.io, all);
    }
    case OutputMode::ModeJSONL:
      for (const auto& c : checks)
        if (auto st = output::PrintJSONL(run.io, audio::CheckJSON(c)); !st) return st;
      return {};
    case OutputMode::ModeQuiet:
      for (const auto& c : checks)
        if (!c.passed()) *run.io.out << c.path << "\n";
      return {};
    case OutputMode::ModeText:
      break;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& c : checks) {
    std::vector<std::string> row{text::Printable(c.path), "", "", "", audio::VerdictWord(c)};
    if (c.measured) {
      row[1] = audio::FormatLevel(c.measured->integrated, "LUFS");
      row[2] = audio::FormatLevel(c.measured->range, "LU");
      row[3] = audio::FormatLevel(c.measured->truePeak, "dBTP");
    }
    // Reasons go into the verdict cell on lines of their own, below the verdict word, so a file
    // stays one row however many reasons it has.
    for (const auto& reason : audio::Reasons(c)) row[4] += "\n" + text::Printable(reason);
    rows.push_back(std::move(row));
  }
  output::PrintTable(run.io, {"File", "Integrated", "LRA", "True peak", "Verdict"}, rows);
  return {};
}

Status listSpecs(const Run& run) {
  const auto& specs = audio::Specs();
  if (run.mode == OutputMode::ModeJSON || run.mode == OutputMode::ModeJSONL) {
    nlohmann::json all = nlohmann::json::array();
    for (const auto& s : specs) {
      // The target's JSON has no place for the spec's name, so it is added to the object here.
      nlohmann::json j = audio::TargetJSON(s.target);
      j["name"] = s.name;
      all.push_back(std::move(j));
    }
    if (run.mode == OutputMode::ModeJSON) return output::PrintJSON(run.io, all);
    for (const auto& j : all)
      if (auto st = output::PrintJSONL(run.io, j); !st) return st;
    return {};
  }
  if (run.mode == OutputMode::ModeQuiet) {
    for (const auto& s : specs) *run.io.out << s.name << "\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : specs) rows.push_back({s.name, audio::Describe(s.target)});
  output::PrintTable(run.io, {"Spec", "Target"}, rows);
  return {};
}

}  // namespace

// The order matters: the spec replaces the base as a whole, single numbers then override it, and
// the tolerance comes last because it needs a loudness from one of the earlier steps. With --spec
// and --loudness -18, the loudness is -18 and the other bounds remain those of the spec.
Result<std::optional<audio::Target>> resolveTarget(const TargetFlags& f,
                                                   std::optional<audio::Target> base) {
  std::optional<audio::Target> t = std::move(base);
  if (f.spec.Changed()) {
    const audio::Spec* spec = audio::FindSpec(*f.spec);
    if (!spec)
      return fail(usageError(
          Error(fmt::format("unknown spec {}: use {}", text::Quote(*f.spec), audio::SpecNames()))));
    // The service's own figure is still compared with what was measured.
    const auto reported = t ? t->reported : std::nullopt;
    t = spec->target;
    t->reported = reported;
  }
  // Creates the target on first use, so that with no base and no options the result stays empty,
  // which means measure without judging.
  auto ensure = [&t]() -> audio::Target& {
    if (!t) t.emplace();
    return *t;
  };
  if (f.loudness.Changed()) ensure().loudness = *f.loudness;
  if (f.truePeak.Changed()) ensure().truePeak = *f.truePeak;
  if (f.maxLRA.Changed()) ensure().maxRange = *f.maxLRA;
  if (f.tolerance.Changed()) {
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // along with negative numbers.
    if (!(*f.tolerance >= 0)) return fail(usageError(Error("--tolerance must be 0 or more LU")));
    // A reported loudness is enough here, since it too is a figure to compare with. A true peak or
    // range bound alone is not: --true-peak -1 --tolerance 0.5 without a base ends in this error.
    if (!t || (!t->loudness && !t->reported))
      return fail(
          usageError(Error("--tolerance needs a loudness target: use --spec or --loudness")));
    t->tolerance = *f.tolerance;
  }
  return t;
}

Status runCheck(const CheckOptions& o, Run& run) {
  if (*o.listSpecs) {
    if (!o.files.empty()) return checkUsage("--list-specs takes no files");
    return listSpecs(run);
  }
  if (o.files.empty()) return checkUsage("check needs at least one FILE (or --list-specs)");
  // The range is checked before the cast to an unsigned type below, where a negative number would
  // become a huge one.
  if (*o.jobs < 1 || *o.jobs > kMaxCheckJobs)
    return checkUsage(fmt::format("--jobs must be between 1 and {}", kMaxCheckJobs));
  auto target = resolveTarget(o.target, std::nullopt);
  if (!target) return fail(target.error());
  const auto checks = checkAll(o.files, *target, static_cast<std::size_t>(*o.jobs), run.io);
  // Results are printed before failures are counted, so the user sees every verdict even when the
  // command ends with an error.
  if (auto st = printChecks(run, checks); !st) return st;
  const auto bad = std::count_if(checks.begin(), checks.end(),
                                 [](const audio::FileCheck& c) { return !c.passed(); });
  if (bad == 0) return {};
  if (*target)
    return fail(fmt::format("{} of {} files did not pass the check", bad, checks.size()));
  return fail(fmt::format("{} of {} files could not be measured", bad, checks.size()));
}

void addTargetFlags(cli::Command& cmd, TargetFlags& f, bool withNumbers) {
  cmd.StringOpt("spec", 0, "", "Delivery spec to check against (see check --list-specs)")
      .Completions([] {
        std::vector<std::string> names;
        for (const auto& s : audio::Specs()) names.push_back(s.name);
        return names;
      }())
      .Bind(f.spec);
  if (withNumbers) {
    // The default of 0 is not a target: resolveTarget looks at Changed(), so a number counts only
    // when it was given.
    cmd.FloatOpt("loudness", 0, 0, "Target integrated loudness in LUFS").Bind(f.loudness);
    cmd.FloatOpt("true-peak", 0, 0, "Maximum true peak in dBTP").Bind(f.truePeak);
    cmd.FloatOpt("max-lra", 0, 0, "Maximum loudness range in LU").Bind(f.maxLRA);
  }
  cmd.FloatOpt("tolerance", 0, 1, "Allowed distance from the loudness target in LU")
      .Bind(f.tolerance);
}

std::optional<audio::Target> productionTarget(const nlohmann::json& production) {
  // A number given as 0 is the service's "automatic", no bound.
  auto number = [](const nlohmann::json& in, const char* key) -> std::optional<double> {
    if (!in.is_object()) return std::nullopt;
    auto it = in.find(key);
    if (it == in.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  const auto algorithms =
      production.is_object() ? production.value("algorithms", nlohmann::json()) : nlohmann::json();
  audio::Target t;
  // Normalization counts as on unless the settings turn it off. With normloudness false, a
  // loudnesstarget of -16 is ignored, but the peak and range bounds still apply.
  const bool normalized =
      !algorithms.is_object() || algorithms.value("normloudness", true) != false;
  if (auto lufs = number(algorithms, "loudnesstarget"); lufs && *lufs != 0 && normalized)
    t.loudness = *lufs;
  if (auto peak = number(algorithms, "maxpeak")) t.truePeak = *peak;
  if (auto lra = number(algorithms, "maxlra"); lra && *lra > 0) t.maxRange = *lra;
  if (production.is_object()) {
    const auto stats = production.value("statistics", nlohmann::json());
    const auto out = stats.is_object() ? stats.value("output", nlohmann::json()) : nlohmann::json();
    if (auto reported = number(out, "loudness"); reported && *reported != 0) t.reported = *reported;
  }
  if (t.empty()) return std::nullopt;
  return t;
}

namespace {

// Outputs that are not audio: nothing to measure.
bool notAudio(const engine::SavedFile& f) {
  // Formats are compared as whole names and endings against the lowercased path, so a file saved
  // as Show.SRT is skipped whatever its format says.
  for (const char* format : {"subtitle", "transcript", "speech", "chapters", "tracks"})
    if (text::EqualFold(f.Format, format)) return true;
  for (const char* ending : {".srt", ".vtt", ".txt", ".json", ".zip", ".pdf", ".html"})
    if (text::ToLower(f.Path).ends_with(ending)) return true;
  return false;
}

// Failure is set only when a measured file misses its target. An unreadable file, one without a
// target and one that passes all leave it unset and differ in the line shown.
engine::Verification verification(const audio::FileCheck& c, const std::string& name) {
  engine::Verification v;
  v.Record = audio::CheckJSON(c);
  v.Record.erase("file");
  const std::string target = c.target ? " (" + audio::Describe(*c.target) + ")" : "";
  if (!c.measured) {
    // A format that cannot be read is told, not failed: the service made what was asked for.
    v.Line = fmt::format("Check: {} not measured: {}", name, c.error);
    return v;
  }
  const audio::Measurement& m = *c.measured;
  const std::string figures =
      fmt::format("{}, LRA {}, true peak {}", audio::FormatLevel(m.integrated, "LUFS"),
                  audio::FormatLevel(m.range, "LU"), audio::FormatLevel(m.truePeak, "dBTP"));
  if (!c.target) {
    v.Line = fmt::format("Check: {}: {} (no loudness target)", name, figures);
    return v;
  }
  if (c.verdict.pass) {
    v.Line = fmt::format("Check: {} passes: {}{}", name, figures, target);
    return v;
  }
  const std::string reasons = fmt::format("{}", fmt::join(c.verdict.reasons, "; "));
  v.Line = fmt::format("Check: {} fails: {}", name, reasons);
  // The reasons are on the check line and in the record; the failure only names the file.
  v.Failure = "failed the loudness check";
  return v;
}

}  // namespace

void addVerifyFlags(cli::Command& cmd, VerifyFlags& f, bool withNumbers) {
  cmd.BoolOpt("verify", 0,
              "Measure each saved file against the production's loudness settings (exit 1 when "
              "one fails)")
      .Bind(f.verify);
  addTargetFlags(cmd, f.target, withNumbers);
}

Result<decltype(engine::DownloadOptions::verify)> verifierFor(const VerifyFlags& f,
                                                              bool downloading) {
  const TargetFlags& t = f.target;
  const bool targetGiven = t.spec.Changed() || t.loudness.Changed() || t.truePeak.Changed() ||
                           t.maxLRA.Changed() || t.tolerance.Changed();
  if (!*f.verify) {
    // A target option without --verify would have no effect, so it is refused instead of being
    // silently ignored.
    if (targetGiven)
      return fail(usageError(Error("--spec, --tolerance and the loudness numbers need --verify")));
    return decltype(engine::DownloadOptions::verify){};
  }
  if (!downloading)
    return fail(usageError(Error("--verify needs --download: it checks the saved files")));
  // The options are checked now, before anything is sent, on a production with every bound.
  audio::Target full;
  // A loudness is filled in so that --tolerance alone is not refused before the production is
  // known. An unknown spec or a negative tolerance still fails here.
  full.loudness = -16;
  full.reported = -16;
  if (auto st = resolveTarget(t, full); !st) return fail(st.error());
  // The options are captured by value because the callback runs later, once per saved file, and
  // must not depend on the caller's struct.
  return [t](const engine::SavedFile& file,
             const nlohmann::json& production) -> std::optional<engine::Verification> {
    if (notAudio(file)) return std::nullopt;
    const auto own = productionTarget(production);
    auto target = resolveTarget(t, own);
    // --tolerance on a production without a loudness target bounds nothing.
    if (!target) {
      // Bad values were ruled out above, so a tolerance with no loudness to apply to is what can
      // still fail. Without it the other bounds hold: --tolerance 0.5 on a production that only
      // sets maxpeak -1 still checks the peak.
      TargetFlags loose = t;
      loose.tolerance = {};
      target = resolveTarget(loose, own);
    }
    const std::string name = quillora::fs::pathText(quillora::fs::toPath(file.Path).filename());
    return verification(audio::CheckFile(file.Path, target ? *target : std::nullopt), name);
  };
}

void addCheckCommand(cli::Command& root, Run& run) {
  auto& cmd = root.Add("check FILE...", "Measure the loudness of audio files");
  cmd.Long =
      R"(Measure audio files and check them against a loudness target.

Measures integrated loudness (LUFS), loudness range (LU), true peak (dBTP,
4x oversampled), sample peak, duration, sample rate and channels of WAV,
FLAC, Ogg Vorbis, Opus and MP3 files, locally and in constant memory.

Without a target it only measures. With --spec or --loudness, --true-peak
and --max-lra each file gets a verdict and the reasons for a failure.
Exit code: 0 = all measured and passed, 1 = a file failed or could not be
read, 2 = usage error.)";
  cmd.Example = R"(  quillora check episode.mp3
  quillora check --spec podcast out/*.mp3
  quillora check --loudness -23 --true-peak -1 --tolerance 0.5 master.wav
  quillora check --list-specs)";
  cmd.Need = cli::Needs::Nothing;
  cmd.ValidArgsFunction = cli::FileCompletion();
  // The options are bound by reference and read when the command runs, after this function has
  // returned. The handler's copy of the shared pointer keeps them alive until then.
  auto o = std::make_shared<CheckOptions>();
  addTargetFlags(cmd, o->target, true);
  cmd.IntOpt("jobs", 'j', 4, fmt::format("Files measured at once (1-{})", kMaxCheckJobs))
      .Bind(o->jobs);
  cmd.BoolOpt("list-specs", 0, "Print the named delivery specs").Bind(o->listSpecs);
  cmd.Run = [&run, o](cli::Invocation& inv) {
    o->files = inv.args;
    return runCheck(*o, run);
  };
}

}  // namespace quillora::cmd
