#include "cmd/process.hpp"

#include <ostream>

#include "cli/completion.hpp"
#include "cmd/body.hpp"
#include "cmd/errors.hpp"
#include "cmd/productions.hpp"
#include "flags/parsers.hpp"
#include "json/json.hpp"
#include "output/output.hpp"
#include "text/text.hpp"
#include "tty/tty.hpp"

namespace quillora::cmd {

using nlohmann::json;

void addWaitFlags(cli::Command& cmd) {
  cmd.BoolOpt("wait", 'w', "Wait until processing finishes");
  cmd.IntOpt("wait-timeout", 0, 3600, "Wait timeout in seconds");
  cmd.IntOpt("wait-interval", 0, 5, "Polling interval in seconds");
  cmd.BoolOpt("verbose", 'v', "Show detailed status during wait");
}

void addWorkflowFlags(cli::Command& cmd) {
  addWaitFlags(cmd);
  cmd.BoolOpt("download", 'd', "Download output files after processing");
  cmd.StringOpt("download-dir", 0, ".", "Download directory");
  cmd.BoolOpt("overwrite", 0, "Overwrite existing files when downloading");
}

void addDryRunFlag(cli::Command& cmd) {
  cmd.BoolOpt("dry-run", 0, "Print JSON body without making API calls");
}

std::string resolveDownloadDir(const cli::Command& cmd, const Run& run) {
  for (const char* name : {"download-dir", "dir"})
    if (const cli::Option* o = cmd.Lookup(name); o != nullptr && o->Changed()) return o->String();
  if (!run.loadedConfig.DownloadDir.empty()) return run.loadedConfig.DownloadDir;
  for (const char* name : {"download-dir", "dir"})
    if (const cli::Option* o = cmd.Lookup(name)) return o->String();
  return ".";
}

Status printDryRun(const Run& run, const json& body) {
  auto text = quillora::json::WriteJSON(body, true);
  if (!text) return fail(text.error());
  *run.io.out << *text << "\n";
  if (!*run.io.out) return fail("writing dry-run output: write error");
  return {};
}

void injectDefaults(const cli::Command& cmd, json& body, const std::string& fromJSON) {
  if (!fromJSON.empty() || body.contains("preset") || body.contains("is_multitrack")) return;
  if (!body.contains("algorithms") || !body["algorithms"].is_object())
    body["algorithms"] = json::object();
  json& algos = body["algorithms"];
  if (!cmd.Changed("denoise")) algos["denoise"] = true;
  if (!cmd.Changed("denoise-method")) algos["denoisemethod"] = "dynamic";
  if (!cmd.Changed("filter-method")) algos["filtermethod"] = "autoeq";
}

namespace {

void openProductionInBrowser(const Run& run, const std::string& uuid) {
  std::string address = webBaseURL(run) + "/engine/status/" + uuid;
  *run.io.err << "Opening " << text::Printable(address) << "\n";
  (void)tty::openBrowser(address);
}

// The captures of standard input and of inputs that are not regular files; they go when the
// command ends, on every path.
using Captures = std::vector<interrupt::OwnedFile>;

Status readStdinIfRequested(const Run& run, const cli::Command& cmd, std::vector<std::string>& args,
                            Captures& captures) {
  if (args.empty() || args[0] != "-") return {};
  if (run.io.inIsTerminal)
    return fail("stdin is a terminal; pipe audio data or provide a file path");
  auto file = workflow::ReadStdinToTempFile(run.io, cmd.Lookup("input-format")->String());
  if (!file) return fail(file.error());
  args[0] = file->path();
  captures.push_back(std::move(*file));
  return {};
}

// Directories are refused; pipes and devices are read into temporary files now.
Status captureSpecialInputs(const Run& run, workflow::UploadPlan& plan, const std::string& format,
                            Captures& captures) {
  auto files = workflow::CaptureSpecialInputs(plan, format.empty() ? ".wav" : "." + format);
  if (!files) return fail(handleError(run, files.error()));
  for (auto& f : *files) captures.push_back(std::move(f));
  return {};
}

void applyDefaultPreset(cli::Command& cmd, const Run& run) {
  if (cmd.Changed("preset") || run.loadedConfig.DefaultPreset.empty()) return;
  const std::string& preset = run.loadedConfig.DefaultPreset;
  (void)cmd.Lookup("preset")->Set(preset);
  output::Yellow.Write(*run.io.err, "Warning: Using default preset " + preset + " (from config)\n");
}

struct ProductionBody {
  json body;
  workflow::UploadPlan plan;
};

Result<ProductionBody> buildProductionBody(cli::Command& cmd, Run& run,
                                           const std::vector<std::string>& inputs,
                                           const std::string& action) {
  auto built = buildBody(cmd, run, false);
  if (!built) return fail(built.error());
  json body = std::move(built->body);
  if (!action.empty()) body["action"] = action;
  const bool onService = cmd.Changed("service");
  std::string mainInput;
  if (!inputs.empty() && cmd.Lookup("track")->List().empty()) mainInput = inputs[0];
  if (!mainInput.empty() && !workflow::IsLocalFile(mainInput, onService))
    body["input_file"] = mainInput;
  auto plan = workflow::ClassifyInputs(body, mainInput, onService);
  return ProductionBody{std::move(body), std::move(plan)};
}

Status injectSegments(const cli::Command& cmd, const Run& run, json& body) {
  const auto& values = cmd.Lookup("segment")->List();
  if (values.empty()) return {};
  json segments = json::array();
  for (auto& v : values) {
    auto seg = flags::ParseSegment(v);
    if (!seg) return fail(usageError(run, seg.error()));
    json s = {{"start", seg->Start}, {"stop", seg->Stop}};
    if (!seg->DenoiseMethod.empty()) s["denoisemethod"] = seg->DenoiseMethod;
    if (!seg->FilterMethod.empty()) s["filtermethod"] = seg->FilterMethod;
    if (seg->DenoiseAmount) s["denoiseamount"] = *seg->DenoiseAmount;
    if (seg->DeverbAmount) s["deverbamount"] = *seg->DeverbAmount;
    if (seg->DebreathAmount) s["debreathamount"] = *seg->DebreathAmount;
    segments.push_back(std::move(s));
  }
  if (!body.contains("algorithms") || !body["algorithms"].is_object())
    body["algorithms"] = json::object();
  body["algorithms"]["segments"] = std::move(segments);
  return {};
}

Status validateProductionInput(const cli::Command& cmd, const Run& run, const json& body,
                               const workflow::UploadPlan& plan) {
  if (plan.HasUploads()) return {};
  for (auto& [key, value] : body.items())
    if (key != "action") return {};
  return fail(usageError(
      run, Error("no input provided: specify a file, URL, --preset, --from-json, --service, or "
                 "--track\nRun 'quillora " +
                 cmd.Name() + " --help' for usage details")));
}

std::string hintForCreateError(const json& body) {
  auto it = body.find("preset");
  if (it != body.end() && it->is_string() && !it->get<std::string>().empty())
    return presetHint(it->get<std::string>());
  return "";
}

// The shared first steps of process and create: the finished body and its upload plan, or
// an error that has been reported.
Result<ProductionBody> prepareNewProduction(cli::Invocation& inv, Run& run,
                                            const std::string& action, Captures& captures) {
  cli::Command& cmd = inv.command;
  if (auto st = readStdinIfRequested(run, cmd, inv.args, captures); !st)
    return fail(usageError(run, st.error()));
  applyDefaultPreset(cmd, run);
  auto built = buildProductionBody(cmd, run, inv.args, action);
  if (!built) return fail(handleError(run, built.error()));
  if (auto st = injectSegments(cmd, run, built->body); !st) return fail(st.error());
  if (auto st = validateProductionInput(cmd, run, built->body, built->plan); !st)
    return fail(st.error());
  if (auto st =
          captureSpecialInputs(run, built->plan, cmd.Lookup("input-format")->String(), captures);
      !st)
    return fail(st.error());
  const std::string fromJSON = cmd.Lookup("from-json")->String();
  json& body = built->body;
  if (!body.contains("output_files") && !body.contains("preset") && fromJSON.empty())
    body["output_files"] = json::array({{{"format", "mp3"}}});
  injectDefaults(cmd, body, fromJSON);
  return built;
}

// Creates the production; a failure after creation still shows the production.
Result<workflow::CreateProductionResult> create(Run& run, ProductionBody& built, bool start) {
  auto [result, err] =
      workflow::CreateProduction(*run.apiClient, run.io, built.body, built.plan, start);
  if (!result) return fail(handleErrorWithHint(run, *err, hintForCreateError(built.body)));
  if (err) {
    outputResult(run, result->Data);
    return fail(handleError(run, *err));
  }
  return *result;
}

}  // namespace

Status waitAndDownload(const cli::Command& cmd, Run& run, const std::string& uuid,
                       const json& data) {
  if (!cmd.Lookup("wait")->Bool()) {
    outputResult(run, data);
    return {};
  }
  outputResultBrief(run, data);
  workflow::WaitOptions opts;
  opts.timeout = std::chrono::seconds(cmd.Lookup("wait-timeout")->Int());
  opts.interval = std::chrono::seconds(cmd.Lookup("wait-interval")->Int());
  opts.verbose = cmd.Lookup("verbose")->Bool();
  auto result = workflow::Wait(*run.apiClient, run.io, run.clock, uuid, opts);
  if (!result) return fail(handleErrorWithHint(run, result.error(), productionHint(uuid)));
  // A wait that ended without reading the production has nothing more to show.
  const bool read = !(result->Data.is_binary() && result->Data.get_binary().empty());
  if (read && run.mode != OutputMode::ModeQuiet) outputResult(run, result->Data);
  if (int code = result->Code; code != 0)
    return fail(makeExitError(errorf("exited with code {}", code), code));
  const cli::Option* download = cmd.Lookup("download");
  if (download == nullptr || !download->Bool()) return {};
  workflow::DownloadOptions dl;
  dl.dir = resolveDownloadDir(cmd, run);
  dl.overwrite = cmd.Lookup("overwrite")->Bool();
  if (auto st = workflow::DownloadOutputFiles(*run.apiClient, run.io, uuid, dl); !st)
    return fail(handleError(run, st.error()));
  return {};
}

void addProcessCommands(cli::Command& root, Run& run) {
  auto& process =
      root.Add("process [INPUT | -]", "Create a production and start processing immediately");
  process.Long =
      "Create a production and start processing immediately.\n\nThis is the main command for "
      "processing audio. It creates a production,\nuploads local files if needed, and starts "
      "processing in one step.\n\nInput can be a local file, a URL, a file on an external "
      "service, or \"-\"\nto read audio from stdin (useful for piping from curl, ffmpeg, "
      "etc.).\nWhen using stdin, use --input-format to specify the audio format\n(default: "
      "wav).\n\nA default mp3 output is added automatically when no --output, --preset,\nor "
      "--from-json is specified. Use --output to override with different\nformats or "
      "options.\n\nAdd --wait to block until processing completes, and --download to fetch "
      "results.\n\nBoolean algorithm flags like --leveler, --filtering, --denoise are enabled "
      "by\ndefault on the server. Use --flag=false to explicitly disable them (e.g.\n"
      "--leveler=false). The CLI enables --denoise and --denoise-method=dynamic by\ndefault for "
      "singletrack productions.";
  process.Example =
      "  # Simple processing (default output: mp3)\n"
      "  quillora process episode.wav --wait --download\n\n"
      "  # With a preset\n"
      "  quillora process episode.wav --preset \"My Podcast\" --wait --download\n\n"
      "  # Open the result in the browser\n"
      "  quillora process episode.wav --wait --open\n\n"
      "  # With metadata\n"
      "  quillora process episode.wav --title \"Episode 42\" --wait\n\n"
      "  # Multiple outputs with publishing\n"
      "  quillora process episode.wav --output mp3 --output format=flac \\\n"
      "    --publish SOUNDCLOUD_UUID --wait --download\n\n"
      "  # Remote file by URL\n"
      "  quillora process https://example.com/episode.wav --wait\n\n"
      "  # File on an external service\n"
      "  quillora process /path/on/dropbox.wav --service DROPBOX_UUID\n\n"
      "  # Pipe a downloaded file\n"
      "  curl -s https://example.com/episode.wav | quillora process - --wait\n\n"
      "  # Pipe from ffmpeg\n"
      "  ffmpeg -i video.mp4 -f wav - | quillora process - --input-format wav --wait\n\n"
      "  # Intro/outro and speech recognition\n"
      "  quillora process episode.wav --intro intro.wav --outro outro.wav \\\n"
      "    --speech-recognition --wait\n\n"
      "  # Multitrack production\n"
      "  quillora process --track id=host,file=host.wav --track id=guest,file=guest.wav \\\n"
      "    --output flac --wait\n\n"
      "  # Chapter markers\n"
      "  quillora process episode.wav --chapter 0=Intro --chapter 68.5=Interview \\\n"
      "    --chapter start=300,title=Outro,url=https://example.com\n\n"
      "  # Chapters file\n"
      "  quillora process episode.wav --chapters-file chapters.txt\n\n"
      "  # Scripting\n"
      "  UUID=$(quillora process episode.wav --quiet)";
  process.Args = cli::ArgRule::AtMost(1);
  addProductionFlags(process);
  addWorkflowFlags(process);
  addDryRunFlag(process);
  process.BoolOpt("open", 'o', "Open production in browser after creation");
  process.StringOpt("input-format", 0, "", "Audio format when reading from stdin (default: wav)");
  process.Run = [&run](cli::Invocation& inv) -> Status {
    Captures captures;
    auto built = prepareNewProduction(inv, run, "start", captures);
    if (!built) return fail(built.error());
    if (inv.command.Lookup("dry-run")->Bool()) return printDryRun(run, built->body);
    auto result = create(run, *built, true);
    if (!result) return fail(result.error());
    if (auto st = waitAndDownload(inv.command, run, result->UUID, result->Data); !st) return st;
    if (inv.command.Lookup("open")->Bool()) openProductionInBrowser(run, result->UUID);
    return {};
  };

  auto& createCmd = root.Add("create [INPUT | -]", "Create a production without starting");
  createCmd.Long =
      "Create a production without starting it.\n\nLike 'process', but does not start "
      "processing. Useful when you want to\nreview the production before starting, or manage "
      "the workflow in steps.\n\nA default mp3 output is added automatically when no --output, "
      "--preset,\nor --from-json is specified. Denoise with dynamic mode is enabled by\ndefault "
      "for singletrack productions.\n\nInput can also be \"-\" to read audio from stdin.";
  createCmd.Example =
      "  # With metadata\n"
      "  quillora create episode.wav --title \"Episode 42\"\n\n"
      "  # With a preset\n"
      "  quillora create episode.wav --preset \"My Podcast\"\n\n"
      "  # Multiple outputs with publishing\n"
      "  quillora create episode.wav --output mp3 --output flac --publish SERVICE_UUID\n\n"
      "  # Remote file by URL\n"
      "  quillora create https://example.com/episode.wav\n\n"
      "  # Pipe audio\n"
      "  cat episode.wav | quillora create -\n\n"
      "  # Intro/outro and speech recognition\n"
      "  quillora create episode.wav --intro intro.wav --outro outro.wav --speech-recognition\n\n"
      "  # Multitrack production\n"
      "  quillora create --track id=host,file=host.wav --track id=guest,file=guest.wav\n\n"
      "  # From a JSON document\n"
      "  quillora create --from-json production.json\n\n"
      "  # Create and start later (scripting)\n"
      "  UUID=$(quillora create episode.wav --quiet)\n"
      "  quillora start \"$UUID\" --wait --download";
  createCmd.Args = cli::ArgRule::AtMost(1);
  addProductionFlags(createCmd);
  addDryRunFlag(createCmd);
  createCmd.BoolOpt("open", 'o', "Open production in browser after creation");
  createCmd.StringOpt("input-format", 0, "", "Audio format when reading from stdin (default: wav)");
  createCmd.Run = [&run](cli::Invocation& inv) -> Status {
    Captures captures;
    auto built = prepareNewProduction(inv, run, "save", captures);
    if (!built) return fail(built.error());
    if (inv.command.Lookup("dry-run")->Bool()) return printDryRun(run, built->body);
    auto result = create(run, *built, false);
    if (!result) return fail(result.error());
    outputResult(run, result->Data);
    if (inv.command.Lookup("open")->Bool()) openProductionInBrowser(run, result->UUID);
    return {};
  };

  auto& update = root.Add("update <uuid> [INPUT]", "Update an existing production");
  update.Long =
      "Update an existing production.\n\nModifies metadata, outputs, algorithms, or other "
      "settings on a production\nthat has already been created. Use --reset-data to clear all "
      "fields first.\n\nOnly explicitly provided flags are sent \u2014 no default output format "
      "or\nalgorithm settings are injected, preserving the production's existing\nconfiguration.";
  update.Example =
      "  # Metadata\n"
      "  quillora update UUID --title \"New Title\" --artist \"Host\"\n\n"
      "  # Output format\n"
      "  quillora update UUID --output format=flac\n\n"
      "  # Publishing\n"
      "  quillora update UUID --publish SERVICE_UUID\n\n"
      "  # Algorithms\n"
      "  quillora update UUID --loudness -23 --denoise-method speech_isolation\n\n"
      "  # Speech recognition\n"
      "  quillora update UUID --speech-recognition --shownotes\n\n"
      "  # Chapter markers\n"
      "  quillora update UUID --chapter 0=Intro --chapter 68.5=Interview\n\n"
      "  # Replace the input file\n"
      "  quillora update UUID new-episode.wav\n\n"
      "  # Replace the input file and discard editor edits\n"
      "  quillora update UUID new-episode.wav --reset-edits\n\n"
      "  # Reset everything from a JSON document\n"
      "  quillora update UUID --reset-data --from-json new-config.json";
  update.Args = cli::ArgRule::Between(1, 2).firstId();
  addProductionFlags(update);
  addDryRunFlag(update);
  update.BoolOpt("reset-data", 0, "Reset all production data before applying changes");
  update.BoolOpt("reset-edits", 0,
                 "Discard audio editor edits (cuts, noise regions, gain curve) and transcript "
                 "editor edits so they are computed anew for a new input file (chapters are "
                 "kept)");
  update.BoolOpt("reset-cover-image", 0, "Remove the cover image");
  update.StringOpt("preset-cover-image", 0, "", "Copy cover image from preset UUID");
  update.Run = [&run](cli::Invocation& inv) -> Status {
    const std::string uuid = inv.args[0];
    std::vector<std::string> inputs(inv.args.begin() + 1, inv.args.end());
    auto built = buildProductionBody(inv.command, run, inputs, "");
    if (!built) return fail(handleError(run, built.error()));
    if (auto st = injectSegments(inv.command, run, built->body); !st) return st;
    Captures captures;
    if (auto st = captureSpecialInputs(run, built->plan, "", captures); !st) return st;
    if (inv.command.Lookup("dry-run")->Bool()) return printDryRun(run, built->body);
    auto [data, err] =
        workflow::UpdateProduction(*run.apiClient, run.io, uuid, built->body, built->plan);
    if (err) return fail(handleErrorWithHint(run, *err, productionHint(uuid)));
    outputResult(run, data);
    return {};
  };
  update.ValidArgsFunction = cli::FirstArg(productionCompletion(run), cli::FileCompletion());

  for (cli::Command* cmd : {&process, &createCmd, &update}) {
    cmd->Lookup("preset")->CompleteWith(presetNameCompletion(run));
    cmd->Lookup("service")->CompleteWith(serviceCompletion(run));
  }
}

}  // namespace quillora::cmd
