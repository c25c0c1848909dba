/*
 * Measures audio frames as they arrive, and reads whole files through that same path. MeasureFile
 * opens the file, builds a Meter with Make, applies the file's channel map if there is one, then
 * feeds chunks to add until no more frames come. Each add passes its chunk to libebur128, to the
 * running sums of squares and to the true peak filter, whose state lives in Meter::State. Calling
 * result turns that state into figures; it must come last, because it pushes silence through the
 * true peak filter.
 */
#include "audio/meter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/libs.hpp"
#include "audio/true_peak.hpp"

namespace quillora::audio {

namespace {

// The window of the quietest stretch ACX calls the noise floor.
constexpr double kNoiseWindowSeconds = 0.5;
constexpr std::size_t kChunkFrames = 16384;

// Only called once Audio() has succeeded, which Make and MeasureFile check first.
const AudioApi& api() { return **Audio(); }

// Amplitudes take the factor 20 and mean squares 10, so both give the same level: an amplitude of
// 0.1 is -20 dB, and so is its square, 0.01. Zero becomes kSilence without reaching the logarithm.
double decibels(double linear) { return linear > 0 ? 20 * std::log10(linear) : kSilence; }
double powerDecibels(double meanSquare) {
  return meanSquare > 0 ? 10 * std::log10(meanSquare) : kSilence;
}

}  // namespace

struct EbuDeleter {
  // ebur128_destroy wants the address of a pointer and sets it to null; here that is the
  // parameter, a copy of the one the unique_ptr holds.
  void operator()(ebur128_state* st) const { api().ebur128_destroy(&st); }
};
using Ebu = std::unique_ptr<ebur128_state, EbuDeleter>;

struct Meter::State {
  Ebu loudness;  // integrated, range, sample peak
  std::optional<TruePeak> truePeak;
  int channels = 0;
  int sampleRate = 0;
  std::uint64_t frames = 0;
  double sumSquares = 0;
  // The current noise window and the quietest complete one.
  std::uint64_t windowFrames = 0;
  std::uint64_t windowFilled = 0;
  double windowSquares = 0;
  // -1 means that no window is complete yet; 0 cannot mark that, as it is the mean square of a
  // digitally silent window.
  double quietest = -1;

  void measure(const float* frames, std::size_t count);
};

Meter::Meter(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here, where State is complete, as the unique_ptr needs that to delete it.
Meter::~Meter() = default;

Result<std::unique_ptr<Meter>> Meter::Make(int channels, int sampleRate) {
  if (auto libs = Audio(); !libs) return fail(libs.error());
  auto refused = [&] {
    return fail(
        fmt::format("cannot measure audio with {} channels at {} Hz", channels, sampleRate));
  };
  if (channels < 1 || sampleRate < 1) return refused();
  auto state = std::make_unique<State>();
  auto make = [&](int mode) {
    return Ebu(api().ebur128_init(static_cast<unsigned>(channels),
                                  static_cast<unsigned long>(sampleRate), mode));
  };
  // The histogram keeps the memory fixed however long the file is.
  state->loudness =
      make(EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_HISTOGRAM);
  if (!state->loudness) return refused();
  // Five channels without a map are taken as 5.0, with no LFE among them.
  if (channels == 5) {
    api().ebur128_set_channel(state->loudness.get(), 3, EBUR128_LEFT_SURROUND);
    api().ebur128_set_channel(state->loudness.get(), 4, EBUR128_RIGHT_SURROUND);
  }
  state->truePeak.emplace(channels, sampleRate);
  state->channels = channels;
  state->sampleRate = sampleRate;
  // At 44100 Hz a window is 22050 frames. At 1 Hz the product 0.5 truncates to 0, which the
  // counter, raised before it is compared, would never equal; hence the minimum of 1.
  state->windowFrames =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(sampleRate * kNoiseWindowSeconds));
  return std::unique_ptr<Meter>(new Meter(std::move(state)));
}

void Meter::assign(int channel, Role role) {
  // The numeric value of a Role is the index into this table, so both must keep the same order.
  static constexpr int kChannels[] = {EBUR128_UNUSED,        EBUR128_LEFT,
                                      EBUR128_RIGHT,         EBUR128_CENTER,
                                      EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
  api().ebur128_set_channel(state_->loudness.get(), static_cast<unsigned>(channel),
                            kChannels[static_cast<int>(role)]);
}

void Meter::State::measure(const float* data, std::size_t count) {
  api().ebur128_add_frames_float(loudness.get(), data, count);
  const auto ch = static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i < count; ++i) {
    double frame = 0;
    for (std::size_t c = 0; c < ch; ++c) {
      const double v = data[i * ch + c];
      frame += v * v;
    }
    sumSquares += frame;
    windowSquares += frame;
    // The window's fill carries over between calls, so chunk borders do not matter: at 48 kHz the
    // first window of 24000 frames ends 7616 frames into the second chunk of 16384. Its sum is
    // divided by frames times channels, 48000 for stereo.
    if (++windowFilled == windowFrames) {
      const double mean = windowSquares / static_cast<double>(windowFrames * ch);
      if (quietest < 0 || mean < quietest) quietest = mean;
      windowFilled = 0;
      windowSquares = 0;
    }
  }
}

Status Meter::add(const float* frames, std::size_t count) {
  State& s = *state_;
  s.measure(frames, count);
  s.truePeak->add(frames, count);
  s.frames += count;
  return {};
}

Measurement Meter::result() {
  State& s = *state_;
  ebur128_state* st = s.loudness.get();
  Measurement m;
  m.channels = s.channels;
  m.sampleRate = s.sampleRate;
  m.seconds = static_cast<double>(s.frames) / s.sampleRate;
  double v = 0;
  // The call can succeed and still give minus infinity when no block passes the gate; the finite
  // test then leaves the field at kSilence.
  if (api().ebur128_loudness_global(st, &v) == EBUR128_SUCCESS && std::isfinite(v))
    m.integrated = v;
  if (api().ebur128_loudness_range(st, &v) == EBUR128_SUCCESS && std::isfinite(v)) m.range = v;
  double samplePeak = 0;
  for (int c = 0; c < s.channels; ++c) {
    if (api().ebur128_sample_peak(st, static_cast<unsigned>(c), &v) == EBUR128_SUCCESS)
      samplePeak = std::max(samplePeak, v);
  }
  // The interpolated peak is never below the samples it passes through.
  m.truePeak = decibels(std::max(s.truePeak->finish(), samplePeak));
  m.samplePeak = decibels(samplePeak);
  const double samples = static_cast<double>(s.frames) * s.channels;
  if (samples > 0) m.rms = powerDecibels(s.sumSquares / samples);
  // A file shorter than one window has only its own stretch.
  if (s.quietest >= 0)
    m.noiseFloor = powerDecibels(s.quietest);
  else if (s.windowFilled > 0)
    m.noiseFloor =
        powerDecibels(s.windowSquares / static_cast<double>(s.windowFilled * s.channels));
  return m;
}

namespace {

struct FileCloser {
  void operator()(SNDFILE* f) const { api().sf_close(f); }
};

// With a null file libsndfile reports on the last failed open, which is how MeasureFile asks when
// it got no handle.
std::string failure(SNDFILE* file) {
  switch (api().sf_error(file)) {
    case SF_ERR_UNRECOGNISED_FORMAT:
      return "not an audio format that can be read here (WAV, FLAC, Ogg Vorbis, Opus, MP3, AIFF)";
    case SF_ERR_MALFORMED_FILE:
      return "the file is damaged or not a complete audio file";
    case SF_ERR_UNSUPPORTED_ENCODING:
      return "the audio encoding inside the file is not supported";
    default: {
      // "System error : No such file or directory." says what the system said.
      std::string text = api().sf_strerror(file);
      constexpr std::string_view kSystem = "System error : ";
      if (text.starts_with(kSystem)) text.erase(0, kSystem.size());
      while (!text.empty() &&
             (text.back() == '.' || std::isspace(static_cast<unsigned char>(text.back()))))
        text.pop_back();
      // The lower-case start lets the text follow a prefix such as "reading the audio failed: ".
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
      return text;
    }
  }
}

Role roleOf(int position) {
  switch (position) {
    case SF_CHANNEL_MAP_MONO:
    case SF_CHANNEL_MAP_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT:
      return Role::Left;
    case SF_CHANNEL_MAP_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT:
      return Role::Right;
    case SF_CHANNEL_MAP_CENTER:
    case SF_CHANNEL_MAP_FRONT_CENTER:
      return Role::Center;
    case SF_CHANNEL_MAP_REAR_LEFT:
    case SF_CHANNEL_MAP_SIDE_LEFT:
      return Role::LeftSurround;
    case SF_CHANNEL_MAP_REAR_RIGHT:
    case SF_CHANNEL_MAP_SIDE_RIGHT:
      return Role::RightSurround;
    // Positions not listed, the LFE among them, add nothing to the loudness, but their samples
    // still count in the RMS, the noise floor and the true peak.
    default:
      return Role::Unused;
  }
}

}  // namespace

Result<Measurement> MeasureFile(const std::string& path, const Progress& progress) {
  if (auto libs = Audio(); !libs) return fail(libs.error());
  SF_INFO info{};
  std::unique_ptr<SNDFILE, FileCloser> file(api().sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return fail(failure(nullptr));
  auto meter = Meter::Make(info.channels, info.samplerate);
  if (!meter) return fail(meter.error());
  std::vector<int> map(static_cast<std::size_t>(info.channels));
  // The size is passed in bytes. Without a map in the file the meter keeps its default layout;
  // with one, the roles are set before the first add, so they hold from the first frame.
  if (info.channels > 1 && api().sf_command(file.get(), SFC_GET_CHANNEL_MAP_INFO, map.data(),
                                            static_cast<int>(map.size() * sizeof(int))) == SF_TRUE)
    for (int c = 0; c < info.channels; ++c) (*meter)->assign(c, roleOf(map[c]));
  std::vector<float> buffer(kChunkFrames * static_cast<std::size_t>(info.channels));
  // 0 stands for an unknown length and turns progress off.
  const double total = info.frames > 0 ? static_cast<double>(info.frames) : 0;
  double done = 0;
  for (;;) {
    const sf_count_t got =
        api().sf_readf_float(file.get(), buffer.data(), static_cast<sf_count_t>(kChunkFrames));
    if (got <= 0) break;
    if (auto added = (*meter)->add(buffer.data(), static_cast<std::size_t>(got)); !added)
      return fail(added.error());
    done += static_cast<double>(got);
    if (progress && total > 0) progress(std::min(1.0, done / total));
  }
  // The loop ends the same way at the end of the file and on a decoding error; the handle's error
  // state tells them apart, and a partial measurement is dropped.
  if (api().sf_error(file.get()) != SF_ERR_NO_ERROR)
    return fail("reading the audio failed: " + failure(file.get()));
  return (*meter)->result();
}

}  // namespace quillora::audio
