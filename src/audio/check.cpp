/*
 * Measures an audio file, judges it against a target if there is one, and turns the resulting
 * FileCheck into JSON, a short verdict word or a list of reasons; an empty `measured` marks a
 * failed measurement throughout.
 */
#include "audio/check.hpp"

namespace quillora::audio {

FileCheck CheckFile(const std::string& path, const std::optional<Target>& target,
                    const Progress& progress) {
  FileCheck c;
  c.path = path;
  c.target = target;
  auto m = MeasureFile(path, progress);
  if (!m) {
    c.error = m.error().message();
    c.verdict.pass = false;
    return c;
  }
  c.measured = *m;
  if (target) c.verdict = Judge(*m, *target);
  return c;
}

nlohmann::json CheckJSON(const FileCheck& c) {
  nlohmann::json j = c.measured ? MeasurementJSON(*c.measured) : nlohmann::json::object();
  j["file"] = c.path;
  j["target"] = c.target ? TargetJSON(*c.target) : nlohmann::json(nullptr);
  // Null means measured but not judged, for want of a target; a failed measurement still gets a
  // boolean.
  j["pass"] = c.measured && !c.target ? nlohmann::json(nullptr) : nlohmann::json(c.passed());
  j["reasons"] = c.verdict.reasons;
  if (!c.measured) j["error"] = c.error;
  return j;
}

std::string VerdictWord(const FileCheck& c) {
  if (!c.measured) return "not measured";
  if (!c.target) return "-";
  return c.verdict.pass ? "pass" : "fail";
}

std::vector<std::string> Reasons(const FileCheck& c) {
  if (!c.measured) return {c.error};
  return c.verdict.reasons;
}

}  // namespace quillora::audio
