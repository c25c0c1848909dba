// How names the service gives are made safe to save under, by both platforms' rules.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine.hpp"

namespace quillora::engine {
namespace {

struct NameCase {
  std::string given, elsewhere, onWindows;
};

TEST(SafeFileName, EachPlatformsRules) {
  const std::string longStem(300, 'a');
  const std::string cut = std::string(251, 'a') + ".mp3";
  // The limit counts UTF-16 units, not bytes: 日 is one (three bytes), 😀 two (four bytes).
  std::string wide;
  for (int i = 0; i < 253; ++i) wide += "日";
  std::string astral, astralCut;
  for (int i = 0; i < 130; ++i) astral += "😀";
  for (int i = 0; i < 125; ++i) astralCut += "😀";
  const NameCase cases[] = {
      {"episode.mp3", "episode.mp3", "episode.mp3"},
      {"épisode 日本.mp3", "épisode 日本.mp3", "épisode 日本.mp3"},
      {".bashrc", "bashrc", "bashrc"},
      {"a\x01z\t.mp3", "a_z_.mp3", "a_z_.mp3"},
      {"what?.mp3", "what?.mp3", "what_.mp3"},
      {"a<b>|c*.mp3", "a<b>|c*.mp3", "a_b__c_.mp3"},
      {"ep:v2.mp3", "ep:v2.mp3", "ep_v2.mp3"},
      {"say \"hi\".mp3", "say \"hi\".mp3", "say _hi_.mp3"},
      {"trail. ", "trail. ", "trail"},
      {"trail.mp3...", "trail.mp3...", "trail.mp3"},
      {". .", " .", ""},
      {"CON.mp3", "CON.mp3", "_CON.mp3"},
      {"nul", "nul", "_nul"},
      {"Aux.tar.gz", "Aux.tar.gz", "_Aux.tar.gz"},
      {"com1.wav", "com1.wav", "_com1.wav"},
      {"LPT9", "LPT9", "_LPT9"},
      {"com\u00b9.mp3", "com\u00b9.mp3", "_com\u00b9.mp3"},
      {"nul .mp3", "nul .mp3", "_nul .mp3"},
      {"prn. ", "prn. ", "_prn"},
      {"com0.mp3", "com0.mp3", "com0.mp3"},
      {"lpt10.mp3", "lpt10.mp3", "lpt10.mp3"},
      {"console.mp3", "console.mp3", "console.mp3"},
      {"nulled.mp3", "nulled.mp3", "nulled.mp3"},
      {longStem + ".mp3", longStem + ".mp3", cut},
      {longStem, longStem, std::string(255, 'a')},
      {wide + "日日日.x", wide + "日日日.x", wide + ".x"},
      {astral + ".mp3", astral + ".mp3", astralCut + ".mp3"},
      // Without an extension to keep, the cut may end in a space: that goes too.
      {std::string(254, 'a') + "   bbbb", std::string(254, 'a') + "   bbbb", std::string(254, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeFileName(c.given, false), c.elsewhere) << c.given;
    EXPECT_EQ(SafeFileName(c.given, true), c.onWindows) << c.given;
  }
}

}  // namespace
}  // namespace quillora::engine
