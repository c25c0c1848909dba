#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "audio/true_peak.hpp"
#include "audio/verdict.hpp"
#include "support/signals.hpp"

namespace quillora::audio {
namespace {

using test::Tone;

// Feeds the tones in chunks, as a file reader would.
Measurement measure(const std::vector<Tone>& tones, int channels = 2, int rate = 48000) {
  auto meter = Meter::Make(channels, rate);
  EXPECT_TRUE(meter.has_value());
  const std::vector<float> frames = test::renderTones(tones, channels, rate);
  const std::size_t count = frames.size() / static_cast<std::size_t>(channels);
  for (std::size_t start = 0; start < count; start += 4096) {
    const std::size_t n = std::min<std::size_t>(4096, count - start);
    EXPECT_TRUE((*meter)->add(&frames[start * static_cast<std::size_t>(channels)], n).has_value());
  }
  return (*meter)->result();
}

// EBU Tech 3341: integrated loudness of stereo 1 kHz sines, ±0.1 LU.
TEST(AudioMeter, IntegratedLoudnessOfTech3341Signals) {
  struct Case {
    const char* name;
    std::vector<Tone> tones;
    double lufs;
  } cases[] = {
      {"case 1", {{-23, 20}}, -23},
      {"case 2", {{-33, 20}}, -33},
      {"case 3", {{-36, 10}, {-23, 60}, {-36, 10}}, -23},
      {"case 4", {{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}, -23},
      {"case 5", {{-26, 20}, {-20, 20.1}, {-26, 20}}, -23},
  };
  for (const auto& c : cases) {
    const Measurement m = measure(c.tones);
    EXPECT_NEAR(m.integrated, c.lufs, 0.1) << c.name;
  }
}

// EBU Tech 3342: loudness range of stereo 1 kHz sines, ±1 LU.
TEST(AudioMeter, LoudnessRangeOfTech3342Signals) {
  struct Case {
    const char* name;
    std::vector<Tone> tones;
    double lra;
  } cases[] = {
      {"case 1", {{-20, 20}, {-30, 20}}, 10},
      {"case 2", {{-20, 20}, {-15, 20}}, 5},
      {"case 3", {{-40, 20}, {-20, 20}}, 20},
      {"case 4", {{-50, 20}, {-35, 20}, {-20, 20}, {-35, 20}, {-50, 20}}, 15},
  };
  for (const auto& c : cases) {
    const Measurement m = measure(c.tones);
    EXPECT_NEAR(m.range, c.lra, 1) << c.name;
  }
}

// EBU Tech 3341's true-peak signals: a 12 kHz sine at 48 kHz, four samples a cycle, whose
// samples miss the crest by the phase; the true peak stays -6 dBTP (+0.2/-0.4) while the sample
// peak falls.
TEST(AudioMeter, TruePeakIsFoundBetweenSamples) {
  for (double phase : {0.0, 45.0, 60.0, 67.5, 88.2}) {
    const Measurement m = measure({{-6, 0.5, 12000, phase}}, 1);
    EXPECT_GE(m.truePeak, -6.4) << phase;
    EXPECT_LE(m.truePeak, -5.8) << phase;
    EXPECT_LE(m.samplePeak, m.truePeak + 0.01) << phase;
  }
  // At 45° every sample is 3 dB under the crest.
  const Measurement m = measure({{-6, 0.5, 12000, 45}}, 1);
  EXPECT_NEAR(m.samplePeak, -9.01, 0.05);
}

double truePeakOf(const std::vector<float>& frames, int channels, int rate, std::size_t piece = 0) {
  TruePeak tp(channels, rate);
  const std::size_t count = frames.size() / static_cast<std::size_t>(channels);
  if (piece == 0) piece = count;
  for (std::size_t start = 0; start < count; start += piece)
    tp.add(&frames[start * static_cast<std::size_t>(channels)], std::min(piece, count - start));
  return 20 * std::log10(tp.finish());
}

// A 0 dBFS sine's true peak, whose samples miss the crest by the phase: 4x oversampling below
// 96 kHz, 2x below 192 kHz, none above. The grid of points is a quarter sample apart, so an
// 18 kHz crest can fall up to 17° beside the nearest point (-0.38 dB). The tones fade in and out,
// as a sudden start or end overshoots.
TEST(AudioTruePeak, FindsTheCrestBetweenSamples) {
  struct Case {
    double hz, phase;
    int rate;
    double low, high;  // dB
  } cases[] = {
      {12000, 45, 48000, -0.02, 0.02},  // every sample 3.01 dB under the crest
      {12000, 0, 48000, -0.02, 0.02},   {12000, 67.5, 48000, -0.2, 0.02},
      {12000, 88.2, 48000, -0.2, 0.02}, {1000, 10, 44100, -0.02, 0.02},
      {5000, 33, 48000, -0.1, 0.05},    {18000, 20, 48000, -0.6, 0.1},
      {24000, 45, 96000, -0.02, 0.02},  {48000, 45, 192000, -3.03, -2.99},  // the samples alone
  };
  for (const auto& c : cases) {
    auto frames = test::renderTones({{0, 0.2, c.hz, c.phase}}, 2, c.rate);
    const std::size_t fade = static_cast<std::size_t>(c.rate / 100) * 2;
    for (std::size_t i = 0; i < fade; ++i) {
      frames[i] *= static_cast<float>(i) / static_cast<float>(fade);
      frames[frames.size() - 1 - i] *= static_cast<float>(i) / static_cast<float>(fade);
    }
    const double dbtp = truePeakOf(frames, 2, c.rate);
    EXPECT_GE(dbtp, c.low) << c.hz << " Hz at " << c.phase << "° and " << c.rate;
    EXPECT_LE(dbtp, c.high) << c.hz << " Hz at " << c.phase << "° and " << c.rate;
  }
}

// Two full-scale samples side by side overshoot between them (about +2 dB); the interpolation
// carries over from one call to the next and reaches past the last sample.
TEST(AudioTruePeak, PiecesAndTheEndCount) {
  std::vector<float> pair(3 * 4000, 0.0f);
  // Channel 1 of 3, frames 1999 and 2000, the ends of two pieces of 2000.
  pair[1999 * 3 + 1] = pair[2000 * 3 + 1] = 1;
  const double whole = truePeakOf(pair, 3, 48000);
  EXPECT_GT(whole, 1.5);
  EXPECT_LT(whole, 3);
  for (std::size_t piece : {1, 2, 5, 1023, 1025, 2000})
    EXPECT_EQ(truePeakOf(pair, 3, 48000, piece), whole) << piece;

  const std::vector<float> end = {0, 0, 0, 0, 0, 0, 1, 1};
  EXPECT_NEAR(truePeakOf(end, 1, 48000), whole, 0.01);
  const auto speech = test::renderSpeechLike(3, 2, 48000);
  const double all = truePeakOf(speech, 2, 48000);
  for (std::size_t piece : {3, 4096, 16384})
    EXPECT_EQ(truePeakOf(speech, 2, 48000, piece), all) << piece;
}

TEST(AudioMeter, ACXFiguresAndShape) {
  // 2 s at -20 dBFS then 1 s at -70 dBFS: a sine's RMS is 3 dB under its peak; the quietest
  // half second is the quiet tail.
  const Measurement m = measure({{-20, 2}, {-70, 1}});
  EXPECT_NEAR(m.noiseFloor, -73.01, 0.05);
  EXPECT_NEAR(m.rms, 10 * std::log10((2 * std::pow(10, -2.3) + std::pow(10, -7.3)) / 3), 0.05);
  EXPECT_NEAR(m.samplePeak, -20, 0.01);
  EXPECT_DOUBLE_EQ(m.seconds, 3);
  EXPECT_EQ(m.channels, 2);
  EXPECT_EQ(m.sampleRate, 48000);

  const Measurement silent = measure({{-200, 1}});
  EXPECT_EQ(silent.integrated, kSilence);
  EXPECT_FALSE(Meter::Make(0, 48000).has_value());
}

Measurement figures(double integrated, double range, double truePeak) {
  Measurement m;
  m.integrated = integrated;
  m.range = range;
  m.truePeak = truePeak;
  m.samplePeak = truePeak - 0.5;
  m.rms = -20;
  m.noiseFloor = -65;
  return m;
}

TEST(AudioVerdict, JudgesEveryBoundWithItsReason) {
  Target lra = FindSpec("ebu-r128")->target;
  lra.maxRange = 8;
  Target reported;
  reported.reported = -16;
  Measurement acxBad = figures(-20, 3, -2);
  acxBad.rms = -25.3;
  acxBad.samplePeak = -2.1;
  acxBad.noiseFloor = -52;
  struct Case {
    const char* name;
    Measurement m;
    Target t;
    std::vector<std::string> reasons;
  } cases[] = {
      {"inside", figures(-16.4, 5, -1.5), FindSpec("podcast")->target, {}},
      {"edge counts as shown", figures(-15.04, 5, -1.04), FindSpec("podcast")->target, {}},
      {"too loud",
       figures(-14.2, 5, -0.4),
       FindSpec("podcast")->target,
       {"integrated -14.2 LUFS is 1.8 LU above -16 ±1",
        "true peak -0.4 dBTP is 0.6 dB above the maximum -1 dBTP"}},
      {"too quiet, wide range",
       figures(-24.1, 9.3, -3),
       lra,
       {"integrated -24.1 LUFS is 1.1 LU below -23 ±0.5",
        "loudness range 9.3 LU is 1.3 LU above the maximum 8 LU"}},
      {"silent",
       figures(kSilence, 0, kSilence),
       FindSpec("spotify")->target,
       {"integrated loudness cannot be measured: the file is silent (target -14 ±1)"}},
      {"acx passes", figures(-20, 3, -4), FindSpec("acx")->target, {}},
      {"acx fails",
       acxBad,
       FindSpec("acx")->target,
       {"RMS -25.3 dBFS is 2.3 dB below -23 to -18 dBFS",
        "peak -2.1 dBFS is 0.9 dB above the maximum -3 dBFS",
        "noise floor -52.0 dBFS is 8.0 dB above the maximum -60 dBFS"}},
      {"service agrees", figures(-15.9, 5, -2), reported, {}},
      {"service disagrees",
       figures(-13.9, 5, -2),
       reported,
       {"the service reports -16.0 LUFS; measured -13.9"}},
  };
  for (const auto& c : cases) {
    const Verdict v = Judge(c.m, c.t);
    EXPECT_EQ(v.reasons, c.reasons) << c.name;
    EXPECT_EQ(v.pass, c.reasons.empty()) << c.name;
  }
}

TEST(AudioVerdict, SpecsAndTheirForms) {
  EXPECT_EQ(SpecNames(), "podcast, apple-podcasts, spotify, ebu-r128, atsc-a85, acx");
  EXPECT_EQ(FindSpec("nope"), nullptr);
  EXPECT_EQ(Describe(FindSpec("atsc-a85")->target), "-24 ±2 LUFS, true peak ≤ -2 dBTP");
  EXPECT_EQ(Describe(FindSpec("acx")->target),
            "RMS -23 to -18 dBFS, peak ≤ -3 dBFS, noise floor ≤ -60 dBFS");
  EXPECT_EQ(FormatLevel(-0.04, "dBTP"), "0.0 dBTP");
  EXPECT_EQ(FormatLevel(kSilence, "LUFS"), "-inf LUFS");
  const auto j = MeasurementJSON(figures(kSilence, 0, -1.23456));
  EXPECT_TRUE(j["integrated"].is_null());
  EXPECT_DOUBLE_EQ(j["true_peak"].get<double>(), -1.23);
  EXPECT_EQ(TargetJSON(FindSpec("podcast")->target).dump(),
            R"({"loudness":-16.0,"tolerance":1.0,"true_peak":-1.0})");
}

}  // namespace
}  // namespace quillora::audio
