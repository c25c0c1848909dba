/*
 * Synthesizes audio test signals as interleaved float samples. renderTones computes sines directly
 * from their parameters, while SpeechLike keeps its place between calls: fill asks next for a new
 * burst or pause whenever the current one is used up. Every channel of a frame gets the same
 * value.
 */
#include "support/signals.hpp"

#include <cmath>
#include <numbers>

namespace quillora::test {

std::vector<float> renderTones(const std::vector<Tone>& tones, int channels, int rate) {
  std::vector<float> frames;
  for (const Tone& t : tones) {
    // A level of -20 dBFS gives a peak of 10^(-20/20) = 0.1.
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

SpeechLike::SpeechLike(unsigned seed, int channels, int rate)
    : gen_(seed), channels_(channels), rate_(rate) {}

void SpeechLike::next() {
  // burst_ and left_ start as false and 0, so the first call begins a burst.
  burst_ = !burst_;
  if (burst_) {
    // At least one frame, because fill divides by length_ during a burst.
    length_ = std::max(
        1L, static_cast<long>(std::uniform_real_distribution<double>(0.08, 0.6)(gen_) * rate_));
    gain_ = std::pow(10.0, std::uniform_real_distribution<double>(-32, -12)(gen_) / 20);
  } else {
    // Can truncate to 0 at a low rate; fill then loops straight on to the next burst.
    length_ = static_cast<long>(std::uniform_real_distribution<double>(0.05, 0.4)(gen_) * rate_);
    gain_ = 0;
  }
  left_ = length_;
}

void SpeechLike::fill(float* frames, std::size_t count) {
  std::normal_distribution<double> noise(0, 1);
  for (std::size_t i = 0; i < count; ++i) {
    while (left_ <= 0) next();
    double v;
    // In a burst env starts at 0, where left_ equals length_, and reaches 1 halfway.
    if (burst_) {
      // A raised-cosine envelope, as syllables swell and fade.
      const double env = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (length_ - left_) / length_);
      low_ += 0.2 * (noise(gen_) - low_);
      v = gain_ * env * low_ * 2;
    } else {
      v = 0.0005 * noise(gen_);  // room tone
    }
    --left_;
    for (int c = 0; c < channels_; ++c) frames[i * channels_ + c] = static_cast<float>(v);
  }
}

std::vector<float> renderSpeechLike(double seconds, int channels, int rate) {
  std::vector<float> frames(static_cast<std::size_t>(seconds * rate) *
                            static_cast<std::size_t>(channels));
  SpeechLike(29, channels, rate).fill(frames.data(), frames.size() / channels);
  return frames;
}

}  // namespace quillora::test
