// Test signals: sines at stated levels and speech-like noise bursts, as interleaved frames.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace quillora::test {

// A stretch of a sine in every channel: peak level in dBFS, length in seconds.
struct Tone {
  double dbfs;
  double seconds;
  double hz = 1000;
  double phaseDegrees = 0;
};

// Interleaved frames of the tones one after the other.
std::vector<float> renderTones(const std::vector<Tone>& tones, int channels = 2, int rate = 48000);

// Noise bursts of varied length and level with short pauses, like speech, from a seed; made a
// piece at a time, so that an hour of it needs no hour of memory.
class SpeechLike {
 public:
  explicit SpeechLike(unsigned seed = 29, int channels = 2, int rate = 48000);
  void fill(float* frames, std::size_t count);

 private:
  void next();
  std::mt19937 gen_;
  int channels_;
  int rate_;
  long left_ = 0;    // frames left in the current burst or pause
  long length_ = 1;  // of the current burst
  double gain_ = 0;  // of the current burst; 0 in a pause
  double low_ = 0;   // a one-pole low-pass makes the noise less hissy
  bool burst_ = false;
};

std::vector<float> renderSpeechLike(double seconds, int channels = 2, int rate = 48000);

}  // namespace quillora::test
