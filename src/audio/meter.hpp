// Loudness measurement of audio, streamed in constant memory: BS.1770 integrated loudness,
// loudness range (libebur128) and true peak, the figures ACX asks for, and reading the file
// formats libsndfile knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace quillora::audio {

inline constexpr double kSilence = -std::numeric_limits<double>::infinity();

struct Measurement {
  double integrated = kSilence;  // LUFS; kSilence when every block is below the absolute gate
  double range = 0;              // LU
  double truePeak = kSilence;    // dBTP, 4x oversampled
  double samplePeak = kSilence;  // dBFS
  double rms = kSilence;  // dBFS over every sample of every channel (a full-scale square is 0)
  double noiseFloor = kSilence;  // dBFS: the RMS of the quietest 500 ms window
  double seconds = 0;
  int sampleRate = 0;
  int channels = 0;
};

// How a channel counts in the loudness.
enum class Role { Unused, Left, Right, Center, LeftSurround, RightSurround };

// Takes interleaved frames as they come; what it keeps does not grow with the length.
class Meter {
 public:
  static Result<std::unique_ptr<Meter>> Make(int channels, int sampleRate);
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // The default is L R C LFE Ls Rs (L R C Ls Rs for five channels); a file's own channel map
  // goes over it.
  void assign(int channel, Role role);
  Status add(const float* frames, std::size_t count);
  // The figures of everything added; call once, at the end.
  Measurement result();

 private:
  struct State;
  explicit Meter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Told the share of the file read so far (0 to 1).
using Progress = std::function<void(double)>;

// Reads and measures a whole file. A file libsndfile cannot decode fails with the reason.
Result<Measurement> MeasureFile(const std::string& path, const Progress& progress = {});

}  // namespace quillora::audio
