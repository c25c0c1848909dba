// Productions: creating, listing, processing steps, rendering and their result page.
#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>

#include "render.hpp"
#include "store_internal.hpp"
#include "util.hpp"

namespace quillora::sandbox {

namespace {

// Scans the table in order; a code without an entry, such as 42, gives "Unknown" instead of
// failing.
std::string statusName(int code) {
  for (const auto& [c, name] : kStatusNames) {
    if (c == code) return name;
  }
  return "Unknown";
}

// The busy statuses. While one holds, a start request does not restart the production and a stop
// request takes effect, so a new status shown during a run must be added here as well.
bool isProcessing(int status) {
  return status == 12 || status == 4 || status == 5 || status == 14 || status == 6;
}

// "talk.final.wav" gives "talk.final". The `dot > 0` test keeps a name whose only dot comes first,
// so ".wav" stays ".wav" and does not become empty.
std::string stemOf(const std::string& name) {
  std::string stem = fileNameOf(name);
  if (auto dot = stem.find_last_of('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  return stem;
}

// Covers element text and double-quoted attribute values, the two places where productionPage
// inserts it; a single-quoted attribute would need the apostrophe escaped too.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// Takes no lock: callers already hold mu_, which is not recursive. The pointer leads into the map
// and is valid until that entry is erased, so it must not be kept after the lock is released.
Store::Production* Store::findProduction(const std::string& id) {
  auto it = productions_.find(id);
  return it == productions_.end() ? nullptr : &it->second;
}

void Store::touch(Production& p) { p.changed = SysClock::now(); }

// finish writes its outputs below this folder, and replaceServed puts new content beside the old,
// so deleteProduction can clear both with one remove_all.
fs::path Store::productionDir(const Production& p) const {
  return config_.data_dir / "productions" / p.uuid;
}

fs::path Store::presetDir(const Preset& p) const { return config_.data_dir / "presets" / p.uuid; }

// The production is built as a local and enters the map only once its body is accepted; a rejected
// body leaves nothing behind but a skipped sequence number.
Reply Store::createProduction(const json& body) {
  std::lock_guard lock(mu_);
  Production p;
  p.uuid = randomId(22);
  p.seq = next_seq_++;
  p.created = p.changed = SysClock::now();
  p.status_string = statusName(p.status);
  if (Reply r = applyProductionBody(p, body, true); r.status != 200) return r;
  // Without input the start action is passed over and the production is left unstarted, whereas
  // startProduction would run it into status 2.
  if (str(body, "action") == "start" && hasInput(p)) start(p);
  std::error_code ec;
  fs::create_directories(productionDir(p), ec);
  // The key is copied from p.uuid before the value is moved out of p, since a pair initialises its
  // first member first.
  auto [it, _] = productions_.emplace(p.uuid, std::move(p));
  return Reply::ok(render(it->second));
}

Reply Store::updateProduction(const std::string& id, const json& body) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  // Changes go to a copy, so a body rejected halfway leaves the stored production untouched.
  Production draft = *p;
  if (Reply r = applyProductionBody(draft, body, false); r.status != 200) return r;
  *p = std::move(draft);
  // During a run the new settings are still saved; only the restart is withheld.
  if (str(body, "action") == "start" && hasInput(*p) && !isProcessing(p->status)) start(*p);
  return Reply::ok(render(*p));
}

Reply Store::getProduction(const std::string& id) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  // With a zero tick this read itself moves the production one step, and the reply already shows
  // the new status.
  observe(*p);
  return Reply::ok(render(*p));
}

Reply Store::productionStatus(const std::string& id) {
  std::lock_guard lock(mu_);
  // A deleted production is gone from the map, so its id is looked up here first; the other
  // operations answer "not found" for it.
  if (deleted_.contains(id)) {
    return Reply::ok(
        {{"uuid", id}, {"status", 99}, {"status_string", "Deleted"}, {"status_page", ""}});
  }
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  observe(*p);
  json j = render(*p);
  return Reply::ok({{"uuid", p->uuid},
                    {"status", p->status},
                    {"status_string", p->status_string},
                    {"status_page", j["status_page"]},
                    {"change_time", j["change_time"]}});
}

Reply Store::listProductions(const ListQuery& query) {
  std::lock_guard lock(mu_);
  auto limit = parseCount(query.limit, 10);
  auto offset = parseCount(query.offset, 0);
  json errors = json::object();
  if (!limit) addError(errors, "limit", "Enter a whole number of 0 or more.");
  if (!offset) addError(errors, "offset", "Enter a whole number of 0 or more.");
  if (!errors.empty()) return Reply::invalid(std::move(errors));
  std::vector<const Production*> all;
  for (const auto& [_, p] : productions_) all.push_back(&p);
  // Newest first. The map is ordered by random uuid and creation times may coincide, so the
  // sequence number decides.
  std::ranges::sort(all, [](auto* a, auto* b) { return a->seq > b->seq; });
  json out = json::array();
  // With 25 productions, offset 20 and limit 10 give the 5 oldest. An offset past the end or a
  // limit of 0 gives an empty array.
  for (auto i = static_cast<std::size_t>(*offset);
       i < all.size() && out.size() < static_cast<std::size_t>(*limit); ++i) {
    const Production& p = *all[i];
    if (query.uuids_only) {
      out.push_back(p.uuid);
    } else {
      out.push_back(query.minimal ? renderListItem(p) : render(p));
    }
  }
  return Reply::ok(std::move(out));
}

Reply Store::startProduction(const std::string& id) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  // Input is not checked here: start queues the error itself, so the client sees it as a status
  // and not as a failed request.
  if (!isProcessing(p->status)) start(*p);
  return Reply::ok(render(*p));
}

Reply Store::stopProduction(const std::string& id) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  if (isProcessing(p->status)) {
    // Emptying the queue is what halts the run, because advanceDue and observe skip a production
    // with nothing pending.
    p->pending.clear();
    p->status = 9;
    p->status_string = "Incomplete: stopped by user";
    touch(*p);
  }
  return Reply::ok(render(*p));
}

Reply Store::publishProduction(const std::string& id) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  if (p->status != 3) {
    return Reply::error(400, "invalid_state",
                        "Production is not done yet: publish after processing has finished.");
  }
  p->status = 6;
  p->status_string = statusName(6);
  // Goes 3, 6, then 3 again. With render_on_done off, the second arrival at 3 skips rendering and
  // credits in finish and only calls the webhooks.
  p->pending = {3};
  p->render_on_done = false;
  p->next_due = Clock::now() + config_.tick;
  touch(*p);
  return Reply::ok(render(*p));
}

Reply Store::deleteProduction(const std::string& id) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return Reply::notFound("Production " + id + " not found.");
  // Served entries and files go first: p points into the map and dangles after the erase below.
  dropServed(p->tokens);
  std::error_code ec;
  fs::remove_all(productionDir(*p), ec);
  productions_.erase(id);
  deleted_.insert(id);
  return Reply::ok(nullptr);
}

// Resets what the last run left and queues the statuses of the next one; step later takes them one
// at a time. Problems with the input are queued as status 2, so even a hopeless run first shows
// 12. The checks run from no input, to a named file that is missing, to an empty file; the last
// applies to single-track productions only, and a size that cannot be read does not count as
// empty.
void Store::start(Production& p) {
  dropServed(p.tokens);
  p.outputs.clear();
  p.statistics = json::object();
  p.status = 12;
  p.status_string = statusName(12);
  p.pending.clear();
  p.render_on_done = true;
  p.pending_error.clear();
  if (!hasInput(p)) {
    p.pending = {2};
    p.pending_error = isMultitrack(p)
                          ? "Error: no track has an audio file. Upload a file for a track first."
                          : "Error: no input file. Upload an audio file or set input_file first.";
  } else if (std::string missing = missingInput(p); !missing.empty()) {
    p.pending = {2};
    p.pending_error = "Input file not found: " + missing;
  } else if (std::error_code ec; !isMultitrack(p) && !p.input_path.empty() &&
                                 fs::file_size(p.input_path, ec) == 0 && !ec) {
    // No audio in it: what a broken recording gets.
    p.pending = {2};
    p.pending_error = "Input file is empty: " + p.input_file;
  } else {
    p.pending = {4};
    auto sr = p.settings.find("speech_recognition");
    // With speech recognition the statuses after 12 are 4, 14, 5, 3; without it, or with an empty
    // object, they are 4, 5, 3.
    if (sr != p.settings.end() && sr->is_object() && !sr->empty()) p.pending.push_back(14);
    p.pending.push_back(5);
    p.pending.push_back(3);
  }
  p.next_due = Clock::now() + config_.tick;
  touch(p);
}

// Reads drive the production only when the tick is 0; otherwise time does, through advanceDue.
// Listing and the HTML page do not call this, so they never advance anything.
void Store::observe(Production& p) {
  if (config_.tick.count() == 0 && !p.pending.empty()) step(p);
}

void Store::step(Production& p) {
  if (p.pending.empty()) return;
  int code = p.pending.front();
  p.pending.pop_front();
  p.status = code;
  // pending_error was set by start along with the queued 2 and replaces the plain name "Error".
  p.status_string = code == 2 ? p.pending_error : statusName(code);
  if (code == 2) p.pending.clear();
  // The status is already 3 here, so the webhook body says "Done"; finish may still turn it into 2
  // when an output cannot be written.
  if (code == 3) finish(p);
  // Counted from now and not from the previous due time, so a late step delays the following ones
  // instead of letting them catch up in a burst.
  p.next_due = Clock::now() + config_.tick;
  touch(p);
}

// Runs on each arrival at status 3. After a start it renders the outputs, charges credits and
// fills the statistics; after a publish it goes straight to the webhooks.
void Store::finish(Production& p) {
  if (p.render_on_done) {
    p.render_on_done = false;
    std::error_code ec;
    fs::path dir = productionDir(p) / "outputs";
    fs::create_directories(dir, ec);

    OutputSource source;
    if (!p.input_path.empty()) {
      source = {p.input_path, safeBaseName(p.input_file, "input"), p.input_info};
    } else {
      auto tracks = p.settings.find("multi_input_files");
      if (tracks != p.settings.end()) {
        // A multitrack production is not mixed: the first track of type "multitrack" with a stored
        // file supplies the audio for all outputs.
        for (const auto& t : *tracks) {
          auto it = p.part_paths.find(str(t, "id"));
          if (str(t, "type") == "multitrack" && it != p.part_paths.end()) {
            source = {it->second, str(t, "input_file"),
                      probeAudio(it->second, str(t, "input_file"))};
            break;
          }
        }
      }
    }
    const bool uploaded = !source.path.empty();
    if (!uploaded) {
      // Inputs given as addresses are not fetched: a second of silence stands in for them.
      source.path = dir / "stand-in.wav";
      writeSilentWav(source.path);
      // The name still comes from the address, so an input ending in "/talk.wav" keeps "talk.wav"
      // although the content is silence.
      source.name = fileNameOf(p.input_file);
      if (source.name.empty()) source.name = "silence.wav";
      source.info = probeAudio(source.path, "stand-in.wav");
    }

    // A missing, empty or non-array list becomes a single MP3 output.
    json requested = p.settings.value("output_files", json::array());
    if (!requested.is_array() || requested.empty()) requested = json::array({{{"format", "mp3"}}});
    // The base name is the first non-empty one of output_basename, the input's stem and the
    // metadata title, with the uuid as fallback. "talk.wav" with suffix "-small" and ending "mp3"
    // becomes "talk-small.mp3".
    std::string base = str(p.settings, "output_basename");
    if (base.empty()) base = stemOf(!p.input_file.empty() ? p.input_file : source.name);
    if (base.empty()) base = str(p.settings.value("metadata", json::object()), "title");
    base = safeBaseName(base, p.uuid);

    auto algorithms = p.settings.value("algorithms", json::object());
    double target = -16;
    if (auto lt = algorithms.find("loudnesstarget"); lt != algorithms.end() && lt->is_number()) {
      target = lt->get<double>();
    }
    // A decodable input becomes real audio at the target: one gain for every output, and what
    // came out is what the statistics report (less a scripted offset, which the audio carries
    // and the figures hide, as a faulty service would).
    double inputLoudness = -HUGE_VAL;
    const bool decodable = uploaded && measureInput(source.path, inputLoudness);
    const double offset = loudness_offset_ ? loudness_offset_(p.uuid).value_or(0) : 0;
    // An input at -23 with target -16 gets a gain of 7; an offset of 2 makes it 9. Without a
    // finite loudness there is nothing to correct, so only the offset remains.
    const double gain = std::isfinite(inputLoudness) ? target - inputLoudness + offset : offset;
    // Overwritten by each output rendered as audio, so the statistics describe the last one.
    std::optional<Rendered> rendered;

    std::string failure;
    for (std::size_t i = 0; i < requested.size(); ++i) {
      json entry = requested[i];
      const OutputFormat* format =
          findFormat(entry.contains("format") ? str(entry, "format") : "mp3");
      // An unknown format name falls back to MP3, and the entry below then reports the format
      // really used.
      if (!format) format = findFormat("mp3");
      std::string ending = str(entry, "ending");
      // The ending comes from the request, else the format, else the probed source, else "wav".
      if (ending.empty()) ending = format->ending;
      if (ending.empty()) ending = source.info.format.empty() ? "wav" : source.info.format;
      std::string filename = str(entry, "filename");
      filename = filename.empty()
                     ? safeBaseName(base + str(entry, "suffix") + "." + ending, "output." + ending)
                     : safeBaseName(filename, "output." + ending);
      // The index keeps two outputs of the same format apart, as in "0-mp3" and "1-mp3".
      const fs::path dest = dir / (std::to_string(i) + "-" + std::string(format->name));
      std::expected<fs::path, std::string> path = dest;
      bool audio = false;
      // If real rendering fails, `audio` stays false and renderOutput produces the file instead;
      // only its failure ends the run.
      if (decodable && rendersAudio(format->name)) {
        if (auto r = renderAudio(source.path, dest, format->name, gain)) {
          rendered = *r;
          audio = true;
        }
      }
      if (!audio)
        path = renderOutput(*format, source, dest,
                            str(p.settings.value("metadata", json::object()), "title"));
      if (!path) {
        failure = path.error();
        break;
      }
      auto size = fs::file_size(*path, ec);
      std::string token =
          addServed(*path, filename,
                    !audio && format->kind == OutputKind::Passthrough && !source.info.wav
                        ? "application/octet-stream"
                        : std::string(format->content_type));
      // The token must be recorded with the production, or a restart or delete could not withdraw
      // the download.
      p.tokens.push_back(token);
      entry["format"] = format->name;
      entry["ending"] = ending;
      entry["filename"] = filename;
      entry["size"] = ec ? 0 : size;
      entry["size_string"] = humanSize(ec ? 0 : size);
      entry["download_url"] =
          config_.base_url + "/download/" + token + "/" + encodePathSegment(filename);
      p.outputs.push_back(std::move(entry));
    }
    // All or nothing: outputs already registered are withdrawn too, and the return comes before
    // credits are charged or webhooks called.
    if (!failure.empty()) {
      p.status = 2;
      p.status_string = "Error: the output files could not be written (" + failure + ")";
      dropServed(p.tokens);
      p.outputs.clear();
      return;
    }

    double length = source.info.length;
    // Hours to two decimals, at least 0.01: 1800 s cost 0.5, and one second rounds to 0 and so
    // costs 0.01.
    double combined = std::max(0.01, std::round(length / 3600.0 * 100) / 100);
    // Recurring credits are used up first. A cost of 0.5 with 0.2 recurring left takes 0.2 there
    // and 0.3 from the onetime credits. Neither balance falls below zero; a cost beyond both is
    // still reported in full as "combined".
    double recurring = std::min(combined, recurring_credits_);
    double onetime = std::min(combined - recurring, onetime_credits_);
    recurring_credits_ -= recurring;
    onetime_credits_ -= onetime;
    p.used_credits = {{"combined", combined}, {"recurring", recurring}, {"onetime", onetime}};

    auto tenth = [](double v) { return std::round(v * 10) / 10; };
    // Subtracting the offset hides it: an output measured at -14 with an offset of 2 is reported
    // as -16. If no output gave a finite loudness, the target itself is reported.
    if (rendered && std::isfinite(rendered->loudness))
      p.statistics = {
          {"output",
           {{"loudness", tenth(rendered->loudness - offset)},
            {"maxpeak", std::isfinite(rendered->truePeak) ? tenth(rendered->truePeak) : -70.0}}}};
    else
      p.statistics = {{"output", {{"loudness", target}, {"maxpeak", -1.0}}}};
    if (decodable)
      p.statistics["input"] = {
          {"loudness", std::isfinite(inputLoudness) ? tenth(inputLoudness) : -70.0}};
    else if (source.info.loudness)
      p.statistics["input"] = {{"loudness", *source.info.loudness}};
  }

  if (webhook_ && !p.webhooks.empty()) {
    // The `replace` handler matters because dump would otherwise throw on text that is not valid
    // UTF-8, such as a client's file name.
    std::string body = render(p).dump(-1, ' ', false, json::error_handler_t::replace);
    for (const auto& url : p.webhooks) webhook_(url, p.uuid, body);
  }
}

// Each due production moves at most one step per call, however late the call is. The result is the
// earliest due time still open, or nothing when no production has steps left.
std::optional<Clock::time_point> Store::advanceDue() {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  std::optional<Clock::time_point> next;
  for (auto& [_, p] : productions_) {
    if (p.pending.empty()) continue;
    if (p.next_due <= now) step(p);
    if (!p.pending.empty() && (!next || p.next_due < *next)) next = p.next_due;
  }
  return next;
}

// The random token is the only key to the file. The caller holds the lock and must store the token
// with its owner for dropServed.
std::string Store::addServed(fs::path path, std::string filename, std::string type) {
  std::string token = randomId(24);
  served_[token] = ServedFile{std::move(path), std::move(filename), std::move(type)};
  return token;
}

void Store::dropServed(std::vector<std::string>& tokens) {
  for (const auto& t : tokens) served_.erase(t);
  tokens.clear();
}

// Returns a copy, which stays usable after the lock is released even if the entry is dropped.
std::optional<ServedFile> Store::servedFile(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = served_.find(token);
  if (it == served_.end()) return std::nullopt;
  return it->second;
}

bool Store::replaceServed(const std::string& token, const std::string& content) {
  std::lock_guard lock(mu_);
  auto it = served_.find(token);
  if (it == served_.end()) return false;
  std::filesystem::path path = it->second.path;
  path += "." + randomId(8);
  std::ofstream out(path, std::ios::binary);
  out << content;
  out.close();
  // Checked after close, so errors while flushing count too. The entry is switched only after
  // success; until then the old content stays served.
  if (!out) return false;
  it->second.path = std::move(path);
  return true;
}

// No hook gives null, one gives a plain string, and several give an array.
json Store::webhookValue(const std::vector<std::string>& hooks) const {
  if (hooks.empty()) return nullptr;
  if (hooks.size() == 1) return hooks.front();
  return hooks;
}

json Store::render(const Production& p) const {
  bool multi = isMultitrack(p);
  auto get = [&](const char* key, json fallback) {
    auto it = p.settings.find(key);
    return it == p.settings.end() ? fallback : *it;
  };
  json j;
  j["uuid"] = p.uuid;
  j["status"] = p.status;
  j["status_string"] = p.status_string;
  j["status_page"] = config_.base_url + "/engine/status/" + p.uuid;
  j["edit_page"] = config_.base_url +
                   (multi ? "/engine/multitrack/edit/" : "/engine/upload/edit/") + p.uuid + "/";
  j["input_file"] = p.input_file;
  j["format"] = p.input_info.format;
  j["length"] = std::round(p.input_info.length * 1000) / 1000;
  j["length_timestring"] = p.input_info.length > 0 ? timeString(p.input_info.length) : "";
  j["creation_time"] = isoTime(p.created);
  j["change_time"] = isoTime(p.changed);
  j["is_multitrack"] = multi;
  j["preset"] = p.preset;
  j["metadata"] = get("metadata", json::object());
  j["algorithms"] = get("algorithms", json::object());
  j["speech_recognition"] = get("speech_recognition", nullptr);
  j["multi_input_files"] = get("multi_input_files", json::array());
  j["intro_file"] = p.intro_file;
  j["outro_file"] = p.outro_file;
  // Before a run, and after one that failed, this shows the requested entries; once done, the
  // produced ones with size and download address.
  j["output_files"] = p.outputs.empty() ? get("output_files", json::array()) : json(p.outputs);
  j["outgoing_services"] = get("outgoing_services", json::array());
  j["chapters"] = get("chapters", json::array());
  j["cuts"] = get("cuts", json::array());
  j["image"] = get("image", nullptr);
  j["output_basename"] = get("output_basename", "");
  j["webhook"] = webhookValue(p.webhooks);
  j["review_before_publishing"] = get("review_before_publishing", false);
  j["service"] = get("service", "");
  j["statistics"] = p.statistics;
  j["used_credits"] = p.used_credits;
  return j;
}

// Picked from the full rendering, so shared fields cannot differ between the two forms.
json Store::renderListItem(const Production& p) const {
  json full = render(p);
  json j;
  for (const char* key : {"uuid", "status", "status_string", "status_page", "is_multitrack",
                          "metadata", "input_file", "creation_time", "change_time"}) {
    j[key] = full[key];
  }
  return j;
}

std::optional<std::string> Store::productionPage(const std::string& id) {
  std::lock_guard lock(mu_);
  Production* p = findProduction(id);
  if (!p) return std::nullopt;
  json j = render(*p);
  std::string title = str(j["metadata"], "title");
  // Title, file names and status text can come from clients, so each passes through htmlEscape; an
  // untitled production shows its uuid.
  std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" +
                     htmlEscape(title.empty() ? p->uuid : title) +
                     " - quillora-sandbox</title></head><body>\n<h1>" +
                     htmlEscape(title.empty() ? p->uuid : title) +
                     "</h1>\n<p>Status: " + htmlEscape(p->status_string) + " (" +
                     std::to_string(p->status) + ")</p>\n<ul>\n";
  for (const auto& out : p->outputs) {
    html += "<li><a href=\"" + htmlEscape(str(out, "download_url")) + "\">" +
            htmlEscape(str(out, "filename")) + "</a> " + htmlEscape(str(out, "size_string")) +
            "</li>\n";
  }
  html += "</ul>\n<p>Served by quillora-sandbox, a local simulator.</p></body></html>\n";
  return html;
}

}  // namespace quillora::sandbox
