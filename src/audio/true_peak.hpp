// The true peak of a signal: the samples and the points between them, found by oversampling
// (4x below 96 kHz, 2x below 192 kHz, none above) with a windowed-sinc polyphase interpolator.
#pragma once

#include <cstddef>
#include <vector>

namespace quillora::audio {

struct TruePeakFilter;

class TruePeak {
 public:
  TruePeak(int channels, int sampleRate);
  // Interleaved frames, as they come; the memory stays the same however many there are.
  void add(const float* frames, std::size_t count);
  // The largest magnitude of any channel (1 is 0 dBTP), the end of the signal included; call
  // once, after the last add.
  double finish();

 private:
  std::size_t channels_;
  const TruePeakFilter* filter_;
  std::vector<float> history_;  // per channel, the samples the next ones are interpolated with
  std::vector<float> block_;    // one channel's history and new samples
  float peak_ = 0;
};

}  // namespace quillora::audio
