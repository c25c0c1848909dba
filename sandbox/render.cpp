/*
 * Decodes audio in blocks to measure its loudness, or to write it in another format with one fixed
 * gain. measureInput() supplies the figure from which a gain can be worked out, and renderAudio()
 * applies the gain and measures the result in the same pass. Files and meters sit in owning
 * pointers, so every early return releases them. No state is kept between calls.
 */
#include "render.hpp"

#include <ebur128.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace quillora::sandbox {
namespace {

// Counted in frames, one sample per channel, so a stereo buffer holds 32768 floats.
constexpr sf_count_t kChunk = 16384;

struct FileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using File = std::unique_ptr<SNDFILE, FileCloser>;

struct MeterDeleter {
  // ebur128_destroy wants the address of the pointer because it sets it to null; here that is only
  // the parameter's own copy.
  void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
using Meter = std::unique_ptr<ebur128_state, MeterDeleter>;

// Without the histogram: exact to the block, which keeps a gain computed from the input and the
// figure measured on the output within 0.05 LU of the target.
Meter makeMeter(const SF_INFO& info, int mode) {
  return Meter(ebur128_init(static_cast<unsigned>(info.channels),
                            static_cast<unsigned long>(info.samplerate), mode));
}

// 0 means that the format cannot be written; rendersAudio() relies on this. A name added here
// needs its encoding in subFormat() too.
int majorFormat(std::string_view format) {
  if (format == "wav" || format == "wav-24bit") return SF_FORMAT_WAV;
  if (format == "flac") return SF_FORMAT_FLAC;
  if (format == "mp3" || format == "mp3-vbr") return SF_FORMAT_MPEG;
  if (format == "vorbis" || format == "opus") return SF_FORMAT_OGG;
  return 0;
}

// The last line serves "wav" but also catches unknown names, so only majorFormat() tells whether a
// format is supported.
int subFormat(std::string_view format) {
  if (format == "wav-24bit" || format == "flac") return SF_FORMAT_PCM_24;
  if (format == "mp3" || format == "mp3-vbr") return SF_FORMAT_MPEG_LAYER_III;
  if (format == "vorbis") return SF_FORMAT_VORBIS;
  if (format == "opus") return SF_FORMAT_OPUS;
  return SF_FORMAT_PCM_16;
}

}  // namespace

// On false, lufs keeps the value it had.
bool measureInput(const std::filesystem::path& path, double& lufs) {
  SF_INFO info{};
  File in(sf_open(path.c_str(), SFM_READ, &info));
  if (!in) return false;
  Meter meter = makeMeter(info, EBUR128_MODE_I);
  if (!meter) return false;
  std::vector<float> buf(static_cast<std::size_t>(kChunk * info.channels));
  sf_count_t got = 0;
  while ((got = sf_readf_float(in.get(), buf.data(), kChunk)) > 0)
    ebur128_add_frames_float(meter.get(), buf.data(), static_cast<std::size_t>(got));
  lufs = -HUGE_VAL;
  ebur128_loudness_global(meter.get(), &lufs);
  return true;
}

bool rendersAudio(std::string_view format) { return majorFormat(format) != 0; }

// Opening dest for writing empties an existing file, so it must not be the same file as source.
std::expected<Rendered, std::string> renderAudio(const std::filesystem::path& source,
                                                 const std::filesystem::path& dest,
                                                 std::string_view format, double gainDb) {
  SF_INFO info{};
  File in(sf_open(source.c_str(), SFM_READ, &info));
  // No handle exists after a failed open, so the null argument asks for the library's last open
  // error.
  if (!in) return std::unexpected(std::string("cannot decode the input: ") + sf_strerror(nullptr));
  SF_INFO outInfo{};
  // Channels and sample rate are carried over unchanged; nothing here resamples, and a combination
  // the encoder refuses fails when dest is opened.
  outInfo.channels = info.channels;
  outInfo.samplerate = info.samplerate;
  outInfo.format = majorFormat(format) | subFormat(format);
  File out(sf_open(dest.c_str(), SFM_WRITE, &outInfo));
  if (!out)
    return std::unexpected("cannot write " + std::string(format) + ": " + sf_strerror(nullptr));
  // Samples past full scale are clipped rather than wrapped around.
  sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  if (format == "mp3-vbr") {
    // Has to be set before the first samples are written.
    int mode = SF_BITRATE_MODE_VARIABLE;
    sf_command(out.get(), SFC_SET_BITRATE_MODE, &mode, sizeof mode);
  }
  // ebur128_true_peak needs its own mode flag, which measureInput() does without.
  Meter meter = makeMeter(info, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (!meter) return std::unexpected(std::string("cannot measure the output"));
  // Decibels to an amplitude factor: -20 dB gives 0.1, 0 dB gives 1.
  const auto gain = static_cast<float>(std::pow(10.0, gainDb / 20));
  std::vector<float> buf(static_cast<std::size_t>(kChunk * info.channels));
  sf_count_t got = 0;
  while ((got = sf_readf_float(in.get(), buf.data(), kChunk)) > 0) {
    const auto n = static_cast<std::size_t>(got * info.channels);
    // Clamped ahead of the meter so that it sees what the encoder is given: 0.8 with a factor of 2
    // counts as 1.0, not 1.6. Changes made by a lossy encoder are not in the figures.
    for (std::size_t i = 0; i < n; ++i) buf[i] = std::clamp(buf[i] * gain, -1.0f, 1.0f);
    ebur128_add_frames_float(meter.get(), buf.data(), static_cast<std::size_t>(got));
    if (sf_writef_float(out.get(), buf.data(), got) != got)
      return std::unexpected("cannot write " + dest.string() + ": " + sf_strerror(out.get()));
  }
  Rendered r;
  ebur128_loudness_global(meter.get(), &r.loudness);
  // The loudest channel decides.
  double peak = 0;
  for (int c = 0; c < info.channels; ++c) {
    double v = 0;
    ebur128_true_peak(meter.get(), static_cast<unsigned>(c), &v);
    peak = std::max(peak, v);
  }
  // A peak of 0.5 gives about -6 dBTP. Silence has no logarithm and is set to minus infinity. The
  // value can exceed 0 despite the clamp, as a true peak may lie between samples.
  r.truePeak = peak > 0 ? 20 * std::log10(peak) : -HUGE_VAL;
  return r;
}

}  // namespace quillora::sandbox
