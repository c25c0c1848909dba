#include "support/audio_files.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>

namespace quillora::test {

std::vector<float> renderTones(const std::vector<Tone>& tones, int channels, int rate) {
  std::vector<float> frames;
  for (const Tone& t : tones) {
    const double amplitude = std::pow(10.0, t.dbfs / 20);
    const double phase = t.phaseDegrees * std::numbers::pi / 180;
    const long count = std::lround(t.seconds * rate);
    for (long i = 0; i < count; ++i) {
      const auto v = static_cast<float>(
          amplitude *
          std::sin(2 * std::numbers::pi * t.hz * static_cast<double>(i) / rate + phase));
      frames.insert(frames.end(), static_cast<std::size_t>(channels), v);
    }
  }
  return frames;
}

std::vector<float> renderSpeechLike(double seconds, int channels, int rate) {
  std::mt19937 gen(29);
  std::normal_distribution<double> noise(0, 1);
  std::uniform_real_distribution<double> burst(0.08, 0.6), pause(0.05, 0.4), level(-32, -12);
  const auto total = static_cast<std::size_t>(seconds * rate);
  std::vector<float> frames;
  frames.reserve(total * static_cast<std::size_t>(channels));
  double low = 0;  // a one-pole low-pass makes the noise less hissy
  while (frames.size() < total * static_cast<std::size_t>(channels)) {
    const auto on = static_cast<long>(burst(gen) * rate);
    const double gain = std::pow(10.0, level(gen) / 20);
    for (long i = 0; i < on; ++i) {
      // A raised-cosine envelope, as syllables swell and fade.
      const double env = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / on);
      low += 0.2 * (noise(gen) - low);
      frames.insert(frames.end(), static_cast<std::size_t>(channels),
                    static_cast<float>(gain * env * low * 2));
    }
    const auto off = static_cast<long>(pause(gen) * rate);
    for (long i = 0; i < off; ++i)
      frames.insert(frames.end(), static_cast<std::size_t>(channels),
                    static_cast<float>(0.0005 * noise(gen)));
  }
  frames.resize(total * static_cast<std::size_t>(channels));
  return frames;
}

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
  const auto count = static_cast<sf_count_t>(frames.size() / static_cast<std::size_t>(channels));
  EXPECT_EQ(sf_writef_float(f, frames.data(), count), count);
  sf_close(f);
}

}  // namespace quillora::test
