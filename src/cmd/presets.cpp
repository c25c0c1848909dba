// The preset group: list, get, create, update, delete, open and edit.
#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "client/client.hpp"
#include "cmd/commands.hpp"
#include "cmd/errors.hpp"
#include "cmd/results.hpp"
#include "json/json.hpp"
#include "text/text.hpp"
#include "workflow/workflow.hpp"

namespace quillora::cmd {

namespace {

using nlohmann::json;

using quillora::json::Reader;

// The kind of preset decides the path: UUID "abc" gives "/engine/preset/edit/abc/", or
// "/engine/multitrack/preset/edit/abc/" for multitrack.
std::string presetEditPath(bool multitrack, const std::string& uuid) {
  return (multitrack ? "/engine/multitrack/preset/edit/" : "/engine/preset/edit/") + uuid + "/";
}

// Reads the whole preset before printing a line. If a part has an unexpected form, the raw JSON is
// printed instead, so the user gets either a full summary or the full answer, not a mix.
Status printPresetText(const Run& run, const json& data) {
  if (!data.is_object()) return output::PrintJSONRaw(run.io, data);
  Reader r(data);
  const std::string uuid = r.text("uuid"), name = r.text("preset_name");
  const bool multitrack = r.boolean("is_multitrack");
  const std::string created = r.text("creation_time"), basename = r.text("output_basename"),
                    webhook = r.text("webhook");
  std::string title, artist, album;
  r.object("metadata", [&](Reader& m) {
    title = m.text("title");
    artist = m.text("artist");
    album = m.text("album");
  });
  // A preset without this member keeps the default summary. An empty optional therefore means that
  // decoding failed, which leads to the raw output below.
  std::optional<AlgoSummaryData> algos = AlgoSummaryData{};
  if (const json* a = r.member("algorithms")) algos = decodeAlgoSummary(*a);
  // The outer optional says whether decoding worked, the inner one whether there is a summary to
  // show. It starts as decoded with nothing inside, so a preset without speech recognition isn't
  // taken for a failure.
  std::optional<std::optional<SpeechRecSummaryData>> speech = std::optional<SpeechRecSummaryData>{};
  if (const json* s = r.member("speech_recognition")) speech = decodeSpeechRecSummary(*s);
  std::vector<output::LabeledPair> outputs, tracks;
  r.eachObject("output_files", [&](Reader& o) {
    // Format "mp3" with bitrate 192 and suffix "_hq" becomes "mp3 (192 kbps, suffix: _hq)". A
    // bitrate of 0 and an empty suffix are left out, and without either there are no brackets.
    std::string value = o.text("format");
    const long long bitrate = o.integer<long long>("bitrate");
    const std::string suffix = o.text("suffix");
    std::string detail;
    if (bitrate > 0) detail = fmt::format("{} kbps", bitrate);
    if (!suffix.empty()) detail += (detail.empty() ? "" : ", ") + ("suffix: " + suffix);
    if (!detail.empty()) value += " (" + detail + ")";
    outputs.push_back({"Output", text::Printable(value)});
  });
  r.eachObject("multi_input_files", [&](Reader& t) {
    std::string value = t.text("id");
    const std::string type = t.text("type");
    // The label is the number of tracks collected so far plus one, so numbering starts at 1 and
    // follows the order in the answer.
    tracks.push_back(
        {fmt::format("  {}", tracks.size() + 1), text::Printable(trackSummary(t, value, type))});
  });
  // Reader problems are gathered up to this point, including those from the nested readers'
  // callbacks. The check has to come after the last read and before the first row.
  if (!r.ok() || !algos || !speech) return output::PrintJSONRaw(run.io, data);

  // Every value comes from the service but the web address, which is built from ours.
  using text::Printable;
  std::vector<output::LabeledPair> rows = {{"UUID", Printable(uuid)}};
  if (!name.empty()) rows.push_back({"Name", Printable(name)});
  rows.push_back({"Type", multitrack ? "Multitrack" : "Singletrack"});
  for (auto& row : buildAlgorithmsSummary(multitrack, *algos)) rows.push_back(row);
  for (auto& row : buildSpeechRecSummary(*speech)) rows.push_back(row);
  // The heading row has an empty value; the numbered track rows follow it.
  if (!tracks.empty()) {
    rows.push_back({"Tracks", ""});
    rows.insert(rows.end(), tracks.begin(), tracks.end());
  }
  rows.insert(rows.end(), outputs.begin(), outputs.end());
  // Pairs each label with a pointer to a local string, which sets the order of these rows and
  // avoids copying the texts. Empty ones are skipped.
  const std::pair<const char*, const std::string*> optional[] = {
      {"Basename", &basename}, {"Title", &title},     {"Artist", &artist},
      {"Album", &album},       {"Webhook", &webhook},
  };
  for (auto& [label, value] : optional)
    if (!value->empty()) rows.push_back({label, Printable(*value)});
  // Without a UUID the path would lead nowhere useful, so the row is left out.
  if (!uuid.empty())
    rows.push_back({"Preset URL", Printable(webBaseURL(run) + presetEditPath(multitrack, uuid))});
  if (!created.empty())
    rows.push_back({"Created", Printable(output::RelativeTime(created, run.clock.now()))});
  output::PrintLabeled(run.io, rows);
  return {};
}

Status outputPresetResult(const Run& run, const json& data) {
  return outputItemResult(run, data, [&](const json& d) { return printPresetText(run, d); });
}

// Follows the same rule as the single preset: one item of the wrong form sends the whole list out
// as raw JSON, and no partial table is printed.
Status printPresetList(const Run& run, const json& data) {
  bool ok = data.is_array();
  std::vector<std::vector<std::string>> rows;
  // `ok` is part of the condition, so an answer that isn't an array skips the loop and reading
  // ends at the first bad item.
  for (std::size_t i = 0; ok && i < data.size(); ++i) {
    const json& item = data[i];
    if (!item.is_object()) {
      ok = false;
      break;
    }
    Reader m(item);
    std::string formats;
    std::vector<std::string> row = {m.text("uuid"), m.text("preset_name"),
                                    m.boolean("is_multitrack") ? "Multi" : "Single"};
    m.eachObject("output_files", [&](Reader& o) {
      const std::string format = o.text("format");
      // The separator is added before each format but the first, so mp3 and flac give "mp3, flac".
      if (!format.empty()) formats += (formats.empty() ? "" : ", ") + format;
    });
    row.push_back(formats);
    row.push_back(output::RelativeTime(m.text("creation_time"), run.clock.now()));
    // Set for each item; a failure ends the loop, so a later item can't overwrite it.
    ok = m.ok();
    rows.push_back(std::move(row));
  }
  if (!ok) return output::PrintJSONRaw(run.io, data);
  // The notice goes to standard error, so standard output stays empty when there is nothing to
  // list.
  if (rows.empty()) {
    *run.io.err << "No presets found.\n";
    return {};
  }
  // Cells are made printable once the list has been accepted, as they hold text from the service.
  for (auto& row : rows)
    for (auto& cell : row) cell = text::Printable(cell);
  output::PrintTable(run.io, {"UUID", "Name", "Type", "Outputs", "Created"}, rows);
  return {};
}

// Options of the production set that a preset body has no place for. --chapter is refused as
// the service asks; the others would be dropped without a word, so they are refused as well.
Status rejectProductionOnly(const BodyOptions& o) {
  // Tests whether an option was given and not what it holds, so even an empty value is refused.
  // The order here decides which option is named when several were given.
  const std::pair<bool, const char*> given[] = {{o.chapter.set, "chapter"},
                                                {o.chaptersFile.set, "chapters-file"},
                                                {o.cut.set, "cut"},
                                                {o.insert.set, "insert"},
                                                {o.segment.set, "segment"}};
  for (const auto& [set, name] : given)
    if (set) return fail(usageError(Error(fmt::format("presets do not support --{}", name))));
  return {};
}

Result<json> buildPresetBody(const PresetOptions& o, const Run& run) {
  // The refusal comes before the body is built, so these options fail before their content is
  // looked at.
  if (auto st = rejectProductionOnly(o.body); !st) return fail(st.error());
  auto built = buildBody(o.body, run, true);
  if (!built) return fail(built.error());
  json body = std::move(built->body);
  // Set after the body is built, so --name replaces a preset name that is already in it.
  if (!o.name->empty()) body["preset_name"] = *o.name;
  return body;
}

// Takes a local cover image out of the body; addresses and service paths stay for the service.
std::string extractLocalImageFile(json& body) {
  auto it = body.find("image");
  // A missing image or one that isn't a string stays as it is, for the service to judge.
  if (it == body.end() || !it->is_string()) return "";
  std::string path = it->get<std::string>();
  if (path.empty() || !workflow::IsLocalFile(path, false)) return "";
  // A path on this machine means nothing to the service, so the body goes without it and the file
  // is uploaded afterwards. The path was copied first because erasing destroys the string in the
  // body.
  body.erase(it);
  return path;
}

// Returns the preset from the upload's answer. An answer {"data": {...}} gives the inner object,
// and one that isn't an object is returned as it is.
Result<json> uploadPresetImage(client::Client& c, const std::string& uuid,
                               const std::string& path) {
  auto body = c.Upload("/api/preset/" + uuid + "/upload.json", {{"image", path}});
  if (!body) return fail(wrapf(body.error(), "uploading preset image: "));
  json j = quillora::json::ParseData(*body);
  if (!j.is_object()) return j;
  auto data = j.find("data");
  // An object without "data" gives empty raw bytes, so the caller still has a value to print.
  if (data == j.end()) return quillora::json::RawBytes("");
  return std::move(*data);
}

// Sends a create or update, then the cover image; prints the final preset.
Status sendPreset(Run& run, bool dryRun, json body, const std::string& path,
                  const std::string& uuidForUpload, const std::string& hint) {
  // Comes before the image is taken out, so a dry run shows the local path in the body. Nothing is
  // sent or uploaded from here.
  if (dryRun) return printDryRun(run, body);
  const std::string image = extractLocalImageFile(body);
  auto data = run.client().Post(path, body);
  if (!data) return fail(withHint(data.error(), hint));
  json result = std::move(*data);
  if (!image.empty()) {
    // An update knows its UUID already. A create passes an empty one, because the UUID is first
    // known from the service's answer.
    const std::string uuid = uuidForUpload.empty() ? uuidOf(result) : uuidForUpload;
    if (!uuid.empty()) {
      auto uploaded = uploadPresetImage(run.client(), uuid, image);
      // At this point the preset itself has been saved, so a failure here concerns the image alone
      // and a repeated create would send the preset again.
      if (!uploaded) return fail(uploaded.error());
      // The upload's answer replaces the earlier one, which was made before the image was there.
      result = std::move(*uploaded);
    }
  }
  return outputPresetResult(run, result);
}

// The multitrack or single-track edit page; a failed look-up gives the single-track one.
std::string resolvePresetEditURL(const Run& run, const std::string& uuid) {
  bool multitrack = false;
  // The error is dropped on purpose of the default above: the page can be opened without knowing
  // the kind.
  if (auto data = run.client().Get("/api/preset/" + uuid + ".json")) {
    if (data->is_object()) multitrack = Reader(*data).boolean("is_multitrack");
  }
  return webBaseURL(run) + presetEditPath(multitrack, uuid);
}

// Page size of the look-up by name. It serves as the request's limit and as the measure of a full
// page, so the two have to stay the same number.
constexpr int kPresetPage = 100;
// Bounds the look-up in case full pages keep coming: 100 pages of 100 make at most 10,000 presets
// searched.
constexpr int kMaxPresetPages = 100;

// Looks through the error chain, so a 404 is still recognised when a prefix or hint was added
// around it.
bool notFound(const Error& err) {
  const auto* api = errorAs<client::APIError>(err);
  return api != nullptr && api->StatusCode == 404;
}

// The UUID of the one preset with this name: an exact match first, then one that differs only
// in case, as the service takes --preset. None: nullopt; more than one: a usage error naming them.
Result<std::optional<std::string>> presetNamed(const Run& run, const std::string& name) {
  // All pages are collected before comparing, since an exact match or a second preset with the
  // same name may come on a later page.
  std::vector<std::pair<std::string, std::string>> all;  // uuid, name
  for (int page = 0; page < kMaxPresetPages; ++page) {
    // The offset counts presets and not pages: page 0 starts at 0, page 2 at 200.
    auto data =
        run.client().Get(fmt::format("/api/presets.json?limit={}&offset={}&preset_type=all_presets",
                                     kPresetPage, page * kPresetPage));
    if (!data) return fail(wrapf(data.error(), "looking up preset {}: ", text::Quote(name)));
    // An answer of another form ends the search, and what was collected so far is still compared.
    if (!data->is_array()) break;
    for (const json& item : *data)
      if (item.is_object())
        all.emplace_back(Reader(item).text("uuid"), Reader(item).text("preset_name"));
    // A short page is the last one. With 237 presets the pages hold 100, 100 and 37 and the third
    // ends the loop; with exactly 200 a third, empty page is needed to find out.
    if (data->size() < static_cast<std::size_t>(kPresetPage)) break;
  }
  // The second pass runs just when the first finds nothing. With "Show" and "show" both stored,
  // "show" picks the second, while "SHOW" matches both and is refused.
  for (bool exact : {true, false}) {
    std::vector<std::string> uuids;
    for (auto& [uuid, n] : all)
      if (exact ? n == name : text::EqualFold(n, name)) uuids.push_back(text::Printable(uuid));
    if (uuids.empty()) continue;
    if (uuids.size() > 1)
      return fail(usageError(Error(
          fmt::format("preset name {} matches {} presets:\n  {}\nName the one you mean by its UUID",
                      text::Quote(name), uuids.size(), fmt::join(uuids, "\n  ")))));
    // The UUID goes into a path: only a well-formed one is used.
    if (auto st = cli::validateIdentifier(uuids[0], "preset uuid"); !st) return fail(st.error());
    return uuids[0];
  }
  // Typed explicitly so that the result is a success holding no UUID, which callers can tell from
  // a failed look-up.
  return std::optional<std::string>{};
}

// Runs `act` on the preset that a UUID or a name names. A word that can be a UUID is tried as
// one first, so naming a preset by UUID costs no look-up; a name never goes into a path.
template <class Act>
Status onPreset(Run& run, const std::string& arg, const Act& act) {
  // The empty second argument is enough here because the error text is dropped; the outcome just
  // decides whether the word may go into a path.
  const bool maybeUUID = cli::validateIdentifier(arg, "").has_value();
  Status first;
  if (maybeUUID) {
    first = act(arg);
    // A 404 alone leads on to the look-up by name. After another failure, such as a refused key,
    // trying again as a name would hide the real cause. `act` may thus run twice and must be able
    // to repeat its work.
    if (first || !notFound(first.error())) return first;
  }
  auto named = presetNamed(run, arg);
  if (!named) return fail(named.error());
  // A word that was tried as a UUID returns that first error. Otherwise no request for a single
  // preset was made, and a "not found" error is built here.
  if (!*named) return maybeUUID ? first : fail(Error(presetHint(arg)));
  // The name led back to the UUID that has just failed, so asking again would bring nothing new.
  // This can't happen for a word that wasn't tried, since `presetNamed` returns well-formed
  // identifiers and that word isn't one.
  if (**named == arg) return first;
  return act(**named);
}

// Shared by create and update, so both take the same options; they differ in the help text for
// --name, which create alone requires.
void addPresetFlags(cli::Command& cmd, PresetOptions& o, Run& run, const char* nameUsage) {
  cmd.StringOpt("name", 'n', "", nameUsage).Bind(o.name);
  addProductionFlags(cmd, o.body, run);
  addDryRunFlag(cmd, o.dryRun);
}

}  // namespace

Status runPresetList(const PresetListOptions& o, Run& run) {
  std::string path =
      fmt::format("/api/presets.json?limit={}&offset={}", *o.list.limit, *o.list.offset);
  if (*o.list.uuidsOnly) path += "&uuids_only=1";
  // The filter is free text from the command line, so it's escaped to keep a character such as &
  // from starting another parameter.
  if (!o.presetType->empty()) path += "&preset_type=" + text::QueryEscape(*o.presetType);
  auto data = run.client().Get(path);
  if (!data) return fail(data.error());
  return outputListResult(run, *data, [&](const json& d) { return printPresetList(run, d); });
}

Status runPresetGet(const UUIDOptions& o, Run& run) {
  return onPreset(run, o.uuid, [&](const std::string& uuid) -> Status {
    auto data = run.client().Get("/api/preset/" + uuid + ".json");
    // The hint repeats what the user typed, not the UUID it was resolved to. The error keeps its
    // 404 status, which `onPreset` needs to go on to the name.
    if (!data) return fail(withHint(data.error(), presetHint(o.uuid)));
    return outputPresetResult(run, *data);
  });
}

Status runPresetCreate(const PresetOptions& o, Run& run) {
  // Checked on the option itself, so a name inside a --from-json document doesn't replace it.
  if (o.name->empty()) return fail(usageError(Error("--name is required for preset create")));
  auto body = buildPresetBody(o, run);
  if (!body) return fail(body.error());
  // The default output is added when nothing else could supply one: no outputs in the body, no
  // preset it's based on and no JSON document. The braces make an array with one object,
  // [{"format": "mp3"}].
  if (!body->contains("output_files") && !body->contains("preset") && o.body.fromJSON->empty())
    (*body)["output_files"] = json::array({{{"format", "mp3"}}});
  injectDefaults(o.body, *body);
  // The UUID is empty because the preset has none yet; `sendPreset` takes it from the answer if
  // there is an image to upload.
  return sendPreset(run, *o.dryRun, std::move(*body), "/api/presets.json", "", "");
}

Status runPresetUpdate(const PresetOptions& o, Run& run) {
  // The body is built once, before the preset is looked up, so wrong options fail without that
  // look-up.
  auto body = buildPresetBody(o, run);
  if (!body) return fail(body.error());
  // Returns before the preset is resolved, so a dry run works even when no such preset exists.
  if (*o.dryRun) return printDryRun(run, *body);
  return onPreset(run, o.uuid, [&](const std::string& uuid) {
    // The body is passed as a copy, since `sendPreset` takes the image out of its own and this
    // callback may run a second time. Dry run is false because it was dealt with above.
    return sendPreset(run, false, *body, "/api/preset/" + uuid + ".json", uuid, presetHint(o.uuid));
  });
}

Status runPresetDelete(const DeleteOptions& o, Run& run) {
  // Gives `deleteEach` the UUID that was really deleted, which differs from the argument when a
  // preset was given by name.
  return deleteEach(o, run, "preset", [&run](const std::string& arg) -> Result<std::string> {
    std::string deleted;
    auto st = onPreset(run, arg, [&](const std::string& uuid) -> Status {
      // The error is returned with its status intact, so a 404 can lead on to the look-up by name.
      if (auto gone = run.client().Delete("/api/preset/" + uuid + ".json"); !gone)
        return fail(gone.error());
      // Set after the service has accepted the deletion, so it holds the UUID of the attempt that
      // worked.
      deleted = uuid;
      return {};
    });
    if (!st) return fail(st.error());
    return deleted;
  });
}

Status runPresetOpen(const UUIDOptions& o, Run& run) {
  // Builds the address directly from the given UUID, without `onPreset`, so a name isn't resolved
  // here.
  return openPage(run, resolvePresetEditURL(run, o.uuid));
}

// How get, update and delete read the preset they are given.
constexpr const char* kNamedPreset =
    "A preset is named by its UUID or by its name, as --preset takes it: an exact name first,\n"
    "then one that differs only in case. A name that several presets share is refused with\n"
    "their UUIDs.";

void addPresetCommands(cli::Command& root, Run& run) {
  auto& preset = root.Add("preset", "Manage presets");
  preset.Long =
      R"(Manage presets for reusable production configurations.

Presets store metadata, output formats, algorithms, and publishing
settings that can be applied to any production with --preset.
get, update and delete take a preset's UUID or its name, as --preset does.

When creating a preset, a default mp3 output and denoise (dynamic mode)
are added automatically when no --output or --from-json is specified.
When updating, only explicitly provided flags are sent.)";

  auto& list = preset.Add("list", "List presets");
  list.Aliases = {"ls"};
  list.Example = R"(  quillora preset list
  quillora preset list --preset-type quillora_presets)";
  list.Args = cli::ArgRule::NoArgs();
  // Shared with the callback below, because the flags fill it in after this function has returned.
  auto lo = std::make_shared<PresetListOptions>();
  addListFlags(list, lo->list);
  list.StringOpt("preset-type", 0, "", "Filter: personal_presets, quillora_presets, all_presets")
      .Completions({"personal_presets", "quillora_presets", "all_presets"})
      .Bind(lo->presetType);
  list.Run = [&run, lo](cli::Invocation&) { return runPresetList(*lo, run); };

  auto& get = preset.Add("get <uuid|name>", "Retrieve preset details");
  get.Long = std::string("Retrieve preset details.\n\n") + kNamedPreset;
  get.Example = R"(  quillora preset get UUID
  quillora preset get "My Podcast" --json)";
  get.Args = cli::ArgRule::Exactly(1);
  // Suggests presets for the first argument alone, as the command takes no more. Delete uses the
  // completion without this limit, since it accepts several.
  get.ValidArgsFunction = completeFirstArgs(presetCompletion(run), 1);
  get.Run = [&run](cli::Invocation& inv) { return runPresetGet({inv.args[0]}, run); };

  auto& create = preset.Add("create", "Create a new preset");
  create.Long =
      R"(Create a reusable preset with output formats, algorithms, and publishing settings.

A default mp3 output and denoise (dynamic mode) are added automatically
when no --output, --preset, or --from-json is specified. Presets can be
applied to any production with --preset NAME_OR_UUID.)";
  create.Example =
      R"(  # Named preset with the defaults (mp3, dynamic denoise)
  quillora preset create --name "My Podcast"

  # mp3 bitrate and loudness target
  quillora preset create --name "Loud" --output format=mp3,bitrate=192 --loudness -16

  # Two outputs with publishing
  quillora preset create --name "Publish" --output mp3 --output flac \
    --publish SERVICE_UUID

  # Speech recognition with shownotes and subtitles
  quillora preset create --name "Transcribed" --speech-recognition --shownotes \
    --output subtitle

  # Show the body without creating anything
  quillora preset create --name "Test" --loudness -16 --dry-run)";
  create.Args = cli::ArgRule::NoArgs();
  auto co = std::make_shared<PresetOptions>();
  addPresetFlags(create, *co, run, "Preset name (required)");
  create.Run = [&run, co](cli::Invocation&) { return runPresetCreate(*co, run); };

  auto& update = preset.Add("update <uuid|name>", "Update an existing preset");
  update.Long =
      std::string("Update an existing preset: only the flags given are sent.\n\n") + kNamedPreset;
  update.Example =
      R"(  # Rename
  quillora preset update UUID --name "New Name"
  quillora preset update "My Podcast" --name "New Name"

  # Loudness target and method
  quillora preset update UUID --loudness -16 --loudness-method program

  # Add publishing
  quillora preset update UUID --publish SERVICE_UUID

  # Enable speech recognition
  quillora preset update UUID --speech-recognition

  # From a JSON document
  quillora preset update UUID --from-json preset.json)";
  update.Args = cli::ArgRule::Exactly(1);
  update.ValidArgsFunction = completeFirstArgs(presetCompletion(run), 1);
  auto uo = std::make_shared<PresetOptions>();
  addPresetFlags(update, *uo, run, "Preset name");
  update.Run = [&run, uo](cli::Invocation& inv) {
    // The argument joins the options bound to the flags, and `runPresetUpdate` reads them
    // together.
    uo->uuid = inv.args[0];
    return runPresetUpdate(*uo, run);
  };

  auto& del = preset.Add("delete <uuid|name> [uuid|name...]", "Delete one or more presets");
  del.Aliases = {"rm"};
  del.Long = std::string("Delete one or more presets.\n\n") + kNamedPreset;
  del.Example =
      R"(  quillora preset delete UUID --yes
  quillora preset delete UUID1 UUID2 UUID3 --yes
  quillora preset delete "Old Show" --yes)";
  del.Args = cli::ArgRule::AtLeast(1);
  del.ValidArgsFunction = presetCompletion(run);
  addDeleteOptions(del, run, runPresetDelete);

  // Both words do the same thing, so one loop registers them as two separate commands.
  for (const char* use : {"open <uuid>", "edit <uuid>"}) {
    auto& open = preset.Add(use, "Open preset edit page in browser");
    // Takes the first four characters, "open" or "edit". A command word of another length would be
    // cut wrongly in the example.
    open.Example = fmt::format("  quillora preset {} UUID", std::string_view(use).substr(0, 4));
    // The argument goes into a request path and a web address, so it has to be an identifier,
    // unlike in get, update and delete.
    open.Args = cli::ArgRule::Exactly(1).allIds();
    open.ValidArgsFunction = completeFirstArgs(presetCompletion(run), 1);
    open.JSONOutput = false;
    open.Run = [&run](cli::Invocation& inv) { return runPresetOpen({inv.args[0]}, run); };
  }
}

}  // namespace quillora::cmd
