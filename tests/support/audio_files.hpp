// Test signals written as WAV, FLAC or Ogg files.
#pragma once

#include <string>
#include <vector>

#include "support/signals.hpp"

namespace quillora::test {

// Writes the frames as 16-bit PCM (24-bit for FLAC); .wav, .flac or .ogg by the extension. The
// folders on the way are made.
void writeAudio(const std::string& path, const std::vector<float>& frames, int channels = 2,
                int rate = 48000);

}  // namespace quillora::test
