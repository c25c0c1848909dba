/*
 * Turns the text of command-line options into typed structs and rejects bad keys, choices and
 * numbers with a message that names the option. The options made of key=value pairs are split by
 * ParseStructured and then walked pair by pair, stopping at the first error; rules that tie
 * several keys together run after the loop, so the order of the keys does not matter. Cuts, rate
 * limits, chapters files and field arguments have readers of their own. For fields, ParseFieldArg
 * splits the key into a path, TypedFieldValue gives the text a JSON type, and PlaceField puts a
 * value at such a path in the request body.
 */
#include "flags/parsers.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "flagdefs/algo.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace quillora::flags {
namespace {

// Stores a converted value, or fails with "invalid <label> <quoted value>: <conversion error>".
template <class T>
Status setParsed(std::optional<T>& field, Result<T> converted, std::string_view label,
                 std::string_view value) {
  // On failure the field keeps its former state; the optional is filled only by a value that
  // converted.
  if (!converted)
    return fail(wrapf(converted.error(), "invalid {} {}: ", label, text::Quote(value)));
  field = std::move(*converted);
  return {};
}

// Going through a JSON array lets one function show lists of words and lists of numbers alike in
// error messages.
template <class List>
std::string formatList(const List& list) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& v : list) arr.push_back(v);
  return text::FormatValue(arr);
}

// The match is exact, letter case included, and the field is left alone when the value is not in
// the list.
Status setChoice(std::string& field, std::string_view key, std::string_view value,
                 std::span<const std::string_view> allowed) {
  if (!inList(value, allowed)) {
    return fail(
        errorf("invalid {} {}: must be one of {}", key, text::Quote(value), formatList(allowed)));
  }
  field = value;
  return {};
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty input gives one empty part, so
// the result has at least one element.
std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A chapter start must be writable as a timestamp later on.
Result<double> parseChapterStart(std::string_view value) {
  // A text that is no number keeps ParseFloat's own error; the range is checked just for a value
  // that parsed.
  auto start = ParseFloat(value);
  if (start && !timestampInRange(*start)) return fail("timestamp out of range");
  return start;
}

}  // namespace

bool inList(std::string_view value, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool isAllowedBackgroundGain(std::int64_t v) {
  return std::find(kBackgroundGains.begin(), kBackgroundGains.end(), v) != kBackgroundGains.end();
}

bool isAllowedDuckingFadetime(std::int64_t v) {
  return std::find(kDuckingFadetimes.begin(), kDuckingFadetimes.end(), v) !=
         kDuckingFadetimes.end();
}

// ---- --output -------------------------------------------------------------------------------

Status applySubtitleKey(OutputFlag& out, std::string_view key, std::string_view value) {
  // The first subtitle key creates the block and later keys add to it, so its presence tells that
  // the user gave at least one of them.
  if (!out.Subtitles) out.Subtitles.emplace();
  BurnInSubtitles& s = *out.Subtitles;
  if (key == "subtitles") return setParsed(s.Enabled, ParseBool(value), key, value);
  if (key == "subtitle_font") {
    s.Font = value;
    return {};
  }
  if (key == "subtitle_font_size") return setParsed(s.FontSize, ParseInt(value), key, value);
  if (key == "subtitle_bold") return setParsed(s.Bold, ParseBool(value), key, value);
  if (key == "subtitle_italic") return setParsed(s.Italic, ParseBool(value), key, value);
  if (key == "subtitle_underline") return setParsed(s.Underline, ParseBool(value), key, value);
  if (key == "subtitle_uppercase") return setParsed(s.Uppercase, ParseBool(value), key, value);
  if (key == "subtitle_color") {
    s.Color = value;
    return {};
  }
  if (key == "subtitle_highlight_color") {
    s.HighlightColor = value;
    return {};
  }
  if (key == "subtitle_style_mode") return setChoice(s.StyleMode, key, value, kSubtitleStyleModes);
  if (key == "subtitle_h_align") return setChoice(s.HAlign, key, value, kSubtitleHAligns);
  if (key == "subtitle_v_align") return setChoice(s.VAlign, key, value, kSubtitleVAligns);
  if (key == "subtitle_word_highlight") {
    return setChoice(s.WordHighlight, key, value, kSubtitleWordHighlights);
  }
  return fail(errorf("unknown --output key {}", text::Quote(key)));
}

// Giving a subtitle detail implies wanting subtitles: "subtitle_bold=true" alone turns them on.
// Enabled is an optional, so an explicit "subtitles=false" counts as set and stays false. This
// must run after all keys are read, since that key may come last.
void finalizeSubtitles(OutputFlag& out) {
  if (out.Subtitles && !out.Subtitles->Enabled) out.Subtitles->Enabled = true;
}

Result<OutputFlag> ParseOutput(std::string_view value) {
  auto kv = ParseStructured(value, "format");
  if (!kv) return fail(wrapf(kv.error(), "parsing --output: "));
  OutputFlag out;
  for (const auto& [key, v] : *kv) {
    // Starts out as success, and the branches that merely store text leave it so; the single check
    // below the chain therefore covers every branch that converts.
    Status st;
    if (key == "format") {
      out.Format = v;
    } else if (key == "bitrate") {
      st = setParsed(out.Bitrate, ParseInt(v), key, v);
    } else if (key == "mono_mixdown") {
      st = setParsed(out.MonoMixdown, ParseBool(v), key, v);
    } else if (key == "split_on_chapters") {
      st = setParsed(out.SplitOnChapters, ParseBool(v), key, v);
    } else if (key == "suffix") {
      out.Suffix = v;
    } else if (key == "ending") {
      out.Ending = v;
    } else if (key == "filename") {
      out.Filename = v;
    } else if (key == "outgoing_services") {
      out.OutgoingServices = splitAll(v, ',');
    } else if (key.starts_with("subtitle")) {
      // The prefix test also lets through misspelt keys such as "subtitle_colour";
      // applySubtitleKey refuses them with the same message as the last branch here.
      st = applySubtitleKey(out, key, v);
    } else {
      return fail(errorf("unknown --output key {}", text::Quote(key)));
    }
    if (!st) return fail(st.error());
  }
  finalizeSubtitles(out);
  return out;
}

// ---- --publish ------------------------------------------------------------------------------

Result<PublishFlag> ParsePublish(std::string_view value) {
  auto kv = ParseStructured(value, "uuid");
  if (!kv) return fail(wrapf(kv.error(), "parsing --publish: "));
  PublishFlag p;
  // Only the boolean keys are converted and can fail on their value. The others are stored as
  // typed, and a missing uuid leaves UUID empty without an error here.
  for (const auto& [key, v] : *kv) {
    Status st;
    if (key == "uuid") {
      p.UUID = v;
    } else if (key == "sharing") {
      p.Sharing = v;
    } else if (key == "downloadable") {
      st = setParsed(p.Downloadable, ParseBool(v), key, v);
    } else if (key == "track_type") {
      p.TrackType = v;
    } else if (key == "privacy") {
      p.Privacy = v;
    } else if (key == "category") {
      p.Category = v;
    } else if (key == "draft") {
      st = setParsed(p.Draft, ParseBool(v), key, v);
    } else if (key == "distribution") {
      p.Distribution = v;
    } else if (key == "embeddable") {
      st = setParsed(p.Embeddable, ParseBool(v), key, v);
    } else if (key == "type") {
      p.Type = v;
    } else if (key == "show") {
      p.Show = v;
    } else if (key == "podcast") {
      p.Podcast = v;
    } else {
      return fail(errorf("unknown --publish key {}", text::Quote(key)));
    }
    if (!st) return fail(st.error());
  }
  return p;
}

// ---- --track --------------------------------------------------------------------------------

Result<TrackAlgoValue> convertTrackAlgoValue(std::string_view key, std::string_view value) {
  // The key decides the type, not the look of the value: "1" becomes an integer for a key in the
  // Int table but stays the string "1" for a key in neither table.
  const auto& keys = flagdefs::TrackAlgoKeys();
  if (keys.Bool.contains(key)) {
    auto b = ParseBool(value);
    if (!b) return fail(b.error());
    return TrackAlgoValue(*b);
  }
  if (keys.Int.contains(key)) {
    auto n = ParseInt(value);
    if (!n) return fail(n.error());
    return TrackAlgoValue(*n);
  }
  return TrackAlgoValue(std::string(value));
}

Result<TrackFlag> ParseTrack(std::string_view value) {
  auto kv = ParseStructured(value, "");
  if (!kv) return fail(wrapf(kv.error(), "parsing --track: "));
  TrackFlag t;
  for (const auto& [rawKey, v] : *kv) {
    // "file" is accepted as a short name for "input_file". The view points into rawKey or a
    // literal, both of which outlive this pass of the loop.
    const std::string_view key = rawKey == "file" ? "input_file" : std::string_view(rawKey);
    Status st;
    if (key == "id") {
      t.ID = v;
    } else if (key == "input_file") {
      t.InputFile = v;
    } else if (key == "service") {
      t.Service = v;
    } else if (key == "offset") {
      st = setParsed(t.Offset, ParseFloat(v), "track offset", v);
    } else if (key == "keep_offset") {
      st = setParsed(t.KeepOffset, ParseBool(v), "track keep_offset", v);
    } else if (flagdefs::TrackAlgoKeys().All.contains(key)) {
      // Algorithm keys are tried after the fixed names, so a fixed name would win if both had it.
      auto converted = convertTrackAlgoValue(key, v);
      if (!converted) return fail(converted.error());
      // Replaces an earlier value, so if a key is given twice the later one counts, as with the
      // plain fields.
      t.Algorithms.insert_or_assign(std::string(key), std::move(*converted));
    } else {
      return fail(errorf("unknown --track key {}", text::Quote(key)));
    }
    if (!st) return fail(st.error());
  }
  return t;
}

// ---- --intro, --outro, --insert -------------------------------------------------------------

Result<MultiInputFlag> ParseMultiInput(std::string_view value, std::string_view kind) {
  // One parser serves all three options. The kind becomes the stored type and the option name in
  // messages, and "insert" additionally shuts out the three keys about background playing.
  auto kv = ParseStructured(value, "file");
  if (!kv) return fail(wrapf(kv.error(), "parsing --{}: ", kind));
  const bool insert = kind == "insert";
  MultiInputFlag m;
  m.Type = kind;
  for (const auto& [rawKey, v] : *kv) {
    const std::string_view key = rawKey == "file" ? "input_file" : std::string_view(rawKey);
    Status st;
    if (key == "id") {
      m.ID = v;
    } else if (key == "input_file") {
      m.InputFile = v;
    } else if (key == "service") {
      m.Service = v;
    } else if (key == "offset") {
      st = setParsed(m.Offset, ParseFloat(v), fmt::format("{} offset", kind), v);
    } else if (key == "backforeground") {
      if (insert)
        return fail("--insert does not support backforeground (only intros and outros do)");
      // Case and outer spaces are forgiven, so " Ducking " is stored as "ducking". The checks
      // after the loop compare against the lower-case words and rely on this.
      std::string lower = text::ToLower(text::TrimSpace(v));
      if (lower != "foreground" && lower != "background" && lower != "ducking") {
        return fail(
            errorf("invalid {} backforeground {}: must be foreground, background, or ducking", kind,
                   text::Quote(v)));
      }
      m.Backforeground = std::move(lower);
    } else if (key == "backgroundgain") {
      if (insert)
        return fail("--insert does not support backgroundgain (only intros and outros do)");
      st = setParsed(m.Backgroundgain, ParseInt(v), fmt::format("{} backgroundgain", kind), v);
      // The status is tested first because the optional holds a value only if the conversion
      // worked; a whole number outside the list still fails here.
      if (st && !isAllowedBackgroundGain(*m.Backgroundgain)) {
        return fail(errorf("invalid {} backgroundgain {}: must be one of {} dB", kind,
                           *m.Backgroundgain, formatList(kBackgroundGains)));
      }
    } else if (key == "ducking_fadetime") {
      if (insert) {
        return fail("--insert does not support ducking_fadetime (only intros and outros do)");
      }
      st = setParsed(m.DuckingFadetime, ParseInt(v), fmt::format("{} ducking_fadetime", kind), v);
      if (st && !isAllowedDuckingFadetime(*m.DuckingFadetime)) {
        return fail(errorf("invalid {} ducking_fadetime {}: must be one of {} ms", kind,
                           *m.DuckingFadetime, formatList(kDuckingFadetimes)));
      }
    } else {
      return fail(errorf("unknown --{} key {}", kind, text::Quote(key)));
    }
    if (!st) return fail(st.error());
  }
  // Checked after the loop because backgroundgain may be written before backforeground. Leaving
  // backforeground out counts as foreground, where a background gain has no meaning.
  if (m.Backgroundgain && (m.Backforeground.empty() || m.Backforeground == "foreground")) {
    return fail(errorf(
        "--{} backgroundgain requires backforeground=background or backforeground=ducking", kind));
  }
  // Stricter than the gain rule: plain "background" is not enough for a fade time.
  if (m.DuckingFadetime && m.Backforeground != "ducking") {
    return fail(errorf("--{} ducking_fadetime requires backforeground=ducking", kind));
  }
  return m;
}

// ---- --chapter, --chapters-file -------------------------------------------------------------

Result<ChapterFlag> ParseChapter(std::string_view value) {
  // Kept in a local string because the views taken below point into it.
  const std::string trimmed = text::TrimSpace(value);

  // Short form SECONDS=TITLE; the title is kept exactly as written.
  const std::size_t eq = trimmed.find('=');
  // An "=" in first place leaves no start before it, so such a value goes on to the structured
  // form.
  if (eq != std::string::npos && eq > 0) {
    const std::string_view before = std::string_view(trimmed).substr(0, eq);
    if (before.find(',') == std::string_view::npos) {
      // A number before the first "=" marks the short form: "90=Intro, part 2" gives start 90 and
      // title "Intro, part 2", comma and all. In "start=90,title=Intro" the left side is a word,
      // so the structured parser takes it.
      if (ParseFloat(before)) {
        ChapterFlag c;
        // Once the left side is a number the form is settled, so a start out of range is reported
        // as such and not tried again as key=value pairs.
        Status st =
            setParsed(c.Start, parseChapterStart(before), "chapter start", text::TrimSpace(before));
        if (!st) return fail(st.error());
        // Everything after the first "=" belongs to the title: "10=a=b" gives "a=b".
        c.Title = trimmed.substr(eq + 1);
        return c;
      }
    }
  }

  auto kv = ParseStructured(trimmed, "title");
  if (!kv) return fail(wrapf(kv.error(), "parsing --chapter: "));
  ChapterFlag c;
  // Neither start nor title is demanded here; a key that is not given leaves its field as
  // ChapterFlag sets it up.
  for (const auto& [key, v] : *kv) {
    if (key == "start") {
      if (Status st = setParsed(c.Start, parseChapterStart(v), "chapter start", v); !st) {
        return fail(st.error());
      }
    } else if (key == "title") {
      c.Title = v;
    } else if (key == "url") {
      c.URL = v;
    } else if (key == "image") {
      c.Image = v;
    } else {
      return fail(errorf("unknown --chapter key {}", text::Quote(key)));
    }
  }
  return c;
}

namespace {

// Longest chapters-file line in bytes, its line end included.
constexpr std::size_t kMaxChapterLine = 64 * 1024;

// Lets unique_ptr close the file on each early return of the reader; unique_ptr does not call it
// for a null pointer.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// One line without its "\n": a chapter object, or null for a blank or comment line.
Result<nlohmann::json> chapterLine(std::string_view line, int number) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string t = text::TrimSpace(line);
  if (t.empty() || t.front() == '#') return nlohmann::json();

  // Just a space ends the timestamp. Without one, blank is npos and the whole line is taken as the
  // timestamp, giving a chapter with nothing but a start.
  const std::size_t blank = t.find(' ');
  const std::string_view stamp = std::string_view(t).substr(0, blank);
  auto start = NormalizeTimestamp(stamp);
  if (!start) {
    return fail(
        wrapf(start.error(), "line {}: invalid timestamp {}: ", number, text::Quote(stamp)));
  }

  nlohmann::json chapter = {{"start", *start}};
  if (blank != std::string::npos) {
    const std::string rest = text::TrimSpace(std::string_view(t).substr(blank + 1));
    // Searching from the right takes the last bracket pair as the URL and leaves earlier ones in
    // the title. For "A <b> c <page>" lt is 8 and the length 14, so the URL has 14 - 8 - 2 = 4
    // characters: title "A <b> c", URL "page".
    const std::size_t lt = rest.rfind('<');
    if (lt != std::string::npos && rest.ends_with('>')) {
      std::string title = text::TrimSpace(std::string_view(rest).substr(0, lt));
      std::string url = rest.substr(lt + 1, rest.size() - lt - 2);
      // Empty parts leave their key out, so a line with a timestamp and "<>" yields a chapter with
      // just its start.
      if (!title.empty()) chapter["title"] = std::move(title);
      if (!url.empty()) chapter["url"] = std::move(url);
    } else if (!rest.empty()) {
      chapter["title"] = rest;
    }
  }
  return chapter;
}

Error lineTooLong(int number) {
  return errorf("reading chapters file: line {} is longer than {} bytes", number, kMaxChapterLine);
}

}  // namespace

Result<nlohmann::json> ParseChaptersFile(const std::string& pathOrURL) {
  // A web address is handed back as a JSON string and is not fetched here, while a local file
  // gives an array; the caller can tell the two apart by type.
  if (pathOrURL.starts_with("http://") || pathOrURL.starts_with("https://")) {
    return nlohmann::json(pathOrURL);
  }
  // fopen reads the path up to the first zero byte, so a name containing one would open a
  // different, shorter path.
  if (pathOrURL.find('\0') != std::string::npos) {
    return fail(errorf("opening chapters file: {}: {}", pathOrURL, errnoText(EINVAL)));
  }
  // Binary mode keeps the bytes as they are in the file, which the length limit counts;
  // chapterLine removes the carriage return of a CRLF ending itself.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(pathOrURL.c_str(), "rb"));
  if (!file) return fail(errorf("opening chapters file: {}: {}", pathOrURL, errnoText(errno)));

  nlohmann::json chapters = nlohmann::json::array();
  // Blank and comment lines come back as null and are dropped, but the reader has counted them, so
  // line numbers in errors match the file.
  auto take = [&](std::string_view line, int number) -> Status {
    auto chapter = chapterLine(line, number);
    if (!chapter) return fail(chapter.error());
    if (!chapter->is_null()) chapters.push_back(std::move(*chapter));
    return {};
  };

  // Holds the part of a line read so far. It survives from one buffer to the next, since a line
  // may begin in one chunk and end in another.
  std::string line;
  int number = 0;
  char buf[16 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    // Zero bytes can mean the end of the file or a read error, and ferror tells them apart; a
    // short but non-empty read is handled as ordinary data.
    if (n == 0) {
      if (std::ferror(file.get())) {
        return fail(errorf("reading chapters file: {}", errnoText(errno)));
      }
      break;
    }
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        // Checked while the line is still growing, so a file without line breaks cannot fill the
        // memory: the buffer adds at most 16 KiB to the 64 KiB allowed before this stops it. The
        // line is not counted yet, hence number + 1.
        if (line.size() > kMaxChapterLine) return fail(lineTooLong(number + 1));
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      ++number;
      // The added 1 stands for the line break already cut off: 65535 bytes plus "\n" just fit,
      // 65536 plus "\n" do not.
      if (line.size() + 1 > kMaxChapterLine) return fail(lineTooLong(number));
      if (Status st = take(line, number); !st) return fail(st.error());
      line.clear();
    }
  }
  // The last line may lack a line break and still counts, under the number after the last complete
  // line.
  if (!line.empty()) {
    if (Status st = take(line, number + 1); !st) return fail(st.error());
  }
  return chapters;
}

// ---- --cut, --segment -----------------------------------------------------------------------

Result<std::pair<double, double>> ParseCut(std::string_view value) {
  // The first colon divides the value, so "10.5:20" gives 10.5 and 20. Both sides have to be
  // numbers; which of them is larger is not compared here.
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) {
    return fail(errorf("--cut must be in START:END format, got {}", text::Quote(value)));
  }
  const std::string_view first = value.substr(0, colon);
  const std::string_view second = value.substr(colon + 1);
  auto start = ParseFloat(first);
  if (!start) return fail(wrapf(start.error(), "invalid cut start {}: ", text::Quote(first)));
  auto end = ParseFloat(second);
  if (!end) return fail(wrapf(end.error(), "invalid cut end {}: ", text::Quote(second)));
  return std::pair{*start, *end};
}

Result<SegmentFlag> ParseSegment(std::string_view value) {
  auto kv = ParseStructured(value, "");
  if (!kv) return fail(wrapf(kv.error(), "parsing --segment: "));
  SegmentFlag s;
  // Collected in optionals outside the struct, so that a missing key can be told from an explicit
  // 0 once the loop is done.
  std::optional<double> start;
  std::optional<double> stop;
  for (const auto& [key, v] : *kv) {
    Status st;
    if (key == "start") {
      st = setParsed(start, ParseFloat(v), "segment start", v);
    } else if (key == "stop") {
      st = setParsed(stop, ParseFloat(v), "segment stop", v);
    } else if (key == "denoisemethod") {
      s.DenoiseMethod = v;
    } else if (key == "denoiseamount") {
      st = setParsed(s.DenoiseAmount, ParseInt(v), key, v);
    } else if (key == "deverbamount") {
      st = setParsed(s.DeverbAmount, ParseInt(v), key, v);
    } else if (key == "debreathamount") {
      st = setParsed(s.DebreathAmount, ParseInt(v), key, v);
    } else if (key == "filtermethod") {
      s.FilterMethod = v;
    } else {
      return fail(errorf("unknown --segment key {}", text::Quote(key)));
    }
    if (!st) return fail(st.error());
  }
  if (!start) return fail("--segment requires 'start' key");
  if (!stop) return fail("--segment requires 'stop' key");
  s.Start = *start;
  s.Stop = *stop;
  return s;
}

namespace {

// An empty side gives an empty optional, meaning no rate was given for that direction. The whole
// option text is passed along so that errors quote what the user typed and not just one half.
Result<std::optional<std::int64_t>> parseRate(std::string_view side, std::string_view whole) {
  if (side.empty()) return std::optional<std::int64_t>();
  auto invalid = [&] {
    return fail(
        errorf("invalid --limit-rate {}: use bytes per second with K, M or G (1024, "
               "1024^2, 1024^3), such as 500K or 2M, or UP:DOWN such as 1M:10M",
               text::Quote(whole)));
  };
  double scale = 1;
  switch (side.back()) {
    case 'k':
    case 'K':
      scale = 1024.0;
      break;
    case 'm':
    case 'M':
      scale = 1024.0 * 1024;
      break;
    case 'g':
    case 'G':
      scale = 1024.0 * 1024 * 1024;
      break;
    default:
      break;
  }
  // A scale other than 1 means the last character was a unit letter; it has to go before the digit
  // check.
  if (scale != 1) side.remove_suffix(1);
  // Digits with an optional fraction; no sign, exponent or spaces.
  const auto dot = side.find('.');
  const auto digits = [](std::string_view d) {
    return !d.empty() && std::ranges::all_of(d, [](char c) { return c >= '0' && c <= '9'; });
  };
  // With a dot, both sides of it need digits: "1.5" passes, ".5" and "1." do not. A second dot
  // ends up in the right-hand part and fails there.
  if (dot == std::string_view::npos ? !digits(side)
                                    : !digits(side.substr(0, dot)) || !digits(side.substr(dot + 1)))
    return invalid();
  // The shape is already checked, so strtod reads the whole text; the copy gives it the
  // terminating zero a view lacks. "1.5M" becomes 1.5 * 1048576 = 1572864.
  const double bytes = std::strtod(std::string(side).c_str(), nullptr) * scale;
  // The limit applies after scaling, so "0.5K", which is 512, is refused as well as "1023".
  if (bytes < 1024)
    return fail(errorf("invalid --limit-rate {}: the least is 1K (1024 bytes per second)",
                       text::Quote(whole)));
  // Keeps the cast below within the range of int64, also for so many digits that strtod returns
  // infinity. The cast drops a fraction: "1500.9" gives 1500.
  if (bytes > 1e15) return invalid();
  return std::optional<std::int64_t>(static_cast<std::int64_t>(bytes));
}

}  // namespace

Result<RateLimit> ParseRateLimit(std::string_view value) {
  const auto colon = value.find(':');
  const std::string_view up = value.substr(0, colon);
  // A single rate counts for both directions, so "2M" limits up and down alike, while "1M:" limits
  // the upload and leaves the other side empty.
  const std::string_view down = colon == std::string_view::npos ? up : value.substr(colon + 1);
  // A lone ":" would parse as two empty sides and limit nothing, so it is turned away together
  // with the empty value.
  if (value.empty() || (colon != std::string_view::npos && up.empty() && down.empty()))
    return fail(errorf("invalid --limit-rate {}: give a rate such as 500K or 2M, or UP:DOWN",
                       text::Quote(value)));
  auto u = parseRate(up, value);
  if (!u) return fail(u.error());
  auto d = parseRate(down, value);
  if (!d) return fail(d.error());
  return RateLimit{*u, *d};
}

Result<FieldArg> ParseFieldArg(std::string_view arg) {
  // The first "=" divides key and value, so the value may contain more of them.
  const auto eq = arg.find('=');
  auto invalid = [&](std::string_view why) {
    return fail(errorf("invalid field {}: {}", text::Quote(arg), why));
  };
  if (eq == std::string_view::npos) return invalid("use KEY=VALUE");
  FieldArg f;
  f.Key = std::string(arg.substr(0, eq));
  f.Value = std::string(arg.substr(eq + 1));
  std::string_view key = arg.substr(0, eq);
  const auto open = key.find('[');
  f.Path.emplace_back(key.substr(0, open));
  // Refuses keys such as "[a]" and "a]", and makes sure that the first path element is not empty,
  // which the "[]" check in the loop relies on.
  if (f.Path[0].empty() || f.Path[0].find(']') != std::string::npos)
    return invalid("the key must start with a name");
  // Without a bracket open is npos; taking the smaller number removes the whole key, and the loop
  // below does not run.
  key.remove_prefix(std::min(open, key.size()));
  // Takes one bracket pair per pass: for "a[b][]" the rest is "[b][]", which adds "b" and then an
  // empty name, so the path is "a", "b", "". An empty name stands for appending to an array.
  while (!key.empty()) {
    const auto close = key.find(']');
    if (key.front() != '[' || close == std::string_view::npos)
      return invalid("use name[sub] for a nested key");
    // The key starts with "[" here, so close is at least 1 and the length cannot wrap around.
    std::string_view name = key.substr(1, close - 1);
    if (name.find('[') != std::string_view::npos) return invalid("use name[sub] for a nested key");
    // Looks at the element added before this one: in "a[][b]" the empty name is already last when
    // "b" arrives.
    if (f.Path.back().empty()) return invalid("[] can only end a key");
    f.Path.emplace_back(name);
    key.remove_prefix(close + 1);
  }
  return f;
}

nlohmann::json TypedFieldValue(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  if (text == "null") return nullptr;
  // A cheap test ahead of the JSON reader, so that "[1]" or a quoted "5" stays text and is not
  // read as JSON. Something like "1-2" passes it and is left to the reader to refuse. The casts
  // are needed because isdigit is undefined for negative char values.
  const bool numberLike =
      !text.empty() &&
      (text.front() == '-' || std::isdigit(static_cast<unsigned char>(text.front()))) &&
      std::isdigit(static_cast<unsigned char>(text.back()));
  if (numberLike) {
    if (auto v = json::ReadWholeJSON(text); v && v->is_number()) return std::move(*v);
  }
  return std::string(text);
}

// Walks the path from the body down, creating levels as it goes: a null node turns into an object
// or array on first use. With an empty body, "a[]" set to 1 and then to 2 gives {"a":[1,2]}; a
// later "a[b]" conflicts, as a is an array. A conflict leaves the body as it was, because levels
// created on the way start as null and cannot conflict.
Status PlaceField(nlohmann::json& body, const FieldArg& field, nlohmann::json value) {
  auto conflict = [&] {
    return fail(errorf("field {} conflicts with an earlier field", text::Quote(field.Key)));
  };
  nlohmann::json* node = &body;
  for (std::size_t i = 0; i < field.Path.size(); ++i) {
    const std::string& name = field.Path[i];
    const bool last = i + 1 == field.Path.size();
    if (name.empty()) {
      if (!node->is_null() && !node->is_array()) return conflict();
      node->push_back(std::move(value));
      return {};
    }
    if (!node->is_null() && !node->is_object()) return conflict();
    if (last) {
      // A second value for the same key is an error and does not overwrite the first; repeated
      // values need the "[]" form.
      if (node->contains(name)) return conflict();
      (*node)[name] = std::move(value);
      return {};
    }
    // Adds a null entry if the name is new; the next pass decides whether it becomes an object or
    // an array.
    node = &(*node)[name];
  }
  // Reached just for an empty path, which ParseFieldArg does not produce; nothing is stored then.
  return {};
}

}  // namespace quillora::flags
