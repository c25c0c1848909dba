// Loading the configuration file; what loads must save and load back to the same settings.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "fuzz_util.hpp"

using namespace quillora;

// Loads the input as a configuration, encodes the result into the same in-memory file, loads that
// and compares four settings. Input refused by the first load ends the run unchecked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemFile file;
  file.set(data, size);
  auto cfg = config::Load(file.path());
  if (!cfg) return 0;
  std::string encoded = config::Encode(*cfg);
  // The file can be reused since cfg already holds the first result, and set truncates it before
  // writing.
  file.set(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
  auto again = config::Load(file.path());
  fuzz::check(again.has_value(), "an encoded configuration does not load");
  fuzz::check(again->APIKey == cfg->APIKey && again->BaseURL == cfg->BaseURL &&
                  again->DefaultPreset == cfg->DefaultPreset &&
                  again->DownloadDir == cfg->DownloadDir,
              "configuration changed in a save and load");
  return 0;
}
