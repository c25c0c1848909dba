// Loudness targets, the named delivery targets (podcast, ebu-r128, ...), and the verdict on a
// measurement.
// Pure: no files, no output.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/meter.hpp"

namespace quillora::audio {

struct Target {
  std::optional<double> loudness;  // integrated LUFS, within ±tolerance
  double tolerance = 1;            // LU
  std::optional<double> truePeak;  // maximum dBTP
  std::optional<double> maxRange;  // maximum LRA in LU
  std::optional<double> rmsLow;    // ACX: RMS between rmsLow and rmsHigh dBFS
  std::optional<double> rmsHigh;
  std::optional<double> samplePeak;  // ACX: maximum sample peak dBFS
  std::optional<double> noiseFloor;  // ACX: maximum noise floor dBFS RMS
  // The integrated loudness the service reports for the file; it must agree within the
  // tolerance.
  std::optional<double> reported;

  bool empty() const;
};

struct Spec {
  std::string name;
  Target target;
};

// podcast, apple-podcasts, spotify, ebu-r128, atsc-a85, acx.
const std::vector<Spec>& Specs();
const Spec* FindSpec(std::string_view name);
// "podcast, apple-podcasts, ..." for messages.
std::string SpecNames();

struct Verdict {
  bool pass = true;
  std::vector<std::string> reasons;  // one per figure out of bounds
};

// Every bound of the target checked against the figures rounded to 0.1, as they are shown, so
// that a verdict never contradicts the numbers next to it.
Verdict Judge(const Measurement& m, const Target& t);

// "-16 ±1 LUFS, true peak ≤ -1 dBTP": the target in one line.
std::string Describe(const Target& t);
// "-14.2 LUFS", "-inf" for silence: a figure as the table shows it.
std::string FormatLevel(double v, std::string_view unit);

// The figures as numbers (silence as null) and the target's bounds, for the JSON forms.
nlohmann::json MeasurementJSON(const Measurement& m);
nlohmann::json TargetJSON(const Target& t);

}  // namespace quillora::audio
