// Finding and reading a project file.
#include "config/project.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace quillora::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace stdfs = std::filesystem;

// Paths compared by their parts: Windows writes its own separators.
std::optional<stdfs::path> found(const std::string& dir, const std::optional<std::string>& home) {
  auto f = FindProjectFile(dir, home);
  // No file stays an empty optional, so a test can compare the result with a path or with nullopt.
  if (!f) return std::nullopt;
  return stdfs::path(*f);
}

TEST(ProjectFile, FoundUpToTheHomeFolderAndNoHigher) {
  test::TempDir tmp;
  // The show lies inside the home folder, two levels down, and the searches start up to two levels
  // deeper still.
  const std::string root = tmp.path(), home = root + "/home", show = home + "/shows/a";
  std::filesystem::create_directories(show + "/raw/day1");
  std::filesystem::create_directories(root + "/elsewhere/deep");
  // Only the presence of the file matters here. The temporary stream closes at the end of the
  // statement, so the file exists when the search runs.
  auto put = [](const std::string& dir) { std::ofstream(dir + "/.quillora.json") << "{}"; };
  put(root);  // above the home folder: never used
  put(root + "/elsewhere");
  EXPECT_EQ(found(show + "/raw/day1", home), std::nullopt);
  put(home);
  // From raw/day1 the search climbs through raw, a and shows to the home folder, which is itself
  // still included.
  EXPECT_EQ(found(show + "/raw/day1", home), stdfs::path(home + "/.quillora.json"));
  put(show);
  // Both the show and the home folder have a file now; the one nearest to the start wins.
  EXPECT_EQ(found(show + "/raw/day1", home), stdfs::path(show + "/.quillora.json"));
  EXPECT_EQ(found(show, home), stdfs::path(show + "/.quillora.json"));
  // Outside the home folder only the working folder itself counts.
  EXPECT_EQ(found(root + "/elsewhere/deep", home), std::nullopt);
  EXPECT_EQ(found(root + "/elsewhere", home), stdfs::path(root + "/elsewhere/.quillora.json"));
  // Without a home folder there is no limit to climb to, so the file one level up is not taken.
  EXPECT_EQ(found(root + "/elsewhere/deep", std::nullopt), std::nullopt);
}

TEST(ProjectFile, WhatCannotBeUsedIsLeftOutWithAWarning) {
  test::TempDir tmp;
  const std::string path = tmp.path() + "/.quillora.json";
  auto load = [&](const std::string& content) {
    // Opening the stream empties the file, so each call replaces what the last one wrote, and it
    // is closed before LoadProject reads it.
    std::ofstream(path) << content;
    return LoadProject(path);
  };
  auto p = load(R"({"API_KEY": "k", "base_url": "http://x", "profile": "show",
                    "download_dir": "out", "default_preset": 5, "outputs": []})");
  // Refusing one setting does not spoil the others: the profile is kept although three entries
  // beside it are dropped.
  EXPECT_EQ(p.profile, "show");
  // A relative folder is resolved against the folder of the project file, not against the working
  // folder.
  EXPECT_EQ(stdfs::path(p.downloadDir), stdfs::path(tmp.path()) / "out");
  EXPECT_EQ(p.defaultPreset, "");
  // An assertion, since the lines below index the list.
  ASSERT_EQ(p.warnings.size(), 3u);
  EXPECT_THAT(p.warnings[0], HasSubstr(path + ": \"API_KEY\" is refused in a project file"));
  EXPECT_THAT(p.warnings[1], HasSubstr(path + ": \"base_url\" is refused in a project file"));
  EXPECT_EQ(p.warnings[2], path + ": \"default_preset\" must be a string, not number; ignored");

  // An absolute folder stays as it is (a JSON string: no backslashes to escape on Windows).
  const std::string absolute = stdfs::path(tmp.path() + "/abs").generic_string();
  EXPECT_EQ(load("{\"download_dir\": \"" + absolute + "\"}").downloadDir, absolute);
  auto badName = load(R"({"profile": "../x"})");
  EXPECT_EQ(badName.profile, "");
  EXPECT_THAT(badName.warnings,
              ElementsAre(path + ": profile \"../x\" is not a profile name; ignored"));
  // The first is not valid JSON; the second is, but it is not an object. Both give a single
  // warning and no failure.
  for (std::string broken : {"{", "[1]"}) {
    auto b = load(broken);
    ASSERT_EQ(b.warnings.size(), 1u) << broken;
    EXPECT_THAT(b.warnings[0], HasSubstr("cannot be read")) << broken;
  }
}

}  // namespace
}  // namespace quillora::config
