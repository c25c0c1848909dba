// Real audio outputs: an input libsndfile decodes, brought to the loudness target with one gain
// and encoded in the formats libsndfile writes.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::sandbox {

// The integrated loudness (LUFS, -inf for silence) of a file libsndfile decodes, into `lufs`;
// false when it cannot decode it.
bool measureInput(const std::filesystem::path& path, double& lufs);

// Whether renderAudio can write this output format.
bool rendersAudio(std::string_view format);

// What the rendered audio measures (after the gain and the clipping at full scale).
struct Rendered {
  double loudness = 0;  // LUFS
  double truePeak = 0;  // dBTP
};

// Writes `source` with `gainDb` applied to `dest` in `format`.
std::expected<Rendered, std::string> renderAudio(const std::filesystem::path& source,
                                                 const std::filesystem::path& dest,
                                                 std::string_view format, double gainDb);

}  // namespace quillora::sandbox
