/*
 * Registers the process, create and update commands and carries them out, along with flag groups
 * and helpers for wait, download and saved results that other commands can share. Parsed flags
 * land in an options object; from it a JSON body and an upload plan are built, checked and
 * completed with defaults, then handed to the engine. Process starts the production and may wait,
 * download, write checksums and run a hook; create stops once the production is saved; update
 * sends just what was given, without defaults. Temporary files made from stdin or pipes are held
 * in a Captures object that has to outlive the engine call that uploads them.
 */
#include "cmd/process.hpp"

#include <ostream>

#include "batch/manifest.hpp"
#include "cli/completion.hpp"
#include "cmd/body.hpp"
#include "cmd/errors.hpp"
#include "cmd/production_view.hpp"
#include "cmd/results.hpp"
#include "flags/parsers.hpp"
#include "json/json.hpp"
#include "output/output.hpp"
#include "text/text.hpp"
#include "tty/tty.hpp"

namespace quillora::cmd {

using nlohmann::json;

void addWaitFlags(cli::Command& cmd, WaitFlags& o, bool withSwitch) {
  if (withSwitch) cmd.BoolOpt("wait", 'w', "Wait until processing finishes").Bind(o.wait);
  cmd.IntOpt("wait-timeout", 0, 3600, "Wait timeout in seconds").Bind(o.timeout);
  cmd.IntOpt("wait-interval", 0, 5, "Polling interval in seconds").Bind(o.interval);
  cmd.BoolOpt("verbose", 'v', "Show detailed status during wait").Bind(o.verbose);
}

void addWorkflowFlags(cli::Command& cmd, WaitFlags& wait, DownloadFlags& download) {
  addWaitFlags(cmd, wait, true);
  addDownloadFlags(cmd, download, true);
}

// As with addWaitFlags, withSwitch false leaves out just the --download switch; the directory,
// overwrite, verify and result flags are added either way.
void addDownloadFlags(cli::Command& cmd, DownloadFlags& download, bool withSwitch) {
  if (withSwitch)
    cmd.BoolOpt("download", 'd', "Download output files after processing").Bind(download.download);
  cmd.StringOpt("download-dir", 0, ".", "Download directory").Bind(download.dir);
  cmd.BoolOpt("overwrite", 0, "Overwrite existing files when downloading").Bind(download.overwrite);
  cmd.BoolOpt("skip-existing", 0, "Skip files that already exist with the expected size")
      .Bind(download.skipExisting);
  addVerifyFlags(cmd, download.verify, false);
  addResultFlags(cmd, download.results);
}

void addResultFlags(cli::Command& cmd, ResultFlags& o) {
  cmd.StringOpt(
         "name-template", 0, "",
         "Name saved files from fields, e.g. '{title}/{date:%Y-%m-%d} {stem}{suffix}.{ext}'\n"
         "  Fields: title, stem, uuid, format, ext, suffix, name, date, created")
      .Bind(o.nameTemplate);
  cmd.StringOpt("checksums", 0, "", "Append SHA-256 lines of saved files to FILE (sha256sum -c)")
      .Bind(o.checksums);
  // The first literal is wrapped in std::string because two char pointers cannot be joined with +.
  // The shell named in the help follows the platform the program was built for.
  cmd.StringOpt("exec", 0, "",
                std::string("Run CMD (through ") + (kWindows ? "cmd /c" : "/bin/sh -c") +
                    ") after each production ends; it reads QUILLORA_UUID,\n"
                    "  QUILLORA_STATUS, QUILLORA_INPUT, QUILLORA_TITLE and QUILLORA_FILES")
      .Bind(o.exec);
  // The value is a plain integer here; SavedResults::Prepare refuses zero and negative numbers.
  cmd.IntOpt("exec-timeout", 0, 600, "Seconds a hook of --exec may run").Bind(o.execTimeout);
}

// Gathers what the hook is told about one production. Paths are listed in the order the files were
// saved, and the list is empty when nothing was downloaded.
results::HookValues hookValues(const std::string& uuid, const std::string& status,
                               const std::string& input, const std::string& title,
                               const std::vector<engine::SavedFile>& files) {
  results::HookValues v{uuid, status, input, title, {}};
  for (const auto& f : files) v.files.push_back(f.Path);
  return v;
}

// Has three outcomes that callers must keep apart: an error passed on from RunHook, an empty
// optional when no --exec was given, and a HookEnd for a hook that ended, whose ok field tells
// whether it succeeded.
Result<std::optional<results::HookEnd>> SavedResults::runHook(
    const results::HookValues& values, const std::function<void(std::string_view)>& line) const {
  if (exec.empty()) return std::optional<results::HookEnd>();
  auto end = results::RunHook(exec, values, execTimeout, line);
  if (!end) return fail(end.error());
  return std::optional(*end);
}

// Turns the raw flags into ready objects, so that a malformed template or a checksum file that
// cannot be opened is reported before a production is made; runProcess calls it ahead of create
// for that reason. With openChecksums false the file is not opened and checksums stays empty,
// which makes record do nothing.
Result<SavedResults> SavedResults::Prepare(const ResultFlags& o, bool openChecksums) {
  SavedResults r;
  // Checked even when --exec is absent, so --exec-timeout 0 is a usage error by itself.
  if (*o.execTimeout <= 0)
    return fail(usageError(Error("--exec-timeout takes seconds, 1 or more")));
  r.exec = *o.exec;
  r.execTimeout = std::chrono::seconds(*o.execTimeout);
  if (!o.nameTemplate->empty()) {
    auto t = results::NameTemplate::Parse(*o.nameTemplate);
    if (!t) return fail(t.error());
    // Shared and const: copies of SavedResults use one parsed template, and none of them can
    // change it.
    r.nameTemplate = std::make_shared<const results::NameTemplate>(std::move(*t));
  }
  if (!o.checksums->empty() && openChecksums) {
    auto file = results::ChecksumFile::Open(*o.checksums);
    if (!file) return fail(file.error());
    r.checksums = std::move(*file);
  }
  return r;
}

// Appends one line for each saved file that has a hash and passes over files without one. The
// first failed append ends the loop, so lines for earlier files are already written when the error
// comes back.
Status SavedResults::record(const std::vector<engine::SavedFile>& files) const {
  if (!checksums) return {};
  for (const auto& f : files)
    if (!f.Sha256.empty())
      if (auto st = checksums->append(f.Sha256, f.Path); !st) return st;
  return {};
}

void addDryRunFlag(cli::Command& cmd, flags::Flag<bool>& dryRun) {
  cmd.BoolOpt("dry-run", 0, "Print JSON body without making API calls").Bind(dryRun);
}

// An explicit flag wins, then the configured directory, then the flag's default. The test is on
// set and not on the value, so "--download-dir ." overrides a configured directory although "." is
// also the default.
std::string resolveDownloadDir(const flags::Flag<std::string>& dir, const Run& run) {
  if (dir.set) return *dir;
  if (!run.config().DownloadDir.empty()) return run.config().DownloadDir;
  return *dir;
}

Status printDryRun(const Run& run, const json& body) {
  auto text = quillora::json::WriteJSON(body, true);
  if (!text) return fail(plainError(text.error()));
  *run.io.out << *text << "\n";
  // A failed write to a stream raises no error by itself here, so the state is checked to keep a
  // dry run with lost output from ending as a success.
  if (!*run.io.out) return fail(plainError(Error("writing dry-run output: write error")));
  return {};
}

// Builds the advice from the kind of input: an empty Type gives "--service UUID", "multitrack"
// gives "service=UUID in --track", and another Type such as "intro" gives "service=UUID in
// --intro".
void warnRemotePath(const Run& run, const workflow::RemotePath& input) {
  // The main input names its service with --service, an entry with service= in its own option.
  std::string option = input.Type.empty()           ? "--service UUID"
                       : input.Type == "multitrack" ? "service=UUID in --track"
                                                    : "service=UUID in --" + input.Type;
  output::PrintWarning(run.io, text::Printable(input.Path) +
                                   " is not a file here; sending it to the service as a remote "
                                   "path (use " +
                                   option + " to name the storage service)");
}

// Adds the denoise and filter defaults to a new singletrack production. A JSON document, a preset
// or a multitrack body brings its own settings, so the body is then left untouched. Must run after
// the options have been written into the body, because it relies on seeing what is already there;
// update does not call it.
void injectDefaults(const BodyOptions& o, json& body) {
  if (!o.fromJSON->empty() || body.contains("preset") || body.contains("is_multitrack")) return;
  // emplace throws on a JSON value that is neither an object nor null, so a missing or differently
  // typed "algorithms" is replaced by an empty object first.
  if (!body.contains("algorithms") || !body["algorithms"].is_object())
    body["algorithms"] = json::object();
  json& algos = body["algorithms"];
  using builder::AlgoRow;
  // A value already there came from the options or the project's defaults.
  if (!flags::Changed(o.algos[AlgoRow("denoise")])) algos.emplace("denoise", true);
  // emplace adds a key just when it is absent, so a "denoisemethod" already in the body survives.
  // The flag is spelled with a dash, the JSON key without one.
  if (!flags::Changed(o.algos[AlgoRow("denoise-method")]))
    algos.emplace("denoisemethod", "dynamic");
  if (!flags::Changed(o.algos[AlgoRow("filter-method")])) algos.emplace("filtermethod", "autoeq");
}

namespace {

// Called once the production exists, so a browser that fails to start is ignored and does not turn
// the command into a failure. The address goes to the error stream, which leaves standard output
// to the result and still lets the user open the page by hand.
void openProductionInBrowser(const Run& run, const std::string& uuid) {
  std::string address = webBaseURL(run) + "/engine/status/" + uuid;
  *run.io.err << "Opening " << text::Printable(address) << "\n";
  (void)run.openBrowser(address);
}

// Replaces a first argument of exactly "-" with the path of a temporary file holding stdin, so
// later steps handle it like an ordinary local file. Has to run before the body is built from
// args.
Status readStdinIfRequested(const Run& run, const std::string& inputFormat,
                            std::vector<std::string>& args, Captures& captures) {
  if (args.empty() || args[0] != "-") return {};
  // Reading from a terminal would leave the command waiting for someone to type audio data.
  if (run.io.inIsTerminal)
    return fail("stdin is a terminal; pipe audio data or provide a file path");
  auto file = workflow::ReadStdinToTempFile(run.io, inputFormat);
  if (!file) return fail(file.error());
  // The path is taken before the handle is moved into captures, since file must not be used after
  // the move.
  args[0] = file->path();
  captures.push_back(std::move(*file));
  return {};
}

// Directories are refused; pipes and devices are read into temporary files now.
Status captureSpecialInputs(workflow::UploadPlan& plan, const std::string& format,
                            Captures& captures) {
  // The format becomes a file suffix: "flac" gives ".flac" and an empty format gives ".wav".
  // runUpdate passes an empty format, so its captures get ".wav".
  auto files = workflow::CaptureSpecialInputs(plan, format.empty() ? ".wav" : "." + format);
  if (!files) return fail(files.error());
  for (auto& f : *files) captures.push_back(std::move(f));
  return {};
}

// Writes the configured preset into the option itself, with value, text and set all filled, so
// buildBody treats it as if it had been typed. An explicit --preset wins, even an empty one,
// because set is tested and not the value. Once the preset is in the body, the mp3 output and the
// algorithm defaults are no longer added.
void applyDefaultPreset(BodyOptions& o, const Run& run) {
  auto& preset = o.simpleFlag<std::string>(builder::SimpleRow("preset"));
  if (preset.set || run.config().DefaultPreset.empty()) return;
  preset.value = preset.text = run.config().DefaultPreset;
  preset.set = true;
  // A project file over the user's own configuration is named, as config list names it.
  const auto& project = run.project();
  const std::string origin =
      project.defaultPreset.empty() ? "config" : "project file " + text::Printable(project.path);
  output::Yellow.Write(
      *run.io.err, "Warning: Using default preset " + preset.value + " (from " + origin + ")\n");
}

// Builds the request body and sorts the inputs into those to upload and those the service fetches
// itself. An empty action leaves the key out, as update needs. When --track is given, the
// positional input is not used as the main input.
Result<ProductionBody> buildProductionBody(const BodyOptions& o, Run& run,
                                           const std::vector<std::string>& inputs,
                                           const std::string& action) {
  auto built = buildBody(o, run, false);
  if (!built) return fail(built.error());
  json body = std::move(built->body);
  if (!action.empty()) body["action"] = action;
  const bool onService = flags::Changed(o.simple[builder::SimpleRow("service")]);
  std::string mainInput;
  if (!inputs.empty() && o.track->empty()) mainInput = inputs[0];
  // An input that is not a local file, such as a URL, is sent by name in "input_file". A local
  // file stays out of the body here and reaches the service through the upload plan.
  if (!mainInput.empty() && !workflow::IsLocalFile(mainInput, onService))
    body["input_file"] = mainInput;
  // Reads the finished body, so it comes after "input_file" is set and before the body is moved
  // into the result.
  auto plan = workflow::ClassifyInputs(body, mainInput, onService);
  return ProductionBody{std::move(body), std::move(plan)};
}

// Parses every --segment before touching the body, so a bad one gives a usage error and leaves the
// body as it was.
Status injectSegments(const BodyOptions& o, json& body) {
  if (o.segment->empty()) return {};
  json segments = json::array();
  for (auto& v : *o.segment) {
    auto seg = flags::ParseSegment(v);
    if (!seg) return fail(usageError(seg.error()));
    json s = {{"start", seg->Start}, {"stop", seg->Stop}};
    if (!seg->DenoiseMethod.empty()) s["denoisemethod"] = seg->DenoiseMethod;
    if (!seg->FilterMethod.empty()) s["filtermethod"] = seg->FilterMethod;
    // The amounts are tested for presence, not for their value, so an amount given as 0 is still
    // sent, while one left out adds no key.
    if (seg->DenoiseAmount) s["denoiseamount"] = *seg->DenoiseAmount;
    if (seg->DeverbAmount) s["deverbamount"] = *seg->DeverbAmount;
    if (seg->DebreathAmount) s["debreathamount"] = *seg->DebreathAmount;
    segments.push_back(std::move(s));
  }
  if (!body.contains("algorithms") || !body["algorithms"].is_object())
    body["algorithms"] = json::object();
  // Replaces a "segments" list already in the body, such as one from a JSON document, and does not
  // merge with it; the other algorithm keys stay.
  body["algorithms"]["segments"] = std::move(segments);
  return {};
}

// Refuses a production with nothing in it. "action" does not count because the program adds it
// itself: {"action":"start"} with no uploads is refused, while the same body with a "preset" key
// passes.
Status validateProductionInput(const std::string& command, const json& body,
                               const workflow::UploadPlan& plan) {
  if (plan.HasUploads()) return {};
  for (auto& [key, value] : body.items())
    if (key != "action") return {};
  return fail(
      usageError(Error("no input provided: specify a file, URL, --preset, --from-json, --service, "
                       "or --track\nRun 'quillora " +
                       command + " --help' for usage details")));
}

// A main input that is no file here and no address, with nothing that could name the storage
// service it lives on (--service, a preset, a JSON document), is a mistyped name: refused
// before anything is sent, rather than made into a production that fails.
Status refuseStrayMainInput(const BodyOptions& o, const json& body,
                            const workflow::UploadPlan& plan) {
  if (!o.fromJSON->empty() || body.contains("preset") || body.contains("service")) return {};
  for (const auto& input : plan.RemotePaths) {
    // An input with a Type came from an option entry and not from the main argument; it is let
    // through here and gets a warning from warnRemotePath.
    if (!input.Type.empty()) continue;
    Error stray(input.Path + " is not a file here");
    return fail(withExitCode(
        attachHint(stray,
                   "A path on a storage service needs --service UUID (list them with: quillora "
                   "services)"),
        2));
  }
  return {};
}

// Gives advice for a failed creation when the body names a preset. A preset that is missing, empty
// or not a string yields an empty hint.
std::string hintForCreateError(const json& body) {
  auto it = body.find("preset");
  if (it != body.end() && it->is_string() && !it->get<std::string>().empty())
    return presetHint(it->get<std::string>());
  return "";
}

}  // namespace

// Runs the steps shared by new productions, and their order matters. Stdin is captured first
// because it rewrites args[0], the default preset is set before the body is built, and the check
// for an empty request comes before defaults are added. args, o and captures are all changed; the
// caller must keep captures until the upload is over, or return without uploading.
Result<ProductionBody> prepareNewProduction(ProductionOptions& o, const std::string& command,
                                            std::vector<std::string>& args, Run& run,
                                            const std::string& action, Captures& captures,
                                            bool inputPerJob) {
  if (auto st = readStdinIfRequested(run, *o.inputFormat, args, captures); !st)
    return fail(usageError(st.error()));
  applyDefaultPreset(o.body, run);
  auto built = buildProductionBody(o.body, run, args, action);
  if (!built) return fail(built.error());
  if (auto st = injectSegments(o.body, built->body); !st) return fail(st.error());
  // Must come before the defaults below: an added "output_files" would count as content and let an
  // empty request through. With inputPerJob the outcome is ignored, so a body without an input is
  // accepted.
  if (auto st = validateProductionInput(command, built->body, built->plan); !inputPerJob && !st)
    return fail(st.error());
  if (auto st = captureSpecialInputs(built->plan, *o.inputFormat, captures); !st)
    return fail(st.error());
  json& body = built->body;
  // Adds [{"format":"mp3"}] when neither the options, a preset nor a JSON document could have
  // chosen the outputs.
  if (!body.contains("output_files") && !body.contains("preset") && o.body.fromJSON->empty())
    body["output_files"] = json::array({{{"format", "mp3"}}});
  injectDefaults(o.body, body);
  if (auto st = refuseStrayMainInput(o.body, body, built->plan); !st) return fail(st.error());
  // Warnings come after the refusal above, so a mistyped main input gives one error and not a
  // warning as well.
  for (auto& input : built->plan.RemotePaths) warnRemotePath(run, input);
  return built;
}

namespace {

// Creates the production; a failure after creation carries the production, which the failure's
// report shows.
Result<engine::CreateProductionResult> create(Run& run, ProductionBody& built, bool start) {
  ProductionView view(run);
  auto made = engine::CreateProduction(run.client(), built.body, built.plan, start, view.events());
  // A ProductionLeft error is returned as it is, without the preset hint, since the production was
  // made and the preset is not what stopped it.
  if (made || errorAs<engine::ProductionLeft>(made.error()) != nullptr) return made;
  return fail(withHint(made.error(), hintForCreateError(built.body)));
}

}  // namespace

// Without --wait, prints the production and returns: no download, checksum or hook takes place,
// even if asked for. With it, prints a brief result, lets the engine poll and download, shows the
// final data, records checksums, runs the hook, and only then decides the outcome. A wait that did
// not end in Done outranks a download error, which outranks a failed hook. A null download means
// nothing is fetched.
Status waitAndDownload(const WaitFlags& wait, const DownloadFlags* download, Run& run,
                       const std::string& uuid, const json& data, const SavedResults& saved) {
  if (!*wait.wait) return outputResult(run, data);
  outputResultBrief(run, data);
  engine::RunSpec spec;
  spec.uuid = uuid;
  spec.wait = true;
  spec.waitOptions.timeout = std::chrono::seconds(*wait.timeout);
  spec.waitOptions.interval = std::chrono::seconds(*wait.interval);
  spec.download = download != nullptr && *download->download;
  if (spec.download) {
    spec.downloadOptions.dir = resolveDownloadDir(download->dir, run);
    spec.downloadOptions.overwrite = *download->overwrite;
    spec.downloadOptions.skipExisting = *download->skipExisting;
    auto verify = verifierFor(download->verify, true);
    if (!verify) return fail(verify.error());
    spec.downloadOptions.verify = std::move(*verify);
    saved.apply(spec.downloadOptions);
  }
  ProductionView view(run, *wait.verbose);
  auto out = engine::Run(run.client(), run.clock, spec, view.events());
  if (!out) return fail(withHint(out.error(), productionHint(uuid)));
  // Waited can be dereferenced because spec.wait was set to true above.
  const engine::WaitResult& w = *out->Waited;
  // A wait that ended without reading the production has nothing more to show.
  if (w.Read() && run.mode != OutputMode::ModeQuiet) {
    if (auto st = outputResult(run, w.Data); !st) return st;
  }
  // Checksums are recorded before the hook, so a failed append ends the command here and the hook
  // does not run.
  if (auto st = saved.record(out->Saved); !st) return st;
  std::optional<results::HookEnd> hook;
  // The hook runs for these three ends of a wait; any other end leaves hook empty and goes
  // straight to the failure below.
  if (w.End == engine::WaitEnd::Done || w.End == engine::WaitEnd::Failed ||
      w.End == engine::WaitEnd::TimedOut) {
    const char* status = w.End == engine::WaitEnd::Done     ? batch::kDone
                         : w.End == engine::WaitEnd::Failed ? batch::kFailed
                                                            : batch::kTimedOut;
    // The title read while waiting is preferred; the data from before the wait fills in when it is
    // empty.
    std::string title = w.Title.empty() ? engine::ProductionTitle(data) : w.Title;
    // An existing production (start) names its input as the service knows it.
    std::string input = saved.input.empty() ? engine::ProductionInput(data) : saved.input;
    auto ran = saved.runHook(hookValues(uuid, status, input, title, out->Saved),
                             [&](std::string_view line) { *run.io.err << line << "\n"; });
    // This is an error from running the hook at all. A hook that ran and ended badly is kept in
    // hook and reported further down.
    if (!ran) return fail(ran.error());
    hook = *ran;
  }
  const bool hookFailed = hook && !hook->ok;
  // One error can be returned, and here it is the failed wait, so a failed hook is reduced to a
  // warning.
  if (w.End != engine::WaitEnd::Done) {
    if (hookFailed) output::PrintWarning(run.io, "--exec hook failed: " + hook->status);
    return fail(engine::WaitFailure(w));
  }
  if (!spec.download && !hookFailed) return {};
  if (spec.download) {
    // Saved files are listed before DownloadError is returned, so a partly failed download still
    // shows what arrived.
    if (auto st = outputSavedFiles(run, out->Saved); !st) return st;
    if (out->DownloadError) return fail(*out->DownloadError);
  }
  if (hookFailed) return fail(errorf("--exec hook failed: {}; the saved files stay", hook->status));
  return {};
}

namespace {

void addNewProductionFlags(cli::Command& cmd, ProductionOptions& o) {
  cmd.BoolOpt("open", 'o', "Open production in browser after creation").Bind(o.open);
  cmd.StringOpt("input-format", 0, "", "Audio format when reading from stdin (default: wav)")
      .Bind(o.inputFormat);
}

}  // namespace

// Checks, prepares, creates and then waits, placing what can fail locally ahead of the request. An
// error from waiting or downloading returns before --open is looked at, so the browser opens after
// a successful run.
Status runProcess(ProductionOptions& o, std::vector<std::string> args, Run& run) {
  // Checks the verify flags before stdin is read or anything is sent. The verifier itself is
  // dropped; waitAndDownload makes the one it uses.
  if (auto verify = verifierFor(o.download.verify, *o.wait.wait && *o.download.download); !verify)
    return fail(verify.error());
  // Declared at this level so the captured files last through create, which uploads them.
  Captures captures;
  auto built = prepareNewProduction(o, "process", args, run, "start", captures, false);
  if (!built) return fail(built.error());
  if (*o.dryRun) return printDryRun(run, built->body);
  // Comes after the dry-run exit, so a dry run does not open the checksum file, and before create,
  // so a bad result flag leaves no production behind.
  auto saved = SavedResults::Prepare(o.download.results);
  if (!saved) return fail(saved.error());
  // Kept for the hook, which then reports the input from the plan and not the name found in the
  // service's data.
  saved->input = built->plan.MainInput;
  auto result = create(run, *built, true);
  if (!result) return fail(result.error());
  if (auto st = waitAndDownload(o.wait, &o.download, run, result->UUID, result->Data, *saved); !st)
    return st;
  if (*o.open) openProductionInBrowser(run, result->UUID);
  return {};
}

// Differs from runProcess in its "save" action and in passing start as false. With no waiting
// there is nothing to download, so no SavedResults is prepared.
Status runCreate(ProductionOptions& o, std::vector<std::string> args, Run& run) {
  Captures captures;
  auto built = prepareNewProduction(o, "create", args, run, "save", captures, false);
  if (!built) return fail(built.error());
  if (*o.dryRun) return printDryRun(run, built->body);
  auto result = create(run, *built, false);
  if (!result) return fail(result.error());
  if (auto st = outputResult(run, result->Data); !st) return st;
  if (*o.open) openProductionInBrowser(run, result->UUID);
  return {};
}

// Changes an existing production, so neither the default preset nor the mp3 and algorithm defaults
// are applied, as they would overwrite its settings. The steps of prepareNewProduction that do
// apply are repeated here in the same order: segments, captures, refusal, warnings. args[0] is
// read unchecked and relies on the command's argument rule.
Status runUpdate(const ProductionOptions& o, const std::vector<std::string>& args, Run& run) {
  const std::string& uuid = args[0];
  std::vector<std::string> inputs(args.begin() + 1, args.end());
  auto built = buildProductionBody(o.body, run, inputs, "");
  if (!built) return fail(built.error());
  if (auto st = injectSegments(o.body, built->body); !st) return st;
  Captures captures;
  if (auto st = captureSpecialInputs(built->plan, "", captures); !st) return st;
  if (auto st = refuseStrayMainInput(o.body, built->body, built->plan); !st) return st;
  for (auto& input : built->plan.RemotePaths) warnRemotePath(run, input);
  if (*o.dryRun) return printDryRun(run, built->body);
  ProductionView view(run);
  auto data = engine::UpdateProduction(run.client(), uuid, built->body, built->plan, view.events());
  if (!data) return fail(withHint(data.error(), productionHint(uuid)));
  return outputResult(run, *data);
}

// The command callbacks keep a reference to run, so run must outlive root.
void addProcessCommands(cli::Command& root, Run& run) {
  auto& process =
      root.Add("process [INPUT | -]", "Create a production and start processing immediately");
  process.Long =
      R"(Create a production and start processing immediately.

This is the main command for processing audio. It creates a production,
uploads local files if needed, and starts processing in one step.

Input can be a local file, a URL, a file on an external service, or "-"
to read audio from stdin (useful for piping from curl, ffmpeg, etc.).
When using stdin, use --input-format to specify the audio format
(default: wav).

A default mp3 output is added automatically when no --output, --preset,
or --from-json is specified. Use --output to override with different
formats or options.

Add --wait to block until processing completes, and --download to fetch results.

Boolean algorithm flags like --leveler, --filtering, --denoise are enabled by
default on the server. Use --flag=false to explicitly disable them (e.g.
--leveler=false). The CLI enables --denoise and --denoise-method=dynamic by
default for singletrack productions.)";
  process.Example =
      R"(  # Simple processing (default output: mp3)
  quillora process episode.wav --wait --download

  # With a preset
  quillora process episode.wav --preset "My Podcast" --wait --download

  # Open the result in the browser
  quillora process episode.wav --wait --open

  # With metadata
  quillora process episode.wav --title "Episode 42" --wait

  # Multiple outputs with publishing
  quillora process episode.wav --output mp3 --output format=flac \
    --publish SOUNDCLOUD_UUID --wait --download

  # Remote file by URL
  quillora process https://example.com/episode.wav --wait

  # File on an external service
  quillora process /path/on/dropbox.wav --service DROPBOX_UUID

  # Pipe a downloaded file
  curl -s https://example.com/episode.wav | quillora process - --wait

  # Pipe from ffmpeg
  ffmpeg -i video.mp4 -f wav - | quillora process - --input-format wav --wait

  # Intro/outro and speech recognition
  quillora process episode.wav --intro intro.wav --outro outro.wav \
    --speech-recognition --wait

  # Multitrack production
  quillora process --track id=host,file=host.wav --track id=guest,file=guest.wav \
    --output flac --wait

  # Chapter markers
  quillora process episode.wav --chapter 0=Intro --chapter 68.5=Interview \
    --chapter start=300,title=Outro,url=https://example.com

  # Chapters file
  quillora process episode.wav --chapters-file chapters.txt

  # Scripting
  UUID=$(quillora process episode.wav --quiet))";
  // No argument is allowed because --track, --preset or --from-json can stand in for it;
  // validateProductionInput catches the case where nothing is given.
  process.Args = cli::ArgRule::AtMost(1);
  // The flags are bound to fields of this object and the callback shares ownership of it, so it
  // stays alive after this function returns. Each command has its own, which keeps their values
  // apart.
  auto po = std::make_shared<ProductionOptions>();
  addProductionFlags(process, po->body, run);
  addWorkflowFlags(process, po->wait, po->download);
  addDryRunFlag(process, po->dryRun);
  addNewProductionFlags(process, *po);
  process.Run = [&run, po](cli::Invocation& inv) -> Status {
    return runProcess(*po, inv.args, run);
  };

  auto& createCmd = root.Add("create [INPUT | -]", "Create a production without starting");
  createCmd.Long =
      R"(Create a production without starting it.

Like 'process', but does not start processing. Useful when you want to
review the production before starting, or manage the workflow in steps.

A default mp3 output is added automatically when no --output, --preset,
or --from-json is specified. Denoise with dynamic mode is enabled by
default for singletrack productions.

Input can also be "-" to read audio from stdin.)";
  createCmd.Example =
      R"(  # With metadata
  quillora create episode.wav --title "Episode 42"

  # With a preset
  quillora create episode.wav --preset "My Podcast"

  # Multiple outputs with publishing
  quillora create episode.wav --output mp3 --output flac --publish SERVICE_UUID

  # Remote file by URL
  quillora create https://example.com/episode.wav

  # Pipe audio
  cat episode.wav | quillora create -

  # Intro/outro and speech recognition
  quillora create episode.wav --intro intro.wav --outro outro.wav --speech-recognition

  # Multitrack production
  quillora create --track id=host,file=host.wav --track id=guest,file=guest.wav

  # From a JSON document
  quillora create --from-json production.json

  # Create and start later (scripting)
  UUID=$(quillora create episode.wav --quiet)
  quillora start "$UUID" --wait --download)";
  createCmd.Args = cli::ArgRule::AtMost(1);
  auto co = std::make_shared<ProductionOptions>();
  // No wait or download flags are added, since runCreate does not read them.
  addProductionFlags(createCmd, co->body, run);
  addDryRunFlag(createCmd, co->dryRun);
  addNewProductionFlags(createCmd, *co);
  createCmd.Run = [&run, co](cli::Invocation& inv) -> Status {
    return runCreate(*co, inv.args, run);
  };

  auto& update = root.Add("update <uuid> [INPUT]", "Update an existing production");
  update.Long =
      R"(Update an existing production.

Modifies metadata, outputs, algorithms, or other settings on a production
that has already been created. Use --reset-data to clear all fields first.

Only explicitly provided flags are sent — no default output format or
algorithm settings are injected, preserving the production's existing
configuration.)";
  update.Example =
      R"(  # Metadata
  quillora update UUID --title "New Title" --artist "Host"

  # Output format
  quillora update UUID --output format=flac

  # Publishing
  quillora update UUID --publish SERVICE_UUID

  # Algorithms
  quillora update UUID --loudness -23 --denoise-method speech_isolation

  # Speech recognition
  quillora update UUID --speech-recognition --shownotes

  # Chapter markers
  quillora update UUID --chapter 0=Intro --chapter 68.5=Interview

  # Replace the input file
  quillora update UUID new-episode.wav

  # Replace the input file and discard editor edits
  quillora update UUID new-episode.wav --reset-edits

  # Reset everything from a JSON document
  quillora update UUID --reset-data --from-json new-config.json)";
  // The lower bound of 1 is what lets runUpdate read args[0] without a check; the optional second
  // argument is the new input.
  update.Args = cli::ArgRule::Between(1, 2).firstId();
  auto uo = std::make_shared<ProductionOptions>();
  addProductionFlags(update, uo->body, run);
  addDryRunFlag(update, uo->dryRun);
  // This flag and the other resets below are bound to the body options, so they travel through
  // buildBody like the ordinary settings.
  update.BoolOpt("reset-data", 0, "Reset all production data before applying changes")
      .Bind(uo->body.resetData);
  update
      .BoolOpt("reset-edits", 0,
               "Discard audio editor edits (cuts, noise regions, gain curve) and transcript "
               "editor edits so they are computed anew for a new input file (chapters are "
               "kept)")
      .Bind(uo->body.resetEdits);
  update.BoolOpt("reset-cover-image", 0, "Remove the cover image").Bind(uo->body.resetCoverImage);
  update.StringOpt("preset-cover-image", 0, "", "Copy cover image from preset UUID")
      .Bind(uo->body.presetCoverImage);
  update.Run = [&run, uo](cli::Invocation& inv) -> Status { return runUpdate(*uo, inv.args, run); };
  // The first argument is completed from productions, the following one from files, matching
  // "<uuid> [INPUT]".
  update.ValidArgsFunction = cli::FirstArg(productionCompletion(run), cli::FileCompletion());
}

}  // namespace quillora::cmd
