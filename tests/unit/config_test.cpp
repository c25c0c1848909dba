// The configuration file and the resolution of key and base URL.
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillora::config {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillora-config-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/sub/dir/config.json";
    unsetenv("QUILLORA_API_KEY");
    unsetenv("QUILLORA_BASE_URL");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
  }
  std::string read() {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir, path;
};

TEST_F(ConfigTest, LoadTolerance) {
  EXPECT_EQ(Load(path)->APIKey, "");  // missing file: empty record
  write(R"({"API_Key": "k", "Base_URL": "u", "extra": [1, 2]})");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->APIKey, "k");
  EXPECT_EQ(cfg->BaseURL, "u");
  write("null");
  EXPECT_TRUE(Load(path));

  for (std::string bad : {"{", "[]", "{\"api_key\": 1}", "{} {}", ""}) {
    write(bad);
    auto r = Load(path);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("parsing config: ")) << bad;
  }
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto dirErr = Load(path);
  ASSERT_FALSE(dirErr);
  EXPECT_THAT(dirErr.error().message(), ::testing::StartsWith("reading config: "));
}

TEST_F(ConfigTest, SaveWritesOnlySetMembersInOrder) {
  Config cfg;
  cfg.DefaultPreset = "P";
  ASSERT_TRUE(Save(path, cfg));
  EXPECT_EQ(read(), "{\n  \"default_preset\": \"P\"\n}\n");
  ASSERT_TRUE(Save(path, Config{}));
  EXPECT_EQ(read(), "{}\n");
  write(R"({"API_KEY": "k", "other": 1})");
  ASSERT_TRUE(Save(path, *Load(path)));
  EXPECT_EQ(read(), "{\n  \"api_key\": \"k\"\n}\n");
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/sub/dir"), {}), 1);
}

TEST_F(ConfigTest, SaveFailureLeavesTheTargetAlone) {
  write("{\"api_key\": \"old\"}");
  std::filesystem::permissions(
      dir + "/sub/dir", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  Config cfg;
  cfg.APIKey = "new";
  auto st = Save(path, cfg);
  std::filesystem::permissions(dir + "/sub/dir", std::filesystem::perms::owner_all);
  if (geteuid() != 0) {  // root writes anywhere
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("writing config: "));
    EXPECT_EQ(read(), "{\"api_key\": \"old\"}");
  }
}

TEST_F(ConfigTest, Fields) {
  Config cfg;
  ASSERT_TRUE(SetField(cfg, "base-url", "https://x.test///"));
  EXPECT_EQ(*GetField(cfg, "base-url"), "https://x.test");
  ASSERT_TRUE(SetField(cfg, "download-dir", "./out/"));
  EXPECT_EQ(cfg.DownloadDir, "./out/");
  auto bad = GetField(cfg, "api_key");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown config key \"api_key\" (allowed: api-key, base-url, default-preset, "
            "download-dir)");
  EXPECT_FALSE(SetField(cfg, "API-KEY", "x"));
}

TEST_F(ConfigTest, Resolution) {
  Config file;
  file.APIKey = "file-key";
  file.BaseURL = "https://file.test/";
  EXPECT_EQ(*ResolveAPIKeyFromConfig("", &file), "file-key");
  EXPECT_EQ(ResolveBaseURLFromConfig("", &file), "https://file.test");
  setenv("QUILLORA_API_KEY", "env-key", 1);
  setenv("QUILLORA_BASE_URL", "https://env.test//", 1);
  EXPECT_EQ(*ResolveAPIKeyFromConfig("", &file), "env-key");
  EXPECT_EQ(ResolveBaseURLFromConfig("", &file), "https://env.test");
  EXPECT_EQ(*ResolveAPIKeyFromConfig("opt", &file), "opt");
  EXPECT_EQ(ResolveBaseURLFromConfig("https://opt.test///", &file), "https://opt.test");
  setenv("QUILLORA_API_KEY", "", 1);
  setenv("QUILLORA_BASE_URL", "", 1);
  EXPECT_EQ(*ResolveAPIKeyFromConfig("", &file), "file-key");
  auto none = ResolveAPIKeyFromConfig("", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().message(),
      "no API key found. Set via --api-key, QUILLORA_API_KEY env var, or 'quillora auth set'");
  EXPECT_EQ(ResolveBaseURLFromConfig("", nullptr), DefaultBaseURL());
  EXPECT_EQ(ResolveBaseURLFromConfig("///", nullptr), "");  // non-empty before stripping
}

TEST(MaskKey, ShowsOnlyTheLastFour) {
  EXPECT_EQ(MaskKey("abcdefghij"), "******ghij");
  EXPECT_EQ(MaskKey("abcde"), "*bcde");
  EXPECT_EQ(MaskKey("abcd"), "****");
  EXPECT_EQ(MaskKey("abc"), "****");
}

TEST(DefaultPath, WarnsWithoutAHome) {
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", "", 1);
  std::ostringstream diag;
  EXPECT_EQ(DefaultPath(diag), ".quillora/config.json");
  EXPECT_THAT(diag.str(), ::testing::HasSubstr("Warning: could not determine home directory: "));
  setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace quillora::config
