/*
 * Decides what to do with each recording of a list by holding its content hash against the entries
 * remembered from earlier runs. MakePlan walks the files in order, settles repeated content and
 * the limit on new productions itself, and asks decide() for the rest. Sum and ToJSON then read
 * the finished plan without changing it. Whether a saved result is still intact comes in through
 * the OutputCheck callback, so the code here opens no files. WavSeconds stands apart: it works out
 * a duration from the first bytes of a WAV file.
 */
#include "sync/plan.hpp"

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace quillora::sync {

// ToJSON writes these words as "action", so changing one changes the output format.
std::string_view Name(Action a) {
  switch (a) {
    case Action::Nothing:
      return "nothing";
    case Action::Process:
      return "process";
    case Action::Wait:
      return "wait";
    case Action::Download:
      return "download";
    case Action::Skip:
      return "skip";
  }
  return "";
}

namespace {

// The order of the tests matters: a file with an error is settled before its hash is looked up,
// then an entry with exactly these settings wins over one made with others, and what is left is
// new.
Decision decide(const File& f, const State& state, const PlanOptions& opts,
                const OutputCheck& outputs) {
  Decision d{.file = f};
  auto set = [&](Action a, std::string reason, std::string production = {}) {
    d.action = a;
    d.reason = std::move(reason);
    d.production = std::move(production);
    return d;
  };
  if (!f.error.empty()) return set(Action::Skip, f.error);
  if (const Entry* e = state.find(f.hash, opts.settings)) {
    const std::string& u = e->production;
    if (e->status == kProcessing)
      return set(Action::Wait, fmt::format("production {} is still processing", u), u);
    if (e->status == kFailed) {
      if (opts.retryFailed)
        return set(Action::Process, fmt::format("production {} failed; sending it again", u), u);
      return set(Action::Skip,
                 fmt::format("production {} failed; --retry-failed sends it again", u), u);
    }
    // Done and gone entries both get here, since even for a production the service has dropped,
    // intact local results are enough.
    for (const auto& o : e->outputs)
      if (outputs(o) != OutputState::Same) d.stale.push_back(o.name);
    // Deleted on the service: nothing can be fetched from it, and a new one costs credits.
    if (e->status == kGone && (e->outputs.empty() || !d.stale.empty())) {
      // The stale names stand for files to download. This path ends in Process or Skip, so they
      // must not reach the JSON.
      d.stale.clear();
      const std::string what = e->outputs.empty()
                                   ? fmt::format("production {} is no longer on the service", u)
                                   : fmt::format(
                                         "results missing or changed, and production {} is no "
                                         "longer on the service",
                                         u);
      if (opts.retryFailed) return set(Action::Process, what + "; sending it again", u);
      return set(Action::Skip, what + "; --retry-failed sends it again", u);
    }
    if (!d.stale.empty())
      return set(Action::Download,
                 fmt::format("{} of {} result{} missing or changed (production {})", d.stale.size(),
                             e->outputs.size(), e->outputs.size() == 1 ? "" : "s", u),
                 u);
    if (e->paths.contains(f.path)) return set(Action::Nothing, fmt::format("processed ({})", u), u);
    return set(Action::Nothing,
               fmt::format("processed as {} ({})", text::Printable(*e->paths.begin()), u), u);
  }
  // No entry has these settings, so a match here was made with different ones.
  if (const Entry* other = state.anyOf(f.hash)) {
    const std::string& u = other->production;
    if (opts.reprocessChanged)
      return set(Action::Process,
                 fmt::format("processed with other settings ({}); processing it again", u));
    return set(Action::Skip,
               fmt::format("processed with other settings ({}); --reprocess-changed processes "
                           "it again",
                           u),
               u);
  }
  return set(Action::Process, "new recording");
}

}  // namespace

std::vector<Decision> MakePlan(const std::vector<File>& files, const State& state,
                               const PlanOptions& opts, const OutputCheck& outputs) {
  std::vector<Decision> plan;
  std::map<std::string, std::string> first;  // hash -> the path that takes its action
  long long made = 0;
  for (const File& f : files) {
    // Files without a hash stay out of the map; otherwise they would all count as copies of the
    // first one.
    if (!f.hash.empty()) {
      // try_emplace keeps the first path. Later copies get Nothing whatever the first one gets,
      // and do not count towards maxNew.
      auto [at, fresh] = first.try_emplace(f.hash, f.path);
      if (!fresh) {
        plan.push_back({.file = f,
                        .action = Action::Nothing,
                        .reason = fmt::format("same content as {}", text::Printable(at->second))});
        continue;
      }
    }
    Decision d = decide(f, state, opts, outputs);
    // With maxNew 2 and three new recordings, the third finds made at 2 and becomes Skip. The loop
    // goes on, because waits and downloads further down are not limited.
    if (d.action == Action::Process && opts.maxNew && made >= *opts.maxNew) {
      d.action = Action::Skip;
      d.reason = fmt::format("over --max-new {}: not processed this time", *opts.maxNew);
    }
    if (d.action == Action::Process) ++made;
    plan.push_back(std::move(d));
  }
  return plan;
}

// Bytes and seconds add up for Process alone. A file without a known duration raises
// unknownDuration, so seconds is then a lower figure than the real total.
Totals Sum(const std::vector<Decision>& plan) {
  Totals t;
  for (const auto& d : plan) switch (d.action) {
      case Action::Process:
        ++t.process;
        t.bytes += d.file.size;
        if (d.file.seconds)
          t.seconds += *d.file.seconds;
        else
          ++t.unknownDuration;
        break;
      case Action::Wait:
        ++t.wait;
        break;
      case Action::Download:
        ++t.download;
        break;
      case Action::Skip:
        ++t.skip;
        break;
      case Action::Nothing:
        ++t.nothing;
        break;
    }
  return t;
}

nlohmann::json ToJSON(const std::vector<Decision>& plan) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& d : plan) {
    nlohmann::json j = {{"path", d.file.path},
                        {"size", d.file.size},
                        {"action", Name(d.action)},
                        {"reason", d.reason}};
    // An absent hash or production is written as null, while seconds and stale are left out when
    // there is nothing to say.
    j["sha256"] = d.file.hash.empty() ? nlohmann::json() : nlohmann::json(d.file.hash);
    j["production"] = d.production.empty() ? nlohmann::json() : nlohmann::json(d.production);
    if (d.file.seconds) j["seconds"] = *d.file.seconds;
    if (!d.stale.empty()) j["stale"] = d.stale;
    files.push_back(std::move(j));
  }
  Totals t = Sum(plan);
  // An upload makes one production, so both totals come from t.process.
  nlohmann::json totals = {{"uploads", t.process},     {"bytes", t.bytes},
                           {"seconds", t.seconds},     {"unknown_duration", t.unknownDuration},
                           {"productions", t.process}, {"waits", t.wait},
                           {"downloads", t.download},  {"skipped", t.skip},
                           {"up_to_date", t.nothing}};
  return {{"files", std::move(files)}, {"totals", std::move(totals)}};
}

namespace {
std::uint32_t le32(std::string_view s, std::size_t at) {
  // Going through unsigned char keeps a byte such as 0x80 from being sign-extended over the higher
  // bits. The caller makes sure that four bytes follow `at`.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
}  // namespace

// Walks the RIFF chunks after the 12-byte header until "data". A head that ends before that
// chunk's header gives nullopt.
std::optional<double> WavSeconds(std::string_view head, std::uint64_t fileSize) {
  if (head.size() < 12 || head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE")
    return std::nullopt;
  std::uint32_t byteRate = 0;
  std::size_t at = 12;
  while (at + 8 <= head.size()) {
    const std::string_view id = head.substr(at, 4);
    const std::uint64_t len = le32(head, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      // The byte rate sits at offset 8 of the format chunk, whose basic form is 16 bytes long.
      if (len < 16 || body + 16 > head.size()) return std::nullopt;
      byteRate = le32(head, body + 8);
    } else if (id == "data") {
      // Without a byte rate from an earlier format chunk there is nothing to divide by.
      if (byteRate == 0) return std::nullopt;
      // A header written before the length was known (streamed) says 0 or the largest value:
      // the rest of the file is the data then.
      std::uint64_t n = len;
      const std::uint64_t rest = fileSize > body ? fileSize - body : 0;
      // A length beyond the end of the file is cut to what is there. With body at 44, a file of
      // 1764044 bytes and a byte rate of 176400, rest is 1764000 and the result 10 seconds.
      if (n == 0 || n == 0xFFFFFFFFu || n > rest) n = rest;
      return static_cast<double>(n) / byteRate;
    }
    at = body + len + (len & 1);  // chunks are padded to even lengths
  }
  return std::nullopt;
}

}  // namespace quillora::sync
