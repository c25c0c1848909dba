// Merging the options' body into a --from-json document read from standard input.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "builder/merge.hpp"
#include "fuzz_util.hpp"
#include "json/json.hpp"

using namespace quillora;

// Merges a fixed options' body into the input, used as the standard input document, and checks
// that the options survive. Input refused by the merge ends the run without a check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A body as the options build it: a section, a list and a plain member.
  static const nlohmann::json body = nlohmann::json::parse(R"({
    "metadata": {"title": "Episode"},
    "algorithms": {"denoise": true},
    "output_files": [{"format": "mp3"}],
    "chapters": [{"start": "00:00:00.000", "title": "Intro"}],
    "action": "start"
  })");
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out, err;
  IO io{&out, &err, &in};
  auto merged = builder::MergeFromJSON("-", body, io);
  if (!merged) return 0;
  fuzz::check(merged->is_object(), "merged document is not an object");
  // merged is not const, so [] on a missing member inserts a null, which then fails the
  // comparison.
  fuzz::check((*merged)["action"] == "start", "a plain option member lost");
  fuzz::check((*merged)["metadata"].is_object() && (*merged)["metadata"]["title"] == "Episode",
              "a section member of the options lost");
  const nlohmann::json& outputs = (*merged)["output_files"];
  // Entries of the input's own list may stand before the options' entry: a document listing a wav
  // output must still end with the mp3 one.
  fuzz::check(outputs.is_array() && !outputs.empty() && outputs.back() == body["output_files"][0],
              "the options' list entry is not last");
  fuzz::check(quillora::json::WriteJSON(*merged, false).has_value(),
              "merged document cannot be written");
  return 0;
}
