// The configuration file and the resolution of key and base URL.
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "config/key_store.hpp"
#include "support/temp_dir.hpp"

namespace quillora::config {
namespace {

// Gives each test its own temporary directory and a path two levels below it that does not exist
// yet, so Save has to create the directories. The environment variables are cleared because they
// outrank the file and would otherwise decide the results of the resolution test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir + "/sub/dir/config.json";
    unsetenv("QUILLORA_API_KEY");
    unsetenv("QUILLORA_BASE_URL");
  }
  // Bypasses Save, so a test can put malformed or oddly spelled content in place.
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
  test::TempDir tmp;
  // Initialised from tmp, so it has to be declared after it; path is only filled in by SetUp.
  std::string dir = tmp.path(), path;
};

TEST_F(ConfigTest, LoadTolerance) {
  EXPECT_EQ(Load(path)->APIKey, "");  // missing file: empty record
  // Member names match in any letter case, and unknown members are ignored.
  write(R"({"API_Key": "k", "Base_URL": "u", "extra": [1, 2]})");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->APIKey, "k");
  EXPECT_EQ(cfg->BaseURL, "u");
  write("null");
  EXPECT_TRUE(Load(path));

  // In turn: cut short, wrong top-level type, wrong member type, a second value after the first,
  // and an empty file, which is an error although a missing file is not.
  for (std::string bad : {"{", "[]", "{\"api_key\": 1}", "{} {}", ""}) {
    write(bad);
    auto r = Load(path);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("parsing config: ")) << bad;
  }
  std::filesystem::remove(path);
  // A directory in the file's place exists but cannot be read, which sets the "reading" error
  // apart from the "parsing" one.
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
  // Loading and saving rewrites the file: the name takes its standard spelling and the unknown
  // member is lost.
  write(R"({"API_KEY": "k", "other": 1})");
  ASSERT_TRUE(Save(path, *Load(path)));
  EXPECT_EQ(read(), "{\n  \"api_key\": \"k\"\n}\n");
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/sub/dir"), {}), 1);
}

TEST_F(ConfigTest, SaveFailureLeavesTheTargetAlone) {
  write("{\"api_key\": \"old\"}");
  // Without write permission on the directory no new file can be created in it, though config.json
  // itself stays writable. The expected failure therefore shows that Save does not write in place.
  std::filesystem::permissions(
      dir + "/sub/dir", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  Config cfg;
  cfg.APIKey = "new";
  auto st = Save(path, cfg);
  // Restored before any check, so that a failing ASSERT cannot leave a directory that is hard to
  // remove.
  std::filesystem::permissions(dir + "/sub/dir", std::filesystem::perms::owner_all);
  if (geteuid() != 0) {  // root writes anywhere
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("writing config: "));
    EXPECT_EQ(read(), "{\"api_key\": \"old\"}");
  }
}

// A symbolic link stays a link: the save replaces the file at the end of the chain, in that
// file's directory, and leaves nothing behind in either directory.
TEST_F(ConfigTest, SaveWritesThroughSymbolicLinks) {
  namespace fs = std::filesystem;
  fs::create_directories(dir + "/real");
  fs::create_directories(dir + "/links");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // (link, what it holds)
    std::string target;                                      // the regular file written
  };
  // A relative link counts from the directory of the link holding it, not from the first one. In
  // "chain", links/c.json leads to links/c2.json, then by absolute path to real/c3.json, whose
  // "c.json" means real/c.json. In "dangling" neither the file nor its directory exists yet, and
  // Save has to create both.
  const std::vector<Case> cases = {
      {"relative", {{"links/a.json", "../real/a.json"}}, "real/a.json"},
      {"absolute", {{"links/b.json", dir + "/real/b.json"}}, "real/b.json"},
      {"chain",
       {{"links/c.json", "c2.json"},
        {"links/c2.json", dir + "/real/c3.json"},
        {"real/c3.json", "c.json"}},
       "real/c.json"},
      {"dangling", {{"links/d.json", "../real/new/d.json"}}, "real/new/d.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& [link, to] : c.links) fs::create_symlink(to, dir + "/" + link);
    if (std::string(c.name) != "dangling")
      std::ofstream(dir + "/" + c.target) << "{\"download_dir\": \"old\"}";
    Config cfg;
    cfg.APIKey = c.name;
    const std::string named = dir + "/" + c.links.front().first;
    ASSERT_TRUE(Save(named, cfg));
    for (auto& [link, to] : c.links) {
      ASSERT_TRUE(fs::is_symlink(dir + "/" + link)) << link;
      EXPECT_EQ(fs::read_symlink(dir + "/" + link).string(), to) << link;
    }
    EXPECT_EQ(Load(named)->APIKey, c.name);
    std::ifstream in(dir + "/" + c.target);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // Exact equality also shows that the old download_dir is gone: a save replaces the content and
    // does not merge.
    EXPECT_EQ(bytes.str(), Encode(cfg));
    // Owner read and write only, even where the previous file was created with default
    // permissions.
    EXPECT_EQ(fs::status(dir + "/" + c.target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  for (const char* sub : {"/real", "/links", "/real/new"})
    for (auto& e : fs::directory_iterator(dir + sub))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

  // Two links naming each other have no final target, so Save must report an error instead of
  // following them forever or replacing one.
  fs::create_symlink("loop2.json", dir + "/links/loop1.json");
  fs::create_symlink("loop1.json", dir + "/links/loop2.json");
  auto loop = Save(dir + "/links/loop1.json", Config{});
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().message(), ::testing::StartsWith("writing config: "));
  EXPECT_TRUE(fs::is_symlink(dir + "/links/loop1.json"));
}

// One locked load-change-save cycle: the lock file sits beside the name given (even when that
// is a link), private; a failed load or change saves nothing.
TEST_F(ConfigTest, UpdateLocksLoadsChangesAndSaves) {
  namespace fs = std::filesystem;
  // Captures by copy, because the returned callback is used after the parameters are gone.
  auto change = [](std::string key, std::string value) {
    return [=](Config& cfg) { return SetField(cfg, key, value); };
  };
  write(R"({"api_key": "k"})");
  ASSERT_TRUE(Update(path, change("download-dir", "out")));
  EXPECT_EQ(read(), "{\n  \"api_key\": \"k\",\n  \"download_dir\": \"out\"\n}\n");
  // The lock file remains after Update has returned.
  ASSERT_TRUE(fs::exists(path + ".lock"));
  EXPECT_EQ(fs::status(path + ".lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Alters the record before failing, so the unchanged "k" on disk proves that the altered copy
  // was not saved. The callback's message comes back without a prefix.
  auto refused = Update(path, [](Config& cfg) -> Status {
    cfg.APIKey = "changed";
    return fail("refused");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused");
  EXPECT_EQ(Load(path)->APIKey, "k");

  write("{");
  auto broken = Update(path, change("api-key", "x"));
  ASSERT_FALSE(broken);
  // The prefixes stack, that of Update in front of that of Load.
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("loading config: parsing config: "));
  EXPECT_EQ(read(), "{");

  // A link keeps its lock beside itself; a missing directory is created for the lock.
  fs::create_directories(dir + "/real");
  fs::create_symlink(dir + "/real/target.json", dir + "/l.json");
  // The target does not exist yet, so Update starts from an empty record and creates the file
  // through the link.
  ASSERT_TRUE(Update(dir + "/l.json", change("base-url", "https://x.test/")));
  EXPECT_TRUE(fs::exists(dir + "/l.json.lock"));
  EXPECT_FALSE(fs::exists(dir + "/real/target.json.lock"));
  EXPECT_EQ(Load(dir + "/real/target.json")->BaseURL, "https://x.test");
  ASSERT_TRUE(Update(dir + "/fresh/dir/c.json", change("api-key", "y")));
  // Created directories are open to the owner alone.
  EXPECT_EQ(fs::status(dir + "/fresh").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(Load(dir + "/fresh/dir/c.json")->APIKey, "y");
}

TEST_F(ConfigTest, Fields) {
  Config cfg;
  // All trailing slashes are removed, but only for base-url; the download directory below keeps
  // its own.
  ASSERT_TRUE(SetField(cfg, "base-url", "https://x.test///"));
  EXPECT_EQ(*GetField(cfg, "base-url"), "https://x.test");
  ASSERT_TRUE(SetField(cfg, "download-dir", "./out/"));
  EXPECT_EQ(cfg.DownloadDir, "./out/");
  // Field names are the dashed ones and match exactly, so both the file's spelling "api_key" and
  // "API-KEY" are refused.
  auto bad = GetField(cfg, "api_key");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown config key \"api_key\" (allowed: api-key, base-url, default-preset, "
            "download-dir)");
  EXPECT_FALSE(SetField(cfg, "API-KEY", "x"));
}

TEST_F(ConfigTest, Resolution) {
  // Dereferences the result unchecked, so it suits only calls that must find a key; the failing
  // call below uses FindKey directly.
  auto key = [&](std::string_view option, const Config& cfg) {
    return FindKey(option, cfg, path, nullptr, {})->key;
  };
  Config file;
  file.APIKey = "file-key";
  file.BaseURL = "https://file.test/";
  // The sources are added from weakest to strongest: the file, then the environment, then the
  // option, each expected to win over those before it.
  EXPECT_EQ(key("", file), "file-key");
  EXPECT_EQ(ResolveBaseURLFromConfig("", &file), "https://file.test");
  setenv("QUILLORA_API_KEY", "env-key", 1);
  setenv("QUILLORA_BASE_URL", "https://env.test//", 1);
  EXPECT_EQ(key("", file), "env-key");
  EXPECT_EQ(ResolveBaseURLFromConfig("", &file), "https://env.test");
  EXPECT_EQ(key("opt", file), "opt");
  EXPECT_EQ(ResolveBaseURLFromConfig("https://opt.test///", &file), "https://opt.test");
  // A variable set to an empty string counts as not set, so the file's key is used again.
  setenv("QUILLORA_API_KEY", "", 1);
  setenv("QUILLORA_BASE_URL", "", 1);
  EXPECT_EQ(key("", file), "file-key");
  auto none = FindKey("", Config{}, path, nullptr, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().message(),
      "no API key found. Set via --api-key, QUILLORA_API_KEY env var, or 'quillora auth set'");
  EXPECT_EQ(ResolveBaseURLFromConfig("", nullptr), DefaultBaseURL());
  EXPECT_EQ(ResolveBaseURLFromConfig("///", nullptr), "");  // non-empty before stripping
}

TEST(MaskKey, ShowsOnlyTheLastFour) {
  // Ten characters give six stars and the last four. A key of four characters or fewer shows
  // nothing and becomes four stars, which also hides that "abc" is shorter.
  EXPECT_EQ(MaskKey("abcdefghij"), "******ghij");
  EXPECT_EQ(MaskKey("abcde"), "*bcde");
  EXPECT_EQ(MaskKey("abcd"), "****");
  EXPECT_EQ(MaskKey("abc"), "****");
}

// Without a home there is no default file: readers are warned and see an empty record, and
// nothing in the working directory is taken for the configuration.
TEST(DefaultPath, NoFileWithoutAHome) {
  // Copies the value, since the pointer from getenv may not survive the changes below, and tells
  // an unset HOME from an empty one so that either can be restored.
  std::optional<std::string> saved;
  if (const char* h = std::getenv("HOME")) saved = h;
  // An unset and an empty HOME must behave alike, down to the warning text.
  for (bool unset : {true, false}) {
    if (unset)
      unsetenv("HOME");
    else
      setenv("HOME", "", 1);
    EXPECT_EQ(HomePath(), std::nullopt);
    std::ostringstream diag;
    EXPECT_EQ(DefaultPath(diag), "");
    EXPECT_EQ(diag.str(), "Warning: could not determine home directory: $HOME is not defined\n");
  }
  setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(HomePath(), "/home/ann/.quillora/config.json");
  if (saved)
    setenv("HOME", saved->c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
}  // namespace quillora::config
