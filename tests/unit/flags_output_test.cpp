/*
 * Checks how the values of --output and --publish become records, and which messages bad values
 * produce. Both parsers sit on the shared key=value syntax: a bare word goes to a default member,
 * pairs are converted key by key, and syntax errors gain the flag's name in front. Subtitle keys
 * feed a nested record, whose on/off state is settled after the keys have been applied. Valid rows
 * are compared as whole records, so a member set by mistake fails the row too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flags/parsers.hpp"
#include "flags_test_helpers.hpp"

namespace quillora::flags {
namespace {

using flagstest::errorText;
using flagstest::expectResult;

// Builds an expected record that has a subtitle part; rows without one leave that part absent,
// which is different from present but disabled.
OutputFlag withSubtitles(std::string format, BurnInSubtitles s) {
  OutputFlag o;
  o.Format = std::move(format);
  o.Subtitles = std::move(s);
  return o;
}

TEST(ParseOutputTest, Records) {
  OutputFlag all;
  all.Format = "mp3";
  all.Bitrate = 128;
  all.MonoMixdown = true;
  all.SplitOnChapters = false;
  all.Suffix = "-x";
  all.Ending = "m4a";
  all.Filename = "ep 1.mp3";

  // Enabled is expected to be true although the matching row has no "subtitles" key: its styling
  // keys alone switch burn-in on.
  BurnInSubtitles styled;
  styled.Enabled = true;
  styled.Font = "anton";
  styled.FontSize = 48;
  styled.Bold = true;
  styled.Italic = false;
  styled.Underline = true;
  styled.Uppercase = false;
  styled.Color = "#ffffff";
  styled.HighlightColor = "#ff0000";
  styled.StyleMode = "white_bg";
  styled.HAlign = "center";
  styled.VAlign = "raised_bottom";
  styled.WordHighlight = "highlight_bold";

  struct Case {
    std::string value;
    OutputFlag want;
  };
  // A lone word is the format. An empty suffix compares equal to no suffix, but an empty
  // outgoing_services gives a list with one empty string. The pieces after a comma first rejoin
  // the value they follow and are then split into the list, trimmed; in "a,,b" the empty piece is
  // already dropped by the pair syntax, leaving two services.
  const std::vector<Case> cases = {
      {"mp3", OutputFlag{.Format = "mp3"}},
      {"format=mp3,bitrate=128,mono_mixdown=yes,split_on_chapters=0,suffix=-x,ending=m4a,"
       "filename=ep 1.mp3",
       all},
      {"format=mp3,suffix=", OutputFlag{.Format = "mp3"}},
      {"format=mp3,outgoing_services=u1,u2",
       OutputFlag{.Format = "mp3", .OutgoingServices = {"u1", "u2"}}},
      {"format=mp3,outgoing_services=a, b",
       OutputFlag{.Format = "mp3", .OutgoingServices = {"a", "b"}}},
      {"outgoing_services=", OutputFlag{.OutgoingServices = {""}}},
      {"outgoing_services=a,,b", OutputFlag{.OutgoingServices = {"a", "b"}}},
      // Any styling key switches burn-in on, unless "subtitles" itself says otherwise.
      {"format=video,subtitle_font=anton",
       withSubtitles("video", {.Enabled = true, .Font = "anton"})},
      {"format=video,subtitles=off,subtitle_font=anton",
       withSubtitles("video", {.Enabled = false, .Font = "anton"})},
      {"format=video,subtitles=on", withSubtitles("video", {.Enabled = true})},
      {"format=video,subtitles=no", withSubtitles("video", {.Enabled = false})},
      {"format=video,subtitle_font=anton,subtitle_font_size=48,subtitle_bold=1,"
       "subtitle_italic=no,subtitle_underline=true,subtitle_uppercase=off,"
       "subtitle_color=#ffffff,subtitle_highlight_color=#ff0000,subtitle_style_mode=white_bg,"
       "subtitle_h_align=center,subtitle_v_align=raised_bottom,"
       "subtitle_word_highlight=highlight_bold",
       withSubtitles("video", styled)},
      // The continuation rule of the key=value syntax applies before any key is looked at.
      {"format=mp3,subtitle", OutputFlag{.Format = "mp3,subtitle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    expectResult(ParseOutput(c.value), c.want, "");
  }
}

TEST(ParseOutputTest, Errors) {
  // The bare-word form works alone, so "mp3,bitrate=128" is an error. Messages quote the value as
  // typed, while the inner boolean message shows it in lower case, "Two" against "two". Choice
  // lists are exact: "Left" fails, and so does an empty value. Beginning with "subtitle" does not
  // make a key known, and keys are case-sensitive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mp3,bitrate=128",
       R"(parsing --output: unexpected token without key: "mp3" in "mp3,bitrate=128")"},
      {"  ", "parsing --output: empty structured value"},
      {"=mp3", R"(parsing --output: empty key in structured value: "=mp3")"},
      {"format=mp3,bitrate=abc", R"(invalid bitrate "abc": parsing "abc": invalid syntax)"},
      {"bitrate=99999999999999999999",
       R"(invalid bitrate "99999999999999999999": parsing "99999999999999999999": value out of range)"},
      {"mono_mixdown=maybe", R"(invalid mono_mixdown "maybe": invalid boolean value: "maybe")"},
      {"split_on_chapters=Two", R"(invalid split_on_chapters "Two": invalid boolean value: "two")"},
      {"subtitles=perhaps", R"(invalid subtitles "perhaps": invalid boolean value: "perhaps")"},
      {"subtitle_font_size=big",
       R"(invalid subtitle_font_size "big": parsing "big": invalid syntax)"},
      {"subtitle_bold=x", R"(invalid subtitle_bold "x": invalid boolean value: "x")"},
      {"subtitle_italic=x", R"(invalid subtitle_italic "x": invalid boolean value: "x")"},
      {"subtitle_underline=x", R"(invalid subtitle_underline "x": invalid boolean value: "x")"},
      {"subtitle_uppercase=x", R"(invalid subtitle_uppercase "x": invalid boolean value: "x")"},
      {"format=video,subtitle_h_align=Left",
       R"(invalid subtitle_h_align "Left": must be one of [left center right])"},
      {"subtitle_style_mode=outline",
       R"(invalid subtitle_style_mode "outline": must be one of [plain color_outline white_outline color_bg white_bg])"},
      {"subtitle_v_align=",
       R"(invalid subtitle_v_align "": must be one of [top middle raised_bottom bottom])"},
      {"subtitle_word_highlight=bold",
       R"(invalid subtitle_word_highlight "bold": must be one of [none karaoke reveal highlight highlight_bold border glow])"},
      {"format=mp3,subtitle=x", R"(unknown --output key "subtitle")"},
      {"format=mp3,subtitle_size=12", R"(unknown --output key "subtitle_size")"},
      {"format=mp3,quality=5", R"(unknown --output key "quality")"},
      {"Format=MP3", R"(unknown --output key "Format")"},
  };
  for (const auto& [value, err] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(errorText(ParseOutput(value)), err);
  }
}

TEST(ParseOutputTest, SubtitleHelpers) {
  OutputFlag o;
  // The first styling key creates the subtitle record but leaves Enabled unset. That gap lets
  // finalizeSubtitles tell "nothing said" from an explicit subtitles=off, which must survive.
  ASSERT_TRUE(applySubtitleKey(o, "subtitle_color", "#000000"));
  ASSERT_TRUE(o.Subtitles.has_value());
  EXPECT_FALSE(o.Subtitles->Enabled.has_value());
  finalizeSubtitles(o);
  EXPECT_EQ(o.Subtitles->Enabled, true);

  // With no subtitle key given, finalizing must not create a record, or plain audio outputs would
  // start to carry subtitle settings.
  OutputFlag none;
  finalizeSubtitles(none);
  EXPECT_FALSE(none.Subtitles.has_value());

  // Matching is on the complete word and exact case: a prefix such as "lef" is no match.
  EXPECT_TRUE(inList("left", kSubtitleHAligns));
  EXPECT_FALSE(inList("Left", kSubtitleHAligns));
  EXPECT_FALSE(inList("lef", kSubtitleHAligns));
}

TEST(ParsePublishTest, Records) {
  // The expected record for the last row, where each key is given once; its booleans use three
  // spellings, yes, no and 1.
  PublishFlag all{.UUID = "u1",
                  .Sharing = "public",
                  .Downloadable = true,
                  .TrackType = "audio",
                  .Privacy = "unlisted",
                  .Category = "News",
                  .Draft = false,
                  .Distribution = "everywhere",
                  .Embeddable = true,
                  .Type = "trailer",
                  .Show = "s1",
                  .Podcast = "p1"};
  // A lone word is the UUID, yet the UUID is not required: "sharing=private" parses by itself. A
  // switch set to off is stored as false and must not be confused with one that was not given.
  const std::vector<std::pair<std::string, PublishFlag>> cases = {
      {"u1", PublishFlag{.UUID = "u1"}},
      {"sharing=private", PublishFlag{.Sharing = "private"}},
      {"uuid=u1,privacy=unlisted", PublishFlag{.UUID = "u1", .Privacy = "unlisted"}},
      {"uuid=u1,draft=off", PublishFlag{.UUID = "u1", .Draft = false}},
      {"uuid=u1,sharing=public,downloadable=yes,track_type=audio,privacy=unlisted,"
       "category=News,draft=no,distribution=everywhere,embeddable=1,type=trailer,show=s1,"
       "podcast=p1",
       all},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    expectResult(ParsePublish(value), want, "");
  }
}

TEST(ParsePublishTest, Errors) {
  // An empty boolean is an error and not false, and 2 is no substitute for 1. Syntax errors carry
  // the --publish prefix, whereas a failed conversion names the key instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"uuid=u1,draft=maybe", R"(invalid draft "maybe": invalid boolean value: "maybe")"},
      {"downloadable=2", R"(invalid downloadable "2": invalid boolean value: "2")"},
      {"embeddable=", R"(invalid embeddable "": invalid boolean value: "")"},
      {"uuid=u1,title=x", R"(unknown --publish key "title")"},
      {"UUID=u1", R"(unknown --publish key "UUID")"},
      {"=u1", R"(parsing --publish: empty key in structured value: "=u1")"},
      {"", "parsing --publish: empty structured value"},
  };
  for (const auto& [value, err] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(errorText(ParsePublish(value)), err);
  }
}

}  // namespace
}  // namespace quillora::flags
