/*
 * Compares a Measurement with the bounds of a Target and puts figures, bounds and failures into
 * text or JSON. Judge runs each bound that is set and does not stop at the first failure, so the
 * reasons list them all in a fixed order. It compares figures after shown has rounded them, while
 * the JSON keeps more decimals. A new bound in Target has to be handled in empty, Judge, Describe
 * and TargetJSON alike.
 */
#include "audio/verdict.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace quillora::audio {

namespace {

Target loudnessSpec(double lufs, double tolerance, double truePeak) {
  Target t;
  t.loudness = lufs;
  t.tolerance = tolerance;
  t.truePeak = truePeak;
  return t;
}

Target acxSpec() {
  Target t;
  t.rmsLow = -23;
  t.rmsHigh = -18;
  t.samplePeak = -3;
  t.noiseFloor = -60;
  return t;
}

// A figure as shown: one decimal, and never "-0.0".
double shown(double v) {
  // For example, -0.04 rounds to a negative zero, which equals 0 and is replaced by the positive
  // one.
  const double r = std::round(v * 10) / 10;
  return r == 0 ? 0.0 : r;
}
std::string one(double v) { return fmt::format("{:.1f}", shown(v)); }
std::string bound(double v) { return text::FormatFloat(v); }

// Appends a reason when the shown figure is above `max`.
void checkMax(Verdict& v, const char* what, double figure, const char* unit, double max,
              const char* step) {
  // With a maximum of -1, a figure of -0.96 is shown as -1.0 and passes, while -0.94 is shown as
  // -0.9 and fails as 0.1 above. Silence is minus infinity, so it is below any maximum and passes
  // here.
  if (!std::isfinite(figure) || shown(figure) <= max) return;
  v.pass = false;
  v.reasons.push_back(fmt::format("{} {} {} is {} {} above the maximum {} {}", what, one(figure),
                                  unit, one(shown(figure) - max), step, bound(max), unit));
}

// Two decimals (three for seconds) in JSON: enough for any meter, without float noise.
nlohmann::json number(double v, double scale = 100) {
  // JSON has no infinity, so silence becomes null.
  if (!std::isfinite(v)) return nullptr;
  const double r = std::round(v * scale) / scale;
  return r == 0 ? 0.0 : r;
}

}  // namespace

// The tolerance is left out, since it has a value even when no bound is set.
bool Target::empty() const {
  return !loudness && !truePeak && !maxRange && !rmsLow && !rmsHigh && !samplePeak && !noiseFloor &&
         !reported;
}

const std::vector<Spec>& Specs() {
  static const std::vector<Spec> specs = {
      {"podcast", loudnessSpec(-16, 1, -1)},  {"apple-podcasts", loudnessSpec(-16, 1, -1)},
      {"spotify", loudnessSpec(-14, 1, -1)},  {"ebu-r128", loudnessSpec(-23, 0.5, -1)},
      {"atsc-a85", loudnessSpec(-24, 2, -2)}, {"acx", acxSpec()},
  };
  return specs;
}

const Spec* FindSpec(std::string_view name) {
  // The list is static and constant, so the returned pointer stays valid while the program runs.
  for (const auto& s : Specs())
    if (s.name == name) return &s;
  return nullptr;
}

std::string SpecNames() {
  std::string names;
  for (const auto& s : Specs()) names += (names.empty() ? "" : ", ") + s.name;
  return names;
}

Verdict Judge(const Measurement& m, const Target& t) {
  Verdict v;
  if (t.loudness) {
    if (!std::isfinite(m.integrated)) {
      v.pass = false;
      v.reasons.push_back(
          fmt::format("integrated loudness cannot be measured: the file is silent "
                      "(target {} ±{})",
                      bound(*t.loudness), bound(t.tolerance)));
    } else {
      // Against -16 ±1, a measured -17.04 is shown as -17.0 and passes at 1.0 below; -17.06 is
      // shown as -17.1 and fails at 1.1 below. The difference is rounded again because binary
      // subtraction can leave a tiny excess over an exact 1.0.
      const double off = shown(shown(m.integrated) - *t.loudness);
      if (std::abs(off) > t.tolerance) {
        v.pass = false;
        v.reasons.push_back(fmt::format("integrated {} LUFS is {} LU {} {} ±{}", one(m.integrated),
                                        one(std::abs(off)), off > 0 ? "above" : "below",
                                        bound(*t.loudness), bound(t.tolerance)));
      }
    }
  }
  if (t.truePeak) checkMax(v, "true peak", m.truePeak, "dBTP", *t.truePeak, "dB");
  if (t.maxRange) checkMax(v, "loudness range", m.range, "LU", *t.maxRange, "LU");
  if (t.rmsLow || t.rmsHigh) {
    // A single bound is enough: an absent low end is minus infinity and an absent high end is full
    // scale, 0 dBFS. Silence fails even with no low end.
    const double low = t.rmsLow.value_or(-INFINITY);
    const double high = t.rmsHigh.value_or(0);
    const std::string range = fmt::format("{} to {} dBFS", bound(low), bound(high));
    if (!std::isfinite(m.rms)) {
      v.pass = false;
      v.reasons.push_back("RMS cannot be measured: the file is silent (target " + range + ")");
    } else if (shown(m.rms) < low || shown(m.rms) > high) {
      v.pass = false;
      // The distance is taken from the end that was crossed: for -23 to -18, an RMS of -25.5 is
      // 2.5 dB below.
      const bool below = shown(m.rms) < low;
      v.reasons.push_back(fmt::format("RMS {} dBFS is {} dB {} {}", one(m.rms),
                                      one(below ? low - shown(m.rms) : shown(m.rms) - high),
                                      below ? "below" : "above", range));
    }
  }
  if (t.samplePeak) checkMax(v, "peak", m.samplePeak, "dBFS", *t.samplePeak, "dB");
  if (t.noiseFloor) checkMax(v, "noise floor", m.noiseFloor, "dBFS", *t.noiseFloor, "dB");
  if (t.reported) {
    // Both sides are rounded first: measured -14.2 against a reported -15.3 differs by 1.1 and
    // fails a tolerance of 1. A silent file agrees with no reported value.
    const bool agrees = std::isfinite(m.integrated) &&
                        std::abs(shown(shown(m.integrated) - shown(*t.reported))) <= t.tolerance;
    if (!agrees) {
      v.pass = false;
      v.reasons.push_back(fmt::format("the service reports {} LUFS; measured {}", one(*t.reported),
                                      FormatLevel(m.integrated, "")));
    }
  }
  return v;
}

std::string FormatLevel(double v, std::string_view unit) {
  std::string s = std::isfinite(v) ? one(v) : "-inf";
  if (!unit.empty()) s += " " + std::string(unit);
  return s;
}

std::string Describe(const Target& t) {
  std::vector<std::string> parts;
  if (t.loudness)
    parts.push_back(fmt::format("{} ±{} LUFS", bound(*t.loudness), bound(t.tolerance)));
  if (t.truePeak) parts.push_back(fmt::format("true peak ≤ {} dBTP", bound(*t.truePeak)));
  if (t.maxRange) parts.push_back(fmt::format("LRA ≤ {} LU", bound(*t.maxRange)));
  if (t.rmsLow || t.rmsHigh)
    parts.push_back(fmt::format("RMS {} to {} dBFS", bound(t.rmsLow.value_or(-INFINITY)),
                                bound(t.rmsHigh.value_or(0))));
  if (t.samplePeak) parts.push_back(fmt::format("peak ≤ {} dBFS", bound(*t.samplePeak)));
  if (t.noiseFloor) parts.push_back(fmt::format("noise floor ≤ {} dBFS", bound(*t.noiseFloor)));
  if (t.reported) parts.push_back(fmt::format("the service reports {} LUFS", one(*t.reported)));
  return fmt::format("{}", fmt::join(parts, ", "));
}

nlohmann::json MeasurementJSON(const Measurement& m) {
  return {
      {"integrated", number(m.integrated)},
      {"lra", number(m.range)},
      {"true_peak", number(m.truePeak)},
      {"sample_peak", number(m.samplePeak)},
      {"rms", number(m.rms)},
      {"noise_floor", number(m.noiseFloor)},
      {"duration", number(m.seconds, 1000)},
      {"sample_rate", m.sampleRate},
      {"channels", m.channels},
  };
}

nlohmann::json TargetJSON(const Target& t) {
  // Starts as an object because a default JSON value is null; a target without bounds gives {}.
  nlohmann::json j = nlohmann::json::object();
  if (t.loudness) {
    j["loudness"] = *t.loudness;
    j["tolerance"] = t.tolerance;
  }
  if (t.truePeak) j["true_peak"] = *t.truePeak;
  if (t.maxRange) j["max_lra"] = *t.maxRange;
  if (t.rmsLow) j["rms_min"] = *t.rmsLow;
  if (t.rmsHigh) j["rms_max"] = *t.rmsHigh;
  if (t.samplePeak) j["sample_peak"] = *t.samplePeak;
  if (t.noiseFloor) j["noise_floor"] = *t.noiseFloor;
  if (t.reported) j["reported"] = *t.reported;
  return j;
}

}  // namespace quillora::audio
