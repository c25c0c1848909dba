// The chapters file reader, fed through an in-memory file.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "flags/parsers.hpp"
#include "fuzz_util.hpp"

using namespace quillora;

// Puts the input into the in-memory file, parses it by path and checks each chapter of an accepted
// file; refused input simply ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemFile file;
  file.set(data, size);
  auto chapters = flags::ParseChaptersFile(file.path());
  if (!chapters) return 0;
  fuzz::check(chapters->is_array(), "chapters are not an array");
  for (const auto& c : *chapters) {
    fuzz::check(c.is_object() && c.contains("start") && c["start"].is_string(),
                "chapter without a start text");
    for (const char* key : {"title", "url"}) {
      // An absent title or url passes, but one that is present must be a non-empty string.
      fuzz::check(!c.contains(key) || (c[key].is_string() && !c[key].get<std::string>().empty()),
                  "empty title or url kept");
    }
  }
  return 0;
}
