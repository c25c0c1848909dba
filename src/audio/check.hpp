// One file measured and judged: what `check` prints a row for and `--verify` a line.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "audio/meter.hpp"
#include "audio/verdict.hpp"

namespace quillora::audio {

struct FileCheck {
  std::string path;
  std::optional<Measurement> measured;
  std::string error;  // why it was not measured
  std::optional<Target> target;
  Verdict verdict;

  // Measured, and within the target when there is one.
  bool passed() const { return measured && verdict.pass; }
};

FileCheck CheckFile(const std::string& path, const std::optional<Target>& target,
                    const Progress& progress = {});

// The JSON object of a file: "file", the figures, "target" (null without one), "pass" (null when
// measured without a target), "reasons", and "error" when it was not measured.
nlohmann::json CheckJSON(const FileCheck& c);

// "pass", "fail", "not measured", or "-" for a file measured without a target.
std::string VerdictWord(const FileCheck& c);

// The reasons of a failure, one per line; the reason a file was not measured.
std::vector<std::string> Reasons(const FileCheck& c);

}  // namespace quillora::audio
