// Test signals: sines at stated levels and speech-like noise bursts, in memory or written as
// WAV, FLAC (or any format libsndfile writes, by the extension).
#pragma once

#include <string>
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

// Noise bursts of varied length and level with short pauses, like speech, from a fixed seed.
std::vector<float> renderSpeechLike(double seconds, int channels = 2, int rate = 48000);

// Writes the frames as 16-bit PCM (24-bit for FLAC); .wav, .flac or .ogg by the extension. The
// folders on the way are made.
void writeAudio(const std::string& path, const std::vector<float>& frames, int channels = 2,
                int rate = 48000);

}  // namespace quillora::test
