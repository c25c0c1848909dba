// Where the key is looked for and stored, over a keyring kept in memory.
#include "config/key_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "support/temp_dir.hpp"

namespace quillora::config {
namespace {

using ::testing::HasSubstr;

// A keyring in memory; `working` off plays a machine without one.
class FakeStore final : public KeyStore {
 public:
  // Tests switch this off halfway to lose the keyring. The entries stay in the map, but read,
  // write and erase fail before they reach it.
  bool working = true;
  // The key is the profile together with the origin, so one profile can hold a separate entry for
  // each origin. Tests also fill and inspect the map directly, without going through write.
  std::map<std::pair<std::string, std::string>, std::string> entries;

  std::string name() const override { return "Fake"; }
  Result<std::optional<std::string>> read(const KeyRef& ref) override {
    if (!working) return fail("no keyring");
    auto it = entries.find({ref.profile, ref.origin});
    // An entry that is not there is a success holding an empty optional. Only a keyring that does
    // not work is a failure, so a caller can tell the two apart.
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  Status write(const KeyRef& ref, const std::string& key) override {
    if (!working) return fail("no keyring");
    entries[{ref.profile, ref.origin}] = key;
    return {};
  }
  Result<bool> erase(const KeyRef& ref) override {
    if (!working) return fail("no keyring");
    // The map returns how many entries it removed, 0 or 1. False therefore means there was nothing
    // to erase, which is not an error.
    return entries.erase({ref.profile, ref.origin}) > 0;
  }
};

class KeyStoreTest : public ::testing::Test {
 protected:
  // FindKey prefers this variable to the keyring and the file, so a value left in the developer's
  // shell would change the results. Clearing it again in TearDown keeps a value set by one test
  // out of the next, even when an assertion ends the test early.
  void SetUp() override { unsetenv("QUILLORA_API_KEY"); }
  void TearDown() override { unsetenv("QUILLORA_API_KEY"); }
  // Reads the file from disk on every call, so an expectation sees what StoreKey or EraseKey has
  // just written. The result is dereferenced unchecked, so the file must be loadable at that
  // point.
  Config file() { return *Load(path); }

  test::TempDir tmp;
  // Must stay below tmp: members are initialized in the order they are declared, and this one uses
  // tmp.path().
  std::string path = tmp.path() + "/config.json";
  FakeStore store;
  KeyRef live{"default", "https://quillora.com"};
  std::ostringstream diag;
};

TEST_F(KeyStoreTest, ResolutionOrder) {
  ASSERT_TRUE(Save(path, Config{.APIKey = "file-key"}));
  store.entries[{"default", "https://quillora.com"}] = "ring-key";
  // Joins the key and the place it came from, so one comparison checks both. When no key is found
  // it gives the error message instead. The file is loaded anew on each call, which lets the later
  // Save calls take effect.
  auto where = [&](std::string_view option) {
    auto k = FindKey(option, file(), path, &store, live);
    return k ? k->key + " " + k->where : k.error().message();
  };
  setenv("QUILLORA_API_KEY", "env-key", 1);
  EXPECT_EQ(where("opt-key"), "opt-key --api-key");
  // An empty option counts as not given, so the search moves on to the environment.
  EXPECT_EQ(where(""), "env-key environment QUILLORA_API_KEY");
  unsetenv("QUILLORA_API_KEY");
  EXPECT_EQ(where(""), "ring-key keyring (Fake)");
  // Another origin, another profile, or no keyring: the file.
  EXPECT_EQ(FindKey("", file(), path, &store, {"default", "http://127.0.0.1:8080"})->key,
            "file-key");
  EXPECT_EQ(FindKey("", file(), path, &store, {"sandbox", "https://quillora.com"})->key,
            "file-key");
  // The entry is still in the map, but reading it now fails. The search goes on to the file
  // instead of stopping at that failure.
  store.working = false;
  EXPECT_EQ(where(""), "file-key file " + path);
  // With the option empty, the variable unset, the keyring off and no key in the file, every place
  // has been tried.
  ASSERT_TRUE(Save(path, Config{}));
  EXPECT_THAT(where(""), HasSubstr("no API key found"));
}

TEST_F(KeyStoreTest, StoringPrefersTheKeyringAndSaysWhenItCannot) {
  ASSERT_TRUE(Save(path, Config{.APIKey = "old", .DefaultPreset = "P"}));
  EXPECT_EQ(*StoreKey(path, &store, live, "new-key", Storage::Keyring, diag), KeySource::Keyring);
  EXPECT_EQ(store.entries.at({"default", "https://quillora.com"}), "new-key");
  // The old copy leaves the file; the rest of it stays.
  EXPECT_EQ(file().APIKey, "");
  EXPECT_EQ(file().DefaultPreset, "P");
  EXPECT_EQ(diag.str(), "");

  // Asked for the file: the keyring entry goes, or it would still be found first.
  EXPECT_EQ(*StoreKey(path, &store, live, "file-key", Storage::File, diag), KeySource::File);
  EXPECT_TRUE(store.entries.empty());
  EXPECT_EQ(file().APIKey, "file-key");
  EXPECT_EQ(diag.str(), "");

  store.working = false;
  // The keyring was asked for but cannot be written, so the returned source is File, not the
  // storage requested. All three calls share diag, and it was empty until here, so the exact
  // comparison below sees this one message alone.
  EXPECT_EQ(*StoreKey(path, &store, live, "fallback", Storage::Keyring, diag), KeySource::File);
  EXPECT_EQ(file().APIKey, "fallback");
  EXPECT_EQ(diag.str(), "no system keyring here; the key is stored in " + path + " (owner-only)\n");
}

TEST_F(KeyStoreTest, EraseRemovesFromEveryPlace) {
  store.entries[{"default", "https://quillora.com"}] = "ring";
  store.entries[{"default", "http://other"}] = "kept";
  // The key now lies in the keyring and in the file, so a single EraseKey has to clear both.
  // BaseURL is there to show that the rest of the file survives.
  ASSERT_TRUE(Save(path, Config{.APIKey = "file", .BaseURL = "https://quillora.com"}));
  EXPECT_TRUE(*EraseKey(path, &store, live));
  EXPECT_EQ(file().APIKey, "");
  EXPECT_EQ(file().BaseURL, "https://quillora.com");
  EXPECT_EQ(store.entries.size(), 1u);  // another origin's entry is not this one
  // Nothing is left for this profile and origin. The call still succeeds, and its value false says
  // that no key was removed.
  EXPECT_FALSE(*EraseKey(path, &store, live));
  // A keyring that fails must not keep the key in the file from being erased.
  store.working = false;
  ASSERT_TRUE(Save(path, Config{.APIKey = "file"}));
  EXPECT_TRUE(*EraseKey(path, &store, live));
}

TEST(OriginOf, Forms) {
  // Scheme and host become lower case; user info, path, query and fragment go. A port is dropped
  // only when it is the default of its scheme, 443 for https and 80 for http, so 8080 stays. An
  // IPv6 host keeps its brackets, which separate its colons from the port.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://quillora.com", "https://quillora.com"},
      {"HTTPS://Quillora.COM/api/", "https://quillora.com"},
      {"https://quillora.com:443/x", "https://quillora.com"},
      {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"http://127.0.0.1:8080/a?b#c", "http://127.0.0.1:8080"},
      {"https://user:pw@host:8443", "https://host:8443"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"http://[::1]", "http://[::1]"},
  };
  for (auto& [url, origin] : cases) EXPECT_EQ(OriginOf(url), origin) << url;
}

#ifdef _WIN32
// The Credential Manager: one generic credential per profile and origin.
TEST(SystemKeyStore, CredentialManagerRoundTrip) {
  auto store = SystemKeyStore(false);
  EXPECT_EQ(store->name(), "Credential Manager");
  // These entries go into the real credential store of the machine, under a profile name of their
  // own. Both are erased first, since an interrupted run may have left them behind.
  const KeyRef live{"unit-test", "https://quillora.com"}, other{"unit-test", "http://127.0.0.1:9"};
  (void)store->erase(live);
  (void)store->erase(other);
  // The bytes c3 a9 are one non-ASCII character in UTF-8; the key has to come back byte for byte.
  ASSERT_TRUE(store->write(live, "cred-key-\xc3\xa9-0001"));
  EXPECT_EQ(store->read(live)->value_or("none"), "cred-key-\xc3\xa9-0001");
  EXPECT_EQ(store->read(other)->value_or("none"), "none");
  ASSERT_TRUE(store->write(live, "cred-key-0002"));  // replaced, not added
  EXPECT_EQ(store->read(live)->value_or("none"), "cred-key-0002");
  EXPECT_TRUE(*store->erase(live));
  EXPECT_FALSE(*store->erase(live));
  EXPECT_EQ(store->read(live)->value_or("none"), "none");
}
#else
// Without a session bus the keyring says so at once, without loading anything or waiting.
TEST(SystemKeyStore, NoSessionBusIsNoKeyring) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied at once, because changing the environment may invalidate the pointer getenv returned.
  // The pointer is used later only to tell an unset variable from an empty one.
  std::string keep = saved != nullptr ? saved : "";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string keepRuntime = runtime != nullptr ? runtime : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The session bus socket is commonly found in this folder when no address is set, so clearing
  // the address alone could still lead to a running bus.
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  auto store = SystemKeyStore(false);
  auto read = store->read({"default", "https://quillora.com"});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "no D-Bus session bus");
  EXPECT_FALSE(store->write({"default", "https://quillora.com"}, "k"));
  if (saved != nullptr) setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  if (runtime != nullptr)
    setenv("XDG_RUNTIME_DIR", keepRuntime.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}
#endif

}  // namespace
}  // namespace quillora::config
