/*
 * Turns the production options of a command line into the JSON body of a production or preset.
 * addProductionFlags registers the options and binds them to the fields of a BodyOptions; once the
 * parser has filled that struct, buildBody reads it. buildBody refuses non-finite numbers first,
 * collects the options in a Builder, then works on the finished JSON: the automatic speech
 * language, the algorithms, the --from-json source and last the project's defaults. The first
 * failure ends the build, so a caller gets a whole body or an error. With forPreset set, the parts
 * that belong to a single production are passed over without an error.
 */
#include "cmd/body.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "builder/algo_registry.hpp"
#include "builder/builder.hpp"
#include "builder/merge.hpp"
#include "builder/simple_flags.hpp"
#include "cmd/errors.hpp"
#include "flagdefs/algo.hpp"
#include "text/text.hpp"

namespace quillora::cmd {
namespace {

using nlohmann::json;

// The help texts are raw literals, so their line breaks and indentation reach the user as typed.
// They only describe the syntax: the values are read by the flags::Parse functions that buildBody
// calls, so a key added there has to be added here by hand.
constexpr const char* kOutputHelp =
    R"(Output file (repeatable). Examples:
    --output mp3
    --output format=mp3,bitrate=128,suffix=-web
    --output format=wav,mono_mixdown=true,filename=out.wav
  Formats: mp3, mp3-vbr, aac, vorbis, opus, flac, alac,
    wav, wav-24bit, video, audiogram, input, tracks,
    speech, subtitle, transcript
  Keys: bitrate (kbps), mono_mixdown (bool),
    split_on_chapters (bool), suffix, ending, filename,
    outgoing_services (comma-separated service UUIDs)
  Subtitle burn-in (video format, needs speech recognition):
    --output format=video,subtitles=on,subtitle_font=anton,subtitle_font_size=30
  Subtitle keys: subtitles (bool; auto-on if any styling key is set),
    subtitle_font (slug), subtitle_font_size (8-200),
    subtitle_bold/italic/underline/uppercase (bool),
    subtitle_color/subtitle_highlight_color (#rrggbb),
    subtitle_style_mode (plain|color_outline|white_outline|color_bg|white_bg),
    subtitle_h_align (left|center|right),
    subtitle_v_align (top|middle|raised_bottom|bottom),
    subtitle_word_highlight (none|karaoke|reveal|highlight|highlight_bold|border|glow))";
constexpr const char* kPublishHelp =
    R"(Publish to external service (repeatable). Examples:
    --publish SERVICE_UUID
    --publish uuid=SC_UUID,sharing=private
  Keys: uuid (required), sharing (public|private),
    downloadable (bool), track_type, privacy,
    category, draft (bool), embeddable (bool),
    distribution (everywhere|no_story|secret),
    type (normal|trailer|bonus), show, podcast)";
constexpr const char* kTrackHelp =
    R"(Multitrack audio track (repeatable). Example:
    --track id=host,file=host.wav,denoise=true,pan=L10
  Keys: id (label), file (path/URL), service (UUID),
    offset (seconds, track start time), keep_offset (bool,
    --sync-tracks keeps the offset of this track)
  Algorithm keys: filtering, filtermethod, denoise,
    denoisemethod, denoiseamount, deverbamount,
    debreathamount, dehum, dehumamount, backforeground,
    backgroundgain, ducking_fadetime, gain,
    levelerstrength, compressor, pan, msclassifier,
    loop_trim)";
constexpr const char* kIntroHelp =
    R"(Intro played before main audio (repeatable). Examples:
    --intro intro.wav
    --intro file=intro.wav,offset=2.5
    --intro file=intro.wav,backforeground=ducking,backgroundgain=-20,ducking_fadetime=750
  Keys: file (path/URL), service (UUID),
    offset (overlap with main audio, seconds), id,
    backforeground (foreground|background|ducking, default foreground),
    backgroundgain (dB integer, default -18, allowed: -3,-6,-8,-10,-12,-14,-16,-18,-20,-22,-24,-26, only when backforeground != foreground),
    ducking_fadetime (ms integer, default 500, allowed: 125,250,375,500,750,1000,1500,2000, only when backforeground=ducking))";
constexpr const char* kOutroHelp =
    R"(Outro played after main audio (repeatable). Examples:
    --outro outro.wav
    --outro file=outro.wav,offset=3.0
    --outro file=outro.wav,backforeground=background,backgroundgain=-22
  Keys: file (path/URL), service (UUID),
    offset (overlap with main audio, seconds), id,
    backforeground (foreground|background|ducking, default foreground),
    backgroundgain (dB integer, default -18, allowed: -3,-6,-8,-10,-12,-14,-16,-18,-20,-22,-24,-26, only when backforeground != foreground),
    ducking_fadetime (ms integer, default 500, allowed: 125,250,375,500,750,1000,1500,2000, only when backforeground=ducking))";
// By these texts offset has two meanings: for an intro or outro it is the overlap with the main
// audio, for an insert the position inside it.
constexpr const char* kInsertHelp =
    R"(Insert audio at a position (repeatable). Example:
    --insert file=jingle.wav,offset=120.5
  Keys: file (path/URL), service (UUID),
    offset (position in main audio, seconds), id)";
constexpr const char* kChapterHelp =
    R"(Chapter marker (repeatable). Formats:
    SECONDS=TITLE             (e.g. 12.5=Intro)
    start=SEC,title=TEXT[,url=URL][,image=URL]
  Start in seconds, converted to HH:MM:SS.mmm.)";
constexpr const char* kChaptersFileHelp =
    R"(Chapters from file or URL. File format (one per line):
    HH:MM:SS.mmm Title <optional_url>
  Lines starting with # are ignored.)";
constexpr const char* kCutHelp =
    R"(Remove audio region (repeatable, seconds). Examples:
    --cut 10.5:30.2       (remove 10.5s to 30.2s)
    --cut 0:5 --cut 120:125   (multiple cuts))";
constexpr const char* kSegmentHelp =
    R"(Per-region denoise settings (repeatable). Example:
    --segment "start=0,stop=20,denoisemethod=music"
  Keys: start, stop (required, seconds),
    denoisemethod (speech|music|classic|off),
    denoiseamount, deverbamount, debreathamount,
    filtermethod (hipfilter|autoeq|bwe|studiovoice|off).
  Note: segment denoisemethod values differ from
  --denoise-method (which uses classic|static|dynamic|
  speech_isolation).
  Segments must be contiguous (no gaps/overlaps).)";

// Parses every value of a list option in order; the first failure ends it.
template <class T, class Parse>
Result<std::vector<T>> parseAll(const flags::Strings& values, Parse parse) {
  // An option that was not given yields an empty vector, not an error. On a failure the values
  // already parsed are dropped with this vector, so no caller sees half a list.
  std::vector<T> out;
  for (const std::string& v : values) {
    auto parsed = parse(v);
    if (!parsed) return fail(parsed.error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

// Parses the values as the given kind and appends them to out. The appending waits until the whole
// list has parsed, so a bad value leaves out as it was. The intro, outro and insert calls share
// one vector this way.
Status addMultiInputs(const flags::Strings& values, std::string_view kind,
                      std::vector<flags::MultiInputFlag>& out) {
  auto parsed = parseAll<flags::MultiInputFlag>(
      values, [&](const std::string& v) { return flags::ParseMultiInput(v, kind); });
  if (!parsed) return fail(parsed.error());
  for (auto& m : *parsed) out.push_back(std::move(m));
  return {};
}

// The command-line parser takes "inf" and "nan" for real options, but a body holding them
// cannot be written as JSON: refuse them before anything is built.
Status checkFinite(const flags::AnyFlag& value, std::string_view name) {
  // get_if gives null for a flag of another type, so the callers can hand over whole tables
  // without sorting out the real-valued rows.
  const auto* real = std::get_if<flags::Flag<double>>(&value);
  // An option that was not given passes, whatever its value holds.
  if (real == nullptr || !real->set || std::isfinite(real->value)) return {};
  // The message quotes the text the user typed, not the parsed number.
  return fail(errorf("invalid argument {} for {} flag: not a finite number",
                     text::Quote(real->text), text::Quote("--" + std::string(name))));
}

// Values and definitions are paired by row number alone, so o.simple and o.algos must keep the
// order and at least the length of their tables.
Status checkRealOptions(const BodyOptions& o, bool forPreset) {
  for (std::size_t row = 0; row < builder::SimpleFlagDefs.size(); ++row) {
    const auto& d = builder::SimpleFlagDefs[row];
    // A preset passes over production-only rows, so a non-finite number there does not stop it.
    if (forPreset && d.ProductionOnly) continue;
    if (auto st = checkFinite(o.simple[row], d.Name); !st) return st;
  }
  // The algorithm table has no such exception: its rows are checked for presets too.
  for (std::size_t row = 0; row < flagdefs::AlgoFlagDefs.size(); ++row)
    if (auto st = checkFinite(o.algos[row], flagdefs::AlgoFlagDefs[row].Name); !st) return st;
  return {};
}

// Speech recognition without a language or service of its own detects the language.
bool wantsAutoLanguage(const BodyOptions& o) {
  using builder::SimpleRow;
  // The plain switch counts by its value, the other four by having been changed. So --keyword
  // without --speech-recognition is enough to ask for speech recognition.
  const bool asked = *o.speechRecognition || flags::Changed(o.simple[SimpleRow("shownotes")]) ||
                     flags::Changed(o.simple[SimpleRow("keyword")]) ||
                     flags::Changed(o.simple[SimpleRow("speaker-diarization-speakers")]) ||
                     flags::Changed(o.simple[SimpleRow("speaker-diarization-names")]);
  // Either a language or a service turns the automatic choice off: --shownotes alone gives true,
  // --shownotes with a --speech-service gives false.
  return asked && o.simpleFlag<std::string>(SimpleRow("speech-language"))->empty() &&
         o.simpleFlag<std::string>(SimpleRow("speech-service"))->empty();
}

// Registers one table row under the type it names and returns the option itself, so that the
// caller can go on to add completion and a binding.
cli::Option& addSimpleOption(cli::Command& cmd, const builder::SimpleFlagDef& d) {
  std::string name(d.Name);
  std::string usage(d.Usage);
  switch (d.Type) {
    case builder::FlagType::String:
      return cmd.StringOpt(std::move(name), d.Shorthand, "", std::move(usage));
    case builder::FlagType::Int:
      return cmd.IntOpt(std::move(name), d.Shorthand, 0, std::move(usage));
    case builder::FlagType::Float:
      return cmd.FloatOpt(std::move(name), d.Shorthand, 0, std::move(usage));
    case builder::FlagType::Bool:
      return cmd.BoolOpt(std::move(name), d.Shorthand, std::move(usage));
    // Lists leave the switch for the return at the end, which gives every path a return value. A
    // new FlagType without a case of its own would also end there and become a list option.
    case builder::FlagType::StringList:
      break;
  }
  return cmd.ListOpt(std::move(name), d.Shorthand, std::move(usage));
}

// The counterpart for algorithm rows. They have no shorthand, hence the 0 in its place, and text
// is the type that falls through to the last return.
cli::Option& addAlgoOption(cli::Command& cmd, const flagdefs::AlgoFlagDef& d) {
  std::string name(d.Name);
  std::string usage(d.Usage);
  switch (d.Type) {
    case flagdefs::AlgoValueKind::Switch:
      return cmd.BoolOpt(std::move(name), 0, std::move(usage));
    case flagdefs::AlgoValueKind::Integer:
      return cmd.IntOpt(std::move(name), 0, 0, std::move(usage));
    case flagdefs::AlgoValueKind::Real:
      return cmd.FloatOpt(std::move(name), 0, 0, std::move(usage));
    case flagdefs::AlgoValueKind::Text:
      break;
  }
  return cmd.StringOpt(std::move(name), 0, "", std::move(usage));
}

// Registers one option per table row, in table order, bound to the row's value.
template <class Defs, class Values, class Register>
void registerTable(const Defs& defs, Values& values, Register add) {
  // Row n of the table is bound to values[n], the same pairing that checkRealOptions and the table
  // builders rely on.
  for (std::size_t row = 0; row < defs.size(); ++row) add(defs[row]).Bind(values[row]);
}

}  // namespace

// Binds the options to o, so the same object has to be passed to buildBody after parsing. The
// reset and preset cover image fields that buildBody also reads are not bound here; they count
// only if something else sets them.
void addProductionFlags(cli::Command& cmd, BodyOptions& o, Run& run) {
  registerTable(builder::SimpleFlagDefs, o.simple,
                [&](const builder::SimpleFlagDef& d) -> cli::Option& {
                  // The lambda spells out its reference return type: with plain deduction it would
                  // return a copy, and Bind would then act on that copy instead of the registered
                  // option.
                  cli::Option& opt = addSimpleOption(cmd, d);
                  // Completion is attached by name, so renaming one of these two rows in the table
                  // loses its completion without any compile error.
                  if (d.Name == "preset") opt.CompleteWith(presetNameCompletion(run));
                  if (d.Name == "service") opt.CompleteWith(serviceCompletion(run));
                  return opt;
                });
  cmd.StringOpt("from-json", 0, "", "Read config from JSON file or stdin (-)").Bind(o.fromJSON);
  cmd.ListOpt("output", 0, kOutputHelp).Bind(o.output);
  cmd.ListOpt("publish", 0, kPublishHelp).Bind(o.publish);
  cmd.ListOpt("track", 0, kTrackHelp).Bind(o.track);
  cmd.ListOpt("intro", 0, kIntroHelp).Bind(o.intro);
  cmd.ListOpt("outro", 0, kOutroHelp).Bind(o.outro);
  cmd.ListOpt("insert", 0, kInsertHelp).Bind(o.insert);
  cmd.ListOpt("chapter", 0, kChapterHelp).Bind(o.chapter);
  cmd.StringOpt("chapters-file", 0, "", kChaptersFileHelp).Bind(o.chaptersFile);
  cmd.ListOpt("cut", 0, kCutHelp).Bind(o.cut);
  cmd.ListOpt("segment", 0, kSegmentHelp).Bind(o.segment);
  cmd.BoolOpt("speech-recognition", 0, "Enable Whisper speech recognition (language: auto)")
      .Bind(o.speechRecognition);
  registerTable(
      flagdefs::AlgoFlagDefs, o.algos,
      [&](const flagdefs::AlgoFlagDef& d) -> cli::Option& { return addAlgoOption(cmd, d); });
}

// Builds the body and hands back the parsed tracks and inputs beside it. Nothing in o is changed.
Result<BuiltBody> buildBody(const BodyOptions& o, const Run& run, bool forPreset) {
  // This comes first because the JSON library writes a non-finite number as null, which would
  // quietly replace the user's value.
  if (auto st = checkRealOptions(o, forPreset); !st) return fail(st.error());

  builder::Builder b = builder::Builder::New();

  builder::SimpleFlagsJSON simple = builder::BuildSimpleFlagsJSON(o.simple, forPreset);
  for (auto& [key, value] : simple.TopLevel.items()) b.Set(key, value);
  // Metadata and speech settings are set only when they hold something, so options that were not
  // given leave no empty objects in the body.
  if (!simple.Metadata.empty()) b.Set("metadata", std::move(simple.Metadata));
  if (!simple.SpeechRecognition.empty()) {
    b.Set("speech_recognition", std::move(simple.SpeechRecognition));
  }

  // Multitrack is judged by --track alone, at a point where neither --from-json nor the project's
  // defaults have been merged.
  const bool multitrack = !o.track->empty();
  if (multitrack) b.Set("is_multitrack", true);

  // Which algorithm options are valid depends on the mode, so this check has to follow the line
  // that settles it. A mismatch is reported as a usage error.
  if (auto st = builder::ValidateAlgoMode(o.algos, multitrack); !st) {
    return fail(usageError(st.error()));
  }

  if (!forPreset) {
    const std::pair<const flags::Flag<bool>&, const char*> resets[] = {
        {o.resetData, "reset_data"},
        {o.resetEdits, "reset_edits"},
        {o.resetCoverImage, "reset_cover_image"},
    };
    for (const auto& [option, key] : resets) {
      // The test is whether the option was given, not whether it is true: an explicit false is
      // sent as false, an absent option leaves the key out.
      if (option.set) b.Set(key, *option);
    }
    if (o.presetCoverImage.set) b.Set("preset_cover_image", *o.presetCoverImage);
  }

  auto outputs = parseAll<flags::OutputFlag>(*o.output, flags::ParseOutput);
  if (!outputs) return fail(outputs.error());
  b.AddOutputFiles(*outputs);

  auto services = parseAll<flags::PublishFlag>(*o.publish, flags::ParsePublish);
  if (!services) return fail(services.error());
  b.AddOutgoingServices(*services);

  auto tracks = parseAll<flags::TrackFlag>(*o.track, flags::ParseTrack);
  if (!tracks) return fail(tracks.error());
  // Gathers intros, then outros, then inserts, each in command-line order.
  std::vector<flags::MultiInputFlag> inputs;
  if (auto st = addMultiInputs(*o.intro, "intro", inputs); !st) return fail(st.error());
  if (auto st = addMultiInputs(*o.outro, "outro", inputs); !st) return fail(st.error());
  // Intros and outros may be part of a preset; inserts are left out of it.
  if (!forPreset) {
    if (auto st = addMultiInputs(*o.insert, "insert", inputs); !st) return fail(st.error());
  }
  // Both lists are passed without a move because the result at the end still needs them.
  b.AddMultiInputFiles(*tracks, inputs);

  if (!forPreset) {
    auto chapters = parseAll<flags::ChapterFlag>(*o.chapter, flags::ParseChapter);
    if (!chapters) return fail(chapters.error());
    b.AddChapters(*chapters);
    if (const std::string& file = *o.chaptersFile; !file.empty()) {
      auto fromFile = flags::ParseChaptersFile(file);
      if (!fromFile) return fail(fromFile.error());
      // A file without chapter lines clears the chapters.
      b.Set("chapters", fromFile->is_array() && fromFile->empty() ? json() : std::move(*fromFile));
    }

    auto cuts = parseAll<std::pair<double, double>>(*o.cut, flags::ParseCut);
    if (!cuts) return fail(cuts.error());
    b.AddCuts(*cuts);
  }

  // The steps from here on edit the JSON itself, so a later Set on the builder would no longer
  // reach the body.
  json body = b.Build();

  if (!forPreset && wantsAutoLanguage(o)) {
    // Indexing creates the key as null when no speech option wrote it, and the next line turns
    // that into an object. An object already there keeps its other keys and only gains the
    // language.
    json& speech = body["speech_recognition"];
    if (!speech.is_object()) speech = json::object();
    speech["language"] = "auto";
  }

  // Added before the --from-json merge, so the algorithm options take part in it like the rest of
  // the command line.
  if (json algorithms = builder::BuildAlgoJSON(o.algos); !algorithms.empty()) {
    body["algorithms"] = std::move(algorithms);
  }

  // Presets take this merge too, unlike the project's defaults below. An empty source means that
  // the option was not given.
  if (const std::string& source = *o.fromJSON; !source.empty()) {
    auto merged = builder::MergeFromJSON(source, body, run.io);
    if (!merged) return fail(merged.error());
    body = std::move(*merged);
  }
  // The project's defaults lie under everything the command line says.
  if (json defaults = run.project().production; !forPreset && !defaults.empty()) {
    // Outputs asked for on the command line replace the project's, not add to them.
    if (auto it = body.find("output_files"); it != body.end() && it->is_array() && !it->empty())
      defaults.erase("output_files");
    // The body already includes --from-json here, so outputs from that source displace the
    // project's as well. With output_files missing or empty, the project's own list stays in the
    // defaults. They are a local copy, so the erase and the move do not touch the project.
    body = builder::mergeBody(std::move(defaults), body);
  }

  // The tracks and inputs come from the command-line options only. Entries that --from-json or the
  // project brought into the body are not among them.
  return BuiltBody{std::move(body), std::move(*tracks), std::move(inputs)};
}

}  // namespace quillora::cmd
