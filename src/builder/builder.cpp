/*
 * Converts parsed option records to JSON and collects them in one request body. Each record has a
 * function that writes its fields through setIfSet and setIfNonEmpty, so that what was not given
 * stays out of the object. The Builder methods run these functions over whole lists and store each
 * result under one top-level key, until Build hands the body over.
 */
#include "builder/builder.hpp"

#include <optional>
#include <variant>

#include "flags/structured.hpp"

namespace quillora::builder {
namespace {

using nlohmann::json;

// Presence decides, not the value: an optional holding false or 0 is written, an empty one leaves
// no key.
template <class T>
void setIfSet(json& obj, const char* key, const std::optional<T>& v) {
  if (v) obj[key] = *v;
}

void setIfNonEmpty(json& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}

// Starts from json::array() because a default json is null, which is what an empty list would
// otherwise become.
template <class T, class F>
json arrayOf(const std::vector<T>& items, F toJSON) {
  json arr = json::array();
  for (const T& item : items) arr.push_back(toJSON(item));
  return arr;
}

}  // namespace

json buildSubtitles(const flags::BurnInSubtitles& s) {
  json o = json::object();
  setIfSet(o, "enabled", s.Enabled);
  setIfNonEmpty(o, "font", s.Font);
  setIfSet(o, "font_size", s.FontSize);
  setIfSet(o, "bold", s.Bold);
  setIfSet(o, "italic", s.Italic);
  setIfSet(o, "underline", s.Underline);
  setIfSet(o, "uppercase", s.Uppercase);
  setIfNonEmpty(o, "color", s.Color);
  setIfNonEmpty(o, "highlight_color", s.HighlightColor);
  setIfNonEmpty(o, "style_mode", s.StyleMode);
  setIfNonEmpty(o, "h_align", s.HAlign);
  setIfNonEmpty(o, "v_align", s.VAlign);
  setIfNonEmpty(o, "word_highlight", s.WordHighlight);
  return o;
}

json outputFileJSON(const flags::OutputFlag& f) {
  json o = json::object();
  setIfNonEmpty(o, "format", f.Format);
  setIfSet(o, "bitrate", f.Bitrate);
  setIfSet(o, "mono_mixdown", f.MonoMixdown);
  setIfSet(o, "split_on_chapters", f.SplitOnChapters);
  setIfNonEmpty(o, "suffix", f.Suffix);
  setIfNonEmpty(o, "ending", f.Ending);
  setIfNonEmpty(o, "filename", f.Filename);
  if (!f.OutgoingServices.empty()) o["outgoing_services"] = f.OutgoingServices;
  // Depends on the record being there, not on its contents: one with no field set still gives an
  // empty object.
  if (f.Subtitles) o["burn_in_subtitles"] = buildSubtitles(*f.Subtitles);
  return o;
}

json publishJSON(const flags::PublishFlag& p) {
  json o = json::object();
  setIfNonEmpty(o, "uuid", p.UUID);
  setIfNonEmpty(o, "sharing", p.Sharing);
  setIfSet(o, "downloadable", p.Downloadable);
  setIfNonEmpty(o, "track_type", p.TrackType);
  setIfNonEmpty(o, "privacy", p.Privacy);
  setIfNonEmpty(o, "category", p.Category);
  setIfSet(o, "draft", p.Draft);
  setIfNonEmpty(o, "distribution", p.Distribution);
  setIfSet(o, "embeddable", p.Embeddable);
  setIfNonEmpty(o, "type", p.Type);
  setIfNonEmpty(o, "show", p.Show);
  setIfNonEmpty(o, "podcast", p.Podcast);
  return o;
}

json trackJSON(const flags::TrackFlag& t) {
  json o = json::object();
  o["type"] = "multitrack";
  setIfNonEmpty(o, "id", t.ID);
  setIfNonEmpty(o, "input_file", t.InputFile);
  setIfNonEmpty(o, "service", t.Service);
  setIfSet(o, "offset", t.Offset);
  setIfSet(o, "keep_offset", t.KeepOffset);
  if (!t.Algorithms.empty()) {
    json algos = json::object();
    for (const auto& [key, value] : t.Algorithms) {
      // Visiting the variant assigns the value with its own type, so a number or a switch does not
      // turn into text.
      std::visit([&](const auto& v) { algos[key] = v; }, value);
    }
    o["algorithms"] = std::move(algos);
  }
  return o;
}

json multiInputJSON(const flags::MultiInputFlag& m) {
  json o = json::object();
  // Written even when empty, unlike the other texts here.
  o["type"] = m.Type;
  setIfNonEmpty(o, "input_file", m.InputFile);
  setIfNonEmpty(o, "service", m.Service);
  setIfSet(o, "offset", m.Offset);
  setIfNonEmpty(o, "id", m.ID);
  setIfNonEmpty(o, "backforeground", m.Backforeground);
  setIfSet(o, "backgroundgain", m.Backgroundgain);
  setIfSet(o, "ducking_fadetime", m.DuckingFadetime);
  return o;
}

json chapterJSON(const flags::ChapterFlag& c) {
  json o = json::object();
  // Tests for presence, so a chapter that begins at 0 seconds keeps its start.
  if (c.Start) o["start"] = flags::SecondsToTimestamp(*c.Start);
  setIfNonEmpty(o, "title", c.Title);
  setIfNonEmpty(o, "url", c.URL);
  setIfNonEmpty(o, "image", c.Image);
  return o;
}

Builder& Builder::Set(const std::string& key, json value) {
  body_[key] = std::move(value);
  return *this;
}

Builder& Builder::AddOutputFiles(const std::vector<flags::OutputFlag>& outputs) {
  // Assigns the key, so a second call with outputs replaces the first list instead of extending
  // it. The other Add methods do the same.
  if (!outputs.empty()) body_["output_files"] = arrayOf(outputs, outputFileJSON);
  return *this;
}

Builder& Builder::AddOutgoingServices(const std::vector<flags::PublishFlag>& services) {
  if (!services.empty()) body_["outgoing_services"] = arrayOf(services, publishJSON);
  return *this;
}

Builder& Builder::AddMultiInputFiles(const std::vector<flags::TrackFlag>& tracks,
                                     const std::vector<flags::MultiInputFlag>& inputs) {
  // Both kinds share one key, which is why they come in one call: passing tracks and inputs
  // separately would keep only the later list. Two tracks and one intro give three elements, the
  // intro last.
  if (tracks.empty() && inputs.empty()) return *this;
  json files = arrayOf(tracks, trackJSON);
  for (const auto& m : inputs) files.push_back(multiInputJSON(m));
  body_["multi_input_files"] = std::move(files);
  return *this;
}

Builder& Builder::AddChapters(const std::vector<flags::ChapterFlag>& chapters) {
  if (!chapters.empty()) body_["chapters"] = arrayOf(chapters, chapterJSON);
  return *this;
}

Builder& Builder::AddCuts(const std::vector<std::pair<double, double>>& cuts) {
  if (!cuts.empty()) {
    // A cut from 12.5 to 30 seconds becomes [12.5, 30.0].
    body_["cuts"] = arrayOf(cuts, [](const auto& c) { return json::array({c.first, c.second}); });
  }
  return *this;
}

// The exchange leaves an empty object behind, where a plain move would leave null, so the builder
// can be filled again.
json Builder::Build() { return std::exchange(body_, json::object()); }

}  // namespace quillora::builder
