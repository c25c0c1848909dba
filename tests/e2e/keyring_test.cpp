// The key in a real Secret Service: each case is a shell script run in a session bus of its own
// (dbus-run-session), with gnome-keyring unlocked where the case wants a working keyring. The
// keyring's file lives in the test's home, so it survives from one step to the next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/cli_runner.hpp"

namespace quillora::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct SessionResult {
  int code = -1;
  std::string out;  // standard output and error of the whole script
  double seconds = 0;
};

// Unlocks (or makes) the login keyring, then waits until the daemon holds its bus name: a call
// made before that would have the bus start a second daemon, which finds no unlocked keyring.
constexpr const char* kUnlock = R"SH(
printf pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
n=0
until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true; do
  n=$((n + 1)); [ $n -gt 100 ] && break; sleep 0.05
done
)SH";

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNDER_WINE("the Secret Service (the Windows build's Credential Manager has unit tests)");
    if (have("dbus-run-session") && have("gnome-keyring-daemon") && have("gdbus")) return;
    const char* why =
        "dbus-run-session, gnome-keyring-daemon and gdbus are needed (scripts/install-deps --test)";
    // CI installs them: there a missing one is a fault, not a reason to skip.
    if (std::getenv("CI") != nullptr) FAIL() << why;
    GTEST_SKIP() << why;
  }

  // Runs `script` (with $Q the program) under dbus-run-session; `busConfig`: a bus
  // configuration of the test's own instead of the session default.
  SessionResult session(const std::string& script, const std::string& busConfig = "") const {
    std::string file = box.root() + "/script.sh";
    // The script's own output only: a Secret Service that the bus starts writes on the bus's.
    box.writeFile(file, "exec >'" + box.root() + "/out' 2>&1 </dev/null\nQ='" + quilloraBinary() +
                            "'\n" + script);
    std::string command = "cd '" + box.work() + "' && env -i";
    for (auto& [k, v] : box.env) command += " '" + k + "=" + v + "'";
    command += " dbus-run-session";
    if (!busConfig.empty()) command += " --config-file='" + busConfig + "'";
    command += " -- sh '" + file + "' >/dev/null 2>&1";
    auto start = std::chrono::steady_clock::now();
    int status = std::system(command.c_str());
    SessionResult r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = box.readFile(box.root() + "/out");
    return r;
  }

  std::string config() const { return box.readFile(box.configPath()); }

  CliRunner box;
};

TEST_F(Keyring, StoredFoundMovedAndRemovedPerOrigin) {
  auto r = session(std::string(kUnlock) + R"SH(
export QUILLORA_BASE_URL=http://127.0.0.1:1
"$Q" auth set ring-key-0123 | cat
echo "-- file: $(cat "$HOME/.quillora/config.json")"
"$Q" auth status
"$Q" auth token
echo "-- another origin"
QUILLORA_BASE_URL=http://127.0.0.1:2 "$Q" auth token; echo "rc=$?"
"$Q" --profile other auth token; echo "rc=$?"
"$Q" auth migrate --to file
echo "-- file: $(cat "$HOME/.quillora/config.json")"
"$Q" auth show
"$Q" auth migrate --to keyring
echo "-- file: $(cat "$HOME/.quillora/config.json")"
"$Q" auth logout
"$Q" auth token; echo "rc=$?"
)SH");
  const std::string file = box.configPath();
  EXPECT_EQ(
      r.out,
      "API key stored in the keyring (Secret Service)\n"
      "API key saved. Warning: could not verify API key: GET http://127.0.0.1:1/api/"
      "user.json: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to "
      "server\n"
      "-- file: {}\n"
      "Profile:  default (default)\n"
      "File:     " +
          file +
          "\n"
          "Service:  http://127.0.0.1:1\n"
          "API key:  *********0123 from keyring (Secret Service)\n"
          "Keyring:  Secret Service\n"
          "ring-key-0123\n"
          "-- another origin\n"
          "Error: no API key found. Set via --api-key, QUILLORA_API_KEY env var, or 'quillora "
          "auth set'\nrc=1\n"
          "Error: unknown profile \"other\" (from --profile); known profiles: default\n"
          "Make it with: quillora auth set --profile other KEY\nrc=2\n"
          "API key moved from the keyring (Secret Service) to " +
          file +
          " (owner-only)\n"
          "-- file: {\n  \"api_key\": \"ring-key-0123\"\n}\n"
          "*********0123\nfrom file " +
          file +
          "\n"
          "API key moved from " +
          file +
          " to the keyring (Secret Service)\n"
          "-- file: {}\n"
          "API key removed.\n"
          "Error: no API key found. Set via --api-key, QUILLORA_API_KEY env var, or 'quillora "
          "auth set'\nrc=1\n");
}

TEST_F(Keyring, ProfilesKeepKeysApartAndInsecureStorageUsesTheFile) {
  auto r = session(std::string(kUnlock) + R"SH(
export QUILLORA_BASE_URL=http://127.0.0.1:1
"$Q" auth set live-key-0001 >/dev/null 2>&1
"$Q" auth set --profile sandbox --insecure-storage sand-key-0002 2>&1 | head -1
"$Q" --profile sandbox auth token
QUILLORA_PROFILE=sandbox "$Q" auth token
"$Q" auth token
"$Q" config profiles
)SH");
  const std::string sandbox = box.home() + "/.quillora/profiles/sandbox.json";
  EXPECT_EQ(r.out, "API key stored in " + sandbox +
                       " (owner-only)\n"
                       "sand-key-0002\nsand-key-0002\nlive-key-0001\n"
                       "* default  http://127.0.0.1:1  key: keyring (Secret Service)\n"
                       "  sandbox  http://127.0.0.1:1  key: file " +
                       sandbox +
                       "\n"
                       "Selected: default (default)\n");
  EXPECT_EQ(box.readFile(sandbox), "{\n  \"api_key\": \"sand-key-0002\"\n}\n");
}

// No bus, a bus whose Secret Service never answers, a locked keyring off a terminal: the file,
// the line that says so, and never more than the 3 s limit per command.
TEST_F(Keyring, WithoutAWorkingKeyringTheFileAndNoHang) {
  const std::string line =
      "no system keyring here; the key is stored in " + box.configPath() + " (owner-only)\n";
  auto noBus = session(R"SH(
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus
QUILLORA_BASE_URL=http://127.0.0.1:1 "$Q" auth set file-key-0001 2>&1 | head -1
"$Q" auth token
"$Q" auth status | tail -1
)SH");
  EXPECT_THAT(noBus.out, StartsWith(line + "file-key-0001\nKeyring:  Secret Service, not usable "
                                           "here ("));
  EXPECT_LT(noBus.seconds, 3);

  // The bus starts a Secret Service that never takes its name.
  std::string services = box.root() + "/services";
  box.writeFile(services + "/org.freedesktop.secrets.service",
                "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 60\n");
  std::string busConfig = box.root() + "/bus.conf";
  box.writeFile(busConfig,
                R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <servicedir>)" + services +
                    R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  auto silent = session(R"SH(
QUILLORA_BASE_URL=http://127.0.0.1:1 "$Q" auth set slow-key-0002 2>&1 | head -1
)SH",
                        busConfig);
  EXPECT_EQ(silent.out, line);
  EXPECT_GE(silent.seconds, 2.5);
  EXPECT_LT(silent.seconds, 6);
  EXPECT_EQ(config(), "{\n  \"api_key\": \"slow-key-0002\"\n}\n");

  std::filesystem::remove(box.configPath());
  auto locked = session(std::string(kUnlock) + R"SH(
export QUILLORA_BASE_URL=http://127.0.0.1:1
"$Q" auth set ring-key-0003 >/dev/null 2>&1
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
  --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" >/dev/null
"$Q" auth token; echo "rc=$?"
"$Q" auth set file-key-0004 2>&1 | head -1
"$Q" auth token
)SH");
  EXPECT_EQ(locked.out,
            "Error: no API key found. Set via --api-key, QUILLORA_API_KEY env var, or 'quillora "
            "auth set'\nrc=1\n" +
                line + "file-key-0004\n");
  EXPECT_LT(locked.seconds, 6);
}

// The keyring's library is opened by the commands that look for a key, and by no other.
TEST_F(Keyring, OnlyCommandsThatNeedTheKeyLoadIt) {
  if (!have("strace")) GTEST_SKIP() << "no strace";
  auto r = session(std::string(kUnlock) + R"SH(
export QUILLORA_BASE_URL=http://127.0.0.1:1 QUILLORA_API_KEY=
for words in "version" "config get base-url" "help auth" "--api-key k1234567 auth token" "auth token"; do
  strace -f -qq -e trace=openat -o trace.log "$Q" $words >/dev/null 2>&1
  if grep -q libsecret trace.log; then echo "$words: loads it"; else echo "$words: does not"; fi
done
)SH");
  EXPECT_EQ(r.out,
            "version: does not\nconfig get base-url: does not\nhelp auth: does not\n"
            "--api-key k1234567 auth token: does not\nauth token: loads it\n");
}

}  // namespace
}  // namespace quillora::test
