// The track group: the multitrack input files of an existing production.
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "builder/builder.hpp"
#include "cmd/commands.hpp"
#include "cmd/errors.hpp"
#include "cmd/results.hpp"
#include "flags/parsers.hpp"
#include "json/json.hpp"
#include "text/text.hpp"
#include "workflow/workflow.hpp"

namespace quillora::cmd {

namespace {

using nlohmann::json;

// Appended to the long help of both "add" and "update" straight after their "Core:" lines, so its
// indentation has to match theirs.
constexpr const char* kAlgorithmKeys =
    R"(  Algorithms:  denoise, filtering, hipfilter, levelerstrength, compressor,
               gain, denoiseamount, deverbamount, debreathamount, dehum,
               dehumamount, msclassifier, filtermethod, denoisemethod,
               backforeground, backgroundgain, ducking_fadetime, pan,
               loop_trim)";

std::string productionPath(const std::string& uuid) { return "/api/production/" + uuid + ".json"; }
// The whole list of tracks: a POST here adds to it and a DELETE here empties it, while trackPath
// addresses a single track.
std::string tracksPath(const std::string& uuid) {
  return "/api/production/" + uuid + "/multi_input_files.json";
}
// The track id as one path segment: ids are the service's, so nothing in one may reach
// another endpoint.
std::string trackPath(const std::string& uuid, const std::string& trackID) {
  return "/api/production/" + uuid + "/multi_input_files/" + text::PathEscape(trackID) + ".json";
}

// The defaults stand for a key that is absent or null. Offset stays JSON rather than a double
// because keepTrackPlacement sends it back: an integer 5 received goes out as 5, not as 5.0.
struct TrackEntry {
  std::string ID, Type, InputFile, Service;
  json Offset = 0.0;
  bool KeepOffset = false;
};

// The "multi_input_files" entries of a production record; none when the record has another
// shape. A missing or null list is an empty one.
std::optional<std::vector<TrackEntry>> decodeTracks(const json& production) {
  // nullopt and an empty list mean different things to the callers: on nullopt printTrackList
  // falls back to raw JSON and keepTrackPlacement fails, while an empty list is a production
  // without tracks.
  if (!production.is_object()) return std::nullopt;
  std::vector<TrackEntry> entries;
  auto list = production.find("multi_input_files");
  if (list == production.end() || list->is_null()) return entries;
  if (!list->is_array()) return std::nullopt;
  for (const json& e : *list) {
    if (!e.is_object()) return std::nullopt;
    TrackEntry t;
    // Folds an absent key and a null value into nullptr, so that both leave the default in place.
    // For {"id": "host", "offset": null} the entry gets ID "host" and keeps Offset 0.0.
    auto present = [&](const char* key) -> const json* {
      auto it = e.find(key);
      return it == e.end() || it->is_null() ? nullptr : &*it;
    };
    for (auto [key, field] :
         {std::pair{"id", &t.ID}, std::pair{"type", &t.Type}, std::pair{"input_file", &t.InputFile},
          std::pair{"service", &t.Service}}) {
      if (const json* v = present(key)) {
        // One field of the wrong type rejects the whole record, not just this entry, so no caller
        // works with a list that is silently short.
        if (!v->is_string()) return std::nullopt;
        *field = v->get<std::string>();
      }
    }
    if (const json* v = present("offset")) {
      // Integers and fractions both pass; an offset given as a string, such as "1.5", makes the
      // record unreadable here.
      if (!v->is_number()) return std::nullopt;
      t.Offset = *v;
    }
    if (const json* v = present("keep_offset")) {
      if (!v->is_boolean()) return std::nullopt;
      t.KeepOffset = v->get<bool>();
    }
    entries.push_back(std::move(t));
  }
  return entries;
}

// Prints the tracks of a whole production record, not of the bare list. The note about an empty
// list goes to the error stream, so the output stream stays empty for a script that reads it.
Status printTrackList(const Run& run, const json& data) {
  auto tracks = decodeTracks(data);
  if (!tracks) return output::PrintJSONRaw(run.io, data);
  if (tracks->empty()) {
    *run.io.err << "No tracks found.\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& t : *tracks)
    rows.push_back({text::Printable(t.ID), text::Printable(t.Type), text::Printable(t.InputFile),
                    text::Printable(t.Service)});
  output::PrintTable(run.io, {"ID", "Type", "File", "Service"}, rows);
  return {};
}

// The first --track value, parsed; a missing one is a usage error, a bad one a failure.
Result<flags::TrackFlag> firstTrack(const flags::Flag<flags::Strings>& option) {
  const flags::Strings& values = *option;
  if (values.empty()) return fail(usageError(Error("--track is required")));
  auto track = flags::ParseTrack(values.front());
  if (!track) return fail(track.error());
  return track;
}

// A file that is neither here, an address nor on a named service is worth a word before sending.
void warnIfRemote(const Run& run, const flags::TrackFlag& track) {
  if (workflow::KindOfInput(track.InputFile, !track.Service.empty()) == workflow::InputKind::Remote)
    warnRemotePath(run, {track.InputFile, "multitrack"});
}

// A local file named by the track is taken out of the body and uploaded afterwards.
std::string takeLocalFile(json& body, const flags::TrackFlag& track) {
  // An empty return value means there is nothing to upload, and both callers test for just that.
  // Otherwise input_file stays in the body and the service resolves it.
  if (track.InputFile.empty() || !workflow::IsLocalFile(track.InputFile, !track.Service.empty()))
    return "";
  // The path has a meaning only on this machine, so it must not reach the service as the track's
  // input.
  body.erase("input_file");
  return track.InputFile;
}

// Sends the track's current offset and keep_offset along unless the user gives them, so an
// update never moves a track by accident. A new file leaves keep_offset out, so the service
// resets it and Sync Tracks aligns the file again.
Status keepTrackPlacement(client::Client& c, json& body, const flags::TrackFlag& track,
                          const std::string& uuid, const std::string& trackID) {
  const bool hasFile = !track.InputFile.empty();
  // Skips the request when nothing would be taken from the record. With offset=2,file=a.wav both
  // questions are settled; with offset=2 alone the current keep_offset still has to be looked up.
  if (track.Offset && (track.KeepOffset || hasFile)) return {};
  auto data = c.Get(productionPath(uuid));
  if (!data) return fail(data.error());
  auto entries = decodeTracks(*data);
  if (!entries) return fail("parsing production data: unexpected production record");
  // Points into entries, which lives until the function returns. Both the id and the type have to
  // match, so an entry of another type with the same id does not lend its offset to the track.
  const TrackEntry* match = nullptr;
  for (const auto& e : *entries)
    if (e.ID == trackID && e.Type == "multitrack") match = &e;
  // An unknown track id is no error here: the body stays as it is, and the update request that
  // follows gets the service's answer about it.
  if (match == nullptr) return {};
  if (!track.Offset) body["offset"] = match->Offset;
  if (!track.KeepOffset && !hasFile) body["keep_offset"] = match->KeepOffset;
  return {};
}

// Uploading a file resets keep_offset on the service; sets it again when the user asked.
Status restoreKeepOffset(client::Client& c, const json& body, const std::string& uuid,
                         const std::string& trackID, const std::string& newID) {
  // A second, small update with only what the upload may have disturbed. The offset is repeated
  // when the body has one, whether the user gave it or keepTrackPlacement filled it in.
  json restore = {{"type", "multitrack"}, {"keep_offset", true}};
  if (auto it = body.find("offset"); it != body.end()) restore["offset"] = *it;
  // By now the first update has renamed the track. After "update UUID host --track
  // id=main-host,..." the request must go to main-host, as host no longer names it; without a new
  // id the old one still holds.
  auto data = c.Post(trackPath(uuid, newID.empty() ? trackID : newID), restore);
  if (!data) return fail(data.error());
  return {};
}

// The service files an upload under the track whose id is the form field's name.
Status uploadTrackFile(client::Client& c, const std::string& uuid, const std::string& field,
                       const std::string& path) {
  // The track must exist under this id before the upload, which is why both callers post the track
  // first.
  auto uploaded = c.Upload("/api/production/" + uuid + "/upload.json", {{field, path}});
  if (!uploaded) return fail(uploaded.error());
  return {};
}

// Removals print only the identifier or the confirmation.
void outputRemoval(const Run& run, const std::string& uuid, const std::string& message) {
  // The two JSON modes print nothing here, in line with the remove commands, which switch
  // JSONOutput off.
  if (run.mode == OutputMode::ModeQuiet)
    *run.io.out << uuid << "\n";
  else if (run.mode == OutputMode::ModeText)
    output::PrintSuccess(run.io, message);
}

// The production as it is now; no bytes when it cannot be read.
json rereadProduction(client::Client& c, const std::string& uuid) {
  auto data = c.Get(productionPath(uuid));
  // A failed read is not passed on as an error: by this time the track and its file are already on
  // the service, and reporting failure would suggest that the change was not made.
  return data ? std::move(*data) : quillora::json::RawBytes("");
}

}  // namespace

Status runTrackList(const TrackOptions& o, Run& run) {
  auto data = run.client().Get(productionPath(o.uuid));
  if (!data) return fail(withHint(data.error(), productionHint(o.uuid)));
  // Points into *data and stays null when the record is no object or has no such key; JSON mode
  // then prints the whole record. A list that is present but null counts as found and is printed
  // as null.
  const json* tracks = nullptr;
  if (data->is_object())
    if (auto it = data->find("multi_input_files"); it != data->end()) tracks = &*it;
  switch (run.mode) {
    case OutputMode::ModeJSON:
      return tracks != nullptr ? output::PrintJSON(run.io, *tracks)
                               : output::PrintJSONRaw(run.io, *data);
    case OutputMode::ModeJSONL:
      // One line for each track. Any shape other than an array gives no lines and still succeeds,
      // where the text and quiet modes would print an unexpected record raw.
      if (tracks != nullptr && tracks->is_array())
        for (const json& t : *tracks)
          if (auto st = output::PrintJSONL(run.io, t); !st) return st;
      return {};
    case OutputMode::ModeText:
    case OutputMode::ModeQuiet:
      return printTrackList(run, *data);
  }
  return {};
}

// Works in up to three requests: the track is created without its local file, the file is uploaded
// under the track's id, and the production is read again. A track without a local file needs only
// the first.
Status runTrackAdd(const TrackOptions& o, Run& run) {
  auto t = firstTrack(o.track);
  if (!t) return fail(t.error());
  // The id is checked before anything is sent, because the upload uses it as the name of the form
  // field and so could not be matched to the track without it.
  if (t->ID.empty()) return fail(usageError(Error("--track requires 'id' key for track add")));
  warnIfRemote(run, *t);
  json body = builder::trackJSON(*t);
  const std::string file = takeLocalFile(body, *t);
  // The service takes a list, so the single track is wrapped in one: {"multi_input_files":
  // [{...}]}.
  auto data =
      run.client().Post(tracksPath(o.uuid), json{{"multi_input_files", json::array({body})}});
  if (!data) return fail(withHint(data.error(), productionHint(o.uuid)));
  json result = std::move(*data);
  if (!file.empty()) {
    // Nothing is rolled back: the new track stays on the service without its file, and the message
    // says so.
    if (auto st = uploadTrackFile(run.client(), o.uuid, t->ID, file); !st)
      return fail(wrapf(st.error(), "track added but file upload failed: "));
    // The answer to the POST dates from before the upload and would show the track without its
    // file.
    result = rereadProduction(run.client(), o.uuid);
  }
  return outputChangeResult(run, result, o.uuid, "Track added to production " + o.uuid);
}

// Sends the changed fields first, then any local file, then keep_offset once more if the user
// asked for it. Each step relies on the one before, and a failure leaves the earlier ones in
// force, which the error prefixes tell the user.
Status runTrackUpdate(const TrackOptions& o, Run& run) {
  const std::string& uuid = o.uuid;
  const std::string& trackID = o.trackID;
  auto t = firstTrack(o.track);
  if (!t) return fail(t.error());
  warnIfRemote(run, *t);
  client::Client& api = run.client();
  json body = builder::trackJSON(*t);
  // Has to run before the POST, since it completes the body with the placement the track has now.
  if (auto st = keepTrackPlacement(api, body, *t, uuid, trackID); !st)
    return fail(withHint(st.error(), productionHint(uuid)));
  const std::string file = takeLocalFile(body, *t);
  // Addressed by the old id even when the track is renamed; the new id travels in the body.
  auto data = api.Post(trackPath(uuid, trackID), body);
  if (!data) return fail(withHint(data.error(), trackHint(trackID, uuid)));
  json result = std::move(*data);
  if (!file.empty()) {
    // A renamed track is known to the service by its new id once the update is in.
    const std::string field = t->ID.empty() ? trackID : t->ID;
    if (auto st = uploadTrackFile(api, uuid, field, file); !st)
      return fail(wrapf(st.error(), "track updated but file upload failed: "));
    // With a file, keepTrackPlacement adds no keep_offset, so a true found here is the user's own
    // wish. False needs no second request, because the upload has already reset it. Setting it
    // before the upload would be lost.
    auto keep = body.find("keep_offset");
    if (keep != body.end() && keep->is_boolean() && keep->get<bool>()) {
      if (auto st = restoreKeepOffset(api, body, uuid, trackID, t->ID); !st)
        return fail(wrapf(st.error(), "file uploaded but keep_offset could not be set: "));
    }
    result = rereadProduction(api, uuid);
  }
  return outputChangeResult(run, result, uuid,
                            "Track " + trackID + " updated in production " + uuid);
}

Status runTrackRemove(const TrackOptions& o, Run& run) {
  if (auto st = run.client().Delete(trackPath(o.uuid, o.trackID)); !st)
    return fail(withHint(st.error(), trackHint(o.trackID, o.uuid)));
  outputRemoval(run, o.uuid, "Track " + o.trackID + " removed from production " + o.uuid);
  return {};
}

Status runTrackRemoveAll(const TrackOptions& o, Run& run) {
  // The same address that "track add" posts to; the DELETE clears the whole list in one request.
  if (auto st = run.client().Delete(tracksPath(o.uuid)); !st)
    return fail(withHint(st.error(), productionHint(o.uuid)));
  outputRemoval(run, o.uuid, "All tracks removed from production " + o.uuid);
  return {};
}

// The handlers hold run by reference and read it only when a command is executed, so it must
// outlive the command tree.
void addTrackCommands(cli::Command& root, Run& run) {
  auto& track = root.Add("track", "Manage multitrack input files");
  track.Long =
      R"(Manage multitrack input files in a production.

Use subcommands to add, update, remove, or list individual tracks.
Per-track algorithm settings (denoise, filtering, hipfilter, etc.)
are specified inline in the --track flag.

For per-track denoise segments, use --from-json with the full JSON
structure (multi_input_files[].algorithms.segments).)";
  // Shared by all the subcommands, as each takes the production's uuid as its first argument; the
  // 1 keeps it from offering productions for <track_id>.
  auto production = completeFirstArgs(productionCompletion(run), 1);

  auto& list = track.Add("list <uuid>", "List tracks in a production");
  list.Example = R"(  quillora track list UUID
  quillora track list UUID --json)";
  list.Args = cli::ArgRule::Exactly(1).allIds();
  list.ValidArgsFunction = production;
  list.Run = [&run](cli::Invocation& inv) { return runTrackList({.uuid = inv.args[0]}, run); };

  auto& add = track.Add("add <uuid>", "Add a track to a production");
  add.Long = R"(Add a multitrack input file to an existing production.

Use --track to specify track parameters using the same key=value format
as the main process/create commands. Available keys:

  Core:        id (required for add), file (or input_file), service, offset,
               keep_offset (Sync Tracks keeps the offset, as for a track moved in the Quillora Editor)
)" + std::string(kAlgorithmKeys);
  add.Example =
      R"(  # Local file
  quillora track add UUID --track id=guest,file=guest.wav

  # With algorithm settings
  quillora track add UUID --track id=music,file=music.wav,backforeground=background

  # From an external service
  quillora track add UUID --track id=cohost,service=SERVICE_UUID,file=/path/on/service.wav

  # Detailed algorithm control
  quillora track add UUID \
    --track id=host,file=host.wav,denoise=true,denoiseamount=12,gain=3,pan=L10)";
  add.Args = cli::ArgRule::Exactly(1).allIds();
  add.ValidArgsFunction = production;
  // The flag is bound to a field of this object and written during parsing, long after this
  // function has returned. The handler's copy of the pointer keeps the object alive until then.
  auto addOptions = std::make_shared<TrackOptions>();
  add.ListOpt("track", 0, "Track parameters (format: key=value,...)").Bind(addOptions->track);
  add.Run = [&run, addOptions](cli::Invocation& inv) {
    addOptions->uuid = inv.args[0];
    return runTrackAdd(*addOptions, run);
  };

  auto& update = track.Add("update <uuid> <track_id>", "Update a track in a production");
  update.Long = R"(Update a track in a multitrack production.

The track is identified by its positional <track_id> argument.
Use --track to specify fields to change. The id key is optional for update
(use it to rename a track). Available keys:

  Core:        id, file (or input_file), service, offset, keep_offset
               (offset and keep_offset stay as they are unless given; a new file
               sets keep_offset to false, so that Sync Tracks aligns it again)
)" + std::string(kAlgorithmKeys);
  update.Example =
      R"(  # Algorithm settings
  quillora track update UUID host --track denoise=false

  # Rename a track and change gain and compressor
  quillora track update UUID host --track id=main-host,gain=3,compressor=true

  # Several settings at once
  quillora track update UUID guest --track denoise=true,denoiseamount=6,pan=R20)";
  // firstId rather than allIds, because the second argument is a track id such as host or guest
  // and not a UUID.
  update.Args = cli::ArgRule::Exactly(2).firstId();
  update.ValidArgsFunction = production;
  // Separate from the options of "add", so that the two --track flags do not write to the same
  // list.
  auto updateOptions = std::make_shared<TrackOptions>();
  update.ListOpt("track", 0, "Track parameters (format: key=value,...)").Bind(updateOptions->track);
  update.Run = [&run, updateOptions](cli::Invocation& inv) {
    updateOptions->uuid = inv.args[0];
    updateOptions->trackID = inv.args[1];
    return runTrackUpdate(*updateOptions, run);
  };

  auto& remove = track.Add("remove <uuid> <track_id>", "Remove a track from a production");
  remove.Example = "  quillora track remove UUID guest";
  remove.Args = cli::ArgRule::Exactly(2).firstId();
  remove.JSONOutput = false;
  remove.ValidArgsFunction = production;
  remove.Run = [&run](cli::Invocation& inv) {
    // Designated initializers must follow the order in which TrackOptions declares its fields;
    // those not named keep their defaults.
    return runTrackRemove({.uuid = inv.args[0], .trackID = inv.args[1]}, run);
  };

  auto& removeAll = track.Add("remove-all <uuid>", "Remove all tracks from a production");
  removeAll.Example = "  quillora track remove-all UUID";
  removeAll.Args = cli::ArgRule::Exactly(1).allIds();
  removeAll.JSONOutput = false;
  removeAll.ValidArgsFunction = production;
  removeAll.Run = [&run](cli::Invocation& inv) {
    return runTrackRemoveAll({.uuid = inv.args[0]}, run);
  };
}

}  // namespace quillora::cmd
