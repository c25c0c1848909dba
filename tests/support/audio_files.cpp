/*
 * Writes interleaved float samples to an audio file through libsndfile, choosing the format by the
 * path's extension and WAV for any other.
 */
#include "support/audio_files.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>

namespace quillora::test {

void writeAudio(const std::string& path, const std::vector<float>& frames, int channels, int rate) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  if (path.ends_with(".flac"))
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
  else if (path.ends_with(".ogg"))
    info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  else
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  // Counts frames, not samples: 96000 floats in two channels are 48000 frames. Channels must not
  // be zero.
  const auto count = static_cast<sf_count_t>(frames.size() / static_cast<std::size_t>(channels));
  EXPECT_EQ(sf_writef_float(f, frames.data(), count), count);
  sf_close(f);
}

}  // namespace quillora::test
