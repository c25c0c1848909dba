#include "audio/true_peak.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUILLORA_SSE2 1
#endif

namespace quillora::audio {

namespace {

// Each point between two samples is interpolated from the six samples on either side.
constexpr std::size_t kTaps = 12;
constexpr std::size_t kHistory = kTaps - 1;
constexpr std::size_t kMaxPhases = 3;
// A channel is filtered this many frames at a time, so that its samples stay in the cache.
constexpr std::size_t kBlockFrames = 1024;
// Kaiser window: within 0.03 dB of a sine's crest up to 15 kHz at 48 kHz, 0.11 dB at 18 kHz.
constexpr double kKaiserBeta = 5;

}  // namespace

struct TruePeakFilter {
  std::size_t phases = 0;
  float taps[kMaxPhases][kTaps] = {};
#ifdef QUILLORA_SSE2
  alignas(16) float wide[kMaxPhases][kTaps][4] = {};  // every tap four times, for SSE2
#endif
};

namespace {

using Filter = TruePeakFilter;

double besselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 30; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// Phase p of n lies (p + 1) / (n + 1) of the way from a sample to the next one; every phase
// passes a constant unchanged.
Filter design(std::size_t phases) {
  Filter f;
  f.phases = phases;
  for (std::size_t p = 0; p < phases; ++p) {
    const double at = static_cast<double>(p + 1) / static_cast<double>(phases + 1);
    double taps[kTaps];
    double sum = 0;
    for (std::size_t j = 0; j < kTaps; ++j) {
      // Tap j weighs the sample j - 5 places from the one before the point.
      const double x = at - (static_cast<double>(j) - (kTaps / 2 - 1));
      const double sinc = x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double u = x / (kTaps / 2);
      const double window =
          besselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1 - u * u))) / besselI0(kKaiserBeta);
      taps[j] = sinc * window;
      sum += taps[j];
    }
    for (std::size_t j = 0; j < kTaps; ++j) {
      f.taps[p][j] = static_cast<float>(taps[j] / sum);
#ifdef QUILLORA_SSE2
      std::fill_n(f.wide[p][j], 4, f.taps[p][j]);
#endif
    }
  }
  return f;
}

const Filter& filterFor(int sampleRate) {
  static const Filter four = design(3), two = design(1), none = design(0);
  return sampleRate < 96000 ? four : sampleRate < 192000 ? two : none;
}

// The largest magnitude among new samples from..to of the block (kHistory samples of history
// come first) and the points each completes: those between the sixth and the fifth sample back.
float peakFrom(const Filter& f, const float* block, std::size_t from, std::size_t to, float peak) {
  for (std::size_t i = from; i < to; ++i) {
    const float* x = block + i;
    peak = std::max(peak, std::fabs(x[kHistory]));
    for (std::size_t p = 0; p < f.phases; ++p) {
      float sum = 0;
      for (std::size_t j = 0; j < kTaps; ++j) sum += f.taps[p][j] * x[j];
      peak = std::max(peak, std::fabs(sum));
    }
  }
  return peak;
}

#ifdef QUILLORA_SSE2
// Four samples at a time; the twelve loads serve every phase.
template <std::size_t Phases>
float widePeak(const Filter& f, const float* block, std::size_t count, float peak) {
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 most = _mm_set1_ps(peak);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    __m128 x[kTaps];
#pragma GCC unroll 12
    for (std::size_t j = 0; j < kTaps; ++j) x[j] = _mm_loadu_ps(block + i + j);
    // NaN loses against the peak so far, as in the scalar code.
    most = _mm_max_ps(_mm_and_ps(x[kHistory], magnitude), most);
#pragma GCC unroll 3
    for (std::size_t p = 0; p < Phases; ++p) {
      __m128 sum = _mm_mul_ps(x[0], _mm_load_ps(f.wide[p][0]));
#pragma GCC unroll 12
      for (std::size_t j = 1; j < kTaps; ++j)
        sum = _mm_add_ps(sum, _mm_mul_ps(x[j], _mm_load_ps(f.wide[p][j])));
      most = _mm_max_ps(_mm_and_ps(sum, magnitude), most);
    }
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, most);
  peak = std::max({lanes[0], lanes[1], lanes[2], lanes[3]});
  return peakFrom(f, block, i, count, peak);
}
#endif

float blockPeak(const Filter& f, const float* block, std::size_t count, float peak) {
#ifdef QUILLORA_SSE2
  switch (f.phases) {
    case 3:
      return widePeak<3>(f, block, count, peak);
    case 1:
      return widePeak<1>(f, block, count, peak);
    default:
      return widePeak<0>(f, block, count, peak);
  }
#else
  return peakFrom(f, block, 0, count, peak);
#endif
}

}  // namespace

TruePeak::TruePeak(int channels, int sampleRate)
    : channels_(static_cast<std::size_t>(channels)),
      filter_(&filterFor(sampleRate)),
      history_(channels_ * kHistory),
      block_(kHistory + kBlockFrames) {}

void TruePeak::add(const float* frames, std::size_t count) {
  for (std::size_t start = 0; start < count; start += kBlockFrames) {
    const std::size_t n = std::min(kBlockFrames, count - start);
    const float* in = frames + start * channels_;
    for (std::size_t c = 0; c < channels_; ++c) {
      float* history = history_.data() + c * kHistory;
      std::memcpy(block_.data(), history, kHistory * sizeof(float));
      for (std::size_t i = 0; i < n; ++i) block_[kHistory + i] = in[i * channels_ + c];
      peak_ = blockPeak(*filter_, block_.data(), n, peak_);
      std::memcpy(history, block_.data() + n, kHistory * sizeof(float));
    }
  }
}

double TruePeak::finish() {
  // Silence after the end lets the last samples' points be interpolated too.
  const std::vector<float> silence(kTaps / 2 * channels_, 0.0f);
  add(silence.data(), kTaps / 2);
  return peak_;
}

}  // namespace quillora::audio
