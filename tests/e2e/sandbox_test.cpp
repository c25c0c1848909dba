// Contract tests of quillora-sandbox: the built binary driven over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio/meter.hpp"
#include "support/audio_files.hpp"
#include "support/sandbox_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillora::test::SandboxOptions;
using quillora::test::SandboxProcess;
using ::testing::HasSubstr;

// The integrated loudness of downloaded bytes, through a file.
double loudnessOf(const std::string& bytes, const std::string& name) {
  // The process id keeps test processes that share the temporary directory from overwriting each
  // other's files, and the name keeps files of one process apart.
  const fs::path path = fs::path(::testing::TempDir()) / (std::to_string(getpid()) + "-" + name);
  // The stream is a temporary, so it is flushed and closed at the end of this statement. With a
  // named stream still open here, the measurement below could read a file whose last bytes are
  // still in the buffer.
  std::ofstream(path, std::ios::binary) << bytes;
  auto m = quillora::audio::MeasureFile(path.string());
  fs::remove(path);
  // An unmeasurable file is a non-fatal failure, because a function that returns a value cannot
  // use ASSERT. The 0 returned then is far from the negative targets the callers compare with, so
  // their own check fails too.
  EXPECT_TRUE(m.has_value()) << name << ": " << (m ? "" : m.error().message());
  return m ? m->integrated : 0;
}
using ::testing::StartsWith;

// Two seconds of a 16-bit mono tone at 8 kHz.
std::string wavBytes() {
  // 16000 samples at 8000 per second give the length of 2.0 that the upload test expects. At two
  // bytes a sample the data is 32000 bytes and the file 32044.
  constexpr std::uint32_t kRate = 8000, kSamples = 16000;
  std::string wav;
  // Writes the lowest bytes of v first, since WAV numbers are little-endian: put(8000, 4), which
  // is 0x1F40, appends 40 1F 00 00. A width of 2 drops the upper half of v.
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  wav += "RIFF";
  // The RIFF size leaves out the eight bytes of the tag and of the size itself: 36 remaining
  // header bytes plus 32000 of data give 32036.
  put(36 + kSamples * 2, 4);
  wav += "WAVEfmt ";
  // The format chunk is 16 bytes long: PCM, one channel, the sample rate, the byte rate (8000 * 2
  // = 16000), two bytes per frame and 16 bits per sample. These have to agree with kRate and the
  // two-byte samples written below, or a reader derives another length.
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(kRate, 4);
  put(kRate * 2, 4);
  put(2, 2);
  put(16, 2);
  wav += "data";
  put(kSamples * 2, 4);
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    // The sample becomes a signed 16-bit value first and an unsigned one after, which keeps the
    // two's complement bits of negative samples; converting a negative double straight to unsigned
    // is undefined. A step of 0.3454 radians at 8000 samples a second is a tone of about 440 Hz.
    put(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(i * 0.3454))), 2);
  }
  return wav;
}

// A client for one sandbox that speaks envelopes.
class Api {
 public:
  // An empty key stands for the one the sandbox accepts, so a test names a key only to use a
  // different one.
  explicit Api(const SandboxProcess& sandbox, std::string key = "")
      : base_(sandbox.baseUrl()), cli_(sandbox.baseUrl()) {
    // Default headers go out with each request of this client, those made through raw() included.
    // A test that wants to send no key, or a wrong one, therefore builds its own httplib::Client.
    cli_.set_default_headers(
        {{"Authorization", "Bearer " + (key.empty() ? sandbox.apiKey() : key)}});
    cli_.set_read_timeout(10);
  }

  json get(const std::string& path) { return decode(cli_.Get(path)); }
  // Without a body this still sends "{}" as JSON, so calls such as start and stop carry an empty
  // object rather than nothing.
  json post(const std::string& path, const json& body = json::object()) {
    return decode(cli_.Post(path, body.dump(), "application/json"));
  }
  json del(const std::string& path) { return decode(cli_.Delete(path)); }
  // A delete with a body names what to remove: the webhook test uses it to take one address off a
  // list, where the form without a body clears the list.
  json del(const std::string& path, const json& body) {
    return decode(cli_.Delete(path, body.dump(), "application/json"));
  }
  json upload(const std::string& path, const httplib::MultipartFormDataItems& items) {
    return decode(cli_.Post(path, items));
  }
  // The data of a successful envelope; fails the test otherwise.
  json ok(const json& env) {
    // Missing members count as 0 and null, so the empty object that decode() returns after a lost
    // connection is reported here as a failure instead of throwing. The check is not fatal: the
    // caller goes on with what it got, and turning a null into a std::string then throws.
    EXPECT_EQ(env.value("status_code", 0), 200) << env.dump();
    return env.value("data", json());
  }
  // Polls the status until it stops changing or `wanted` shows up; returns the codes seen.
  std::vector<int> pollUntil(const std::string& uuid, int wanted, int max_polls = 20) {
    // With tick_ms 0 the status read itself moves the production one step, so the loop needs no
    // sleep, and max_polls bounds a production that hangs. The final status is part of the result:
    // a plain run read after its start returns {4, 5, 3}.
    std::vector<int> seen;
    for (int i = 0; i < max_polls; ++i) {
      seen.push_back(ok(get("/api/production/" + uuid + "/status.json"))["status"]);
      // Status 2 is Error and ends the loop whatever was wanted. A run that fails while the caller
      // waits for 3 thus returns at once with 2 at the back, which is why callers can compare
      // back() for either outcome.
      if (seen.back() == wanted || seen.back() == 2) break;
    }
    return seen;
  }
  // For answers that decode() would reject: downloads, scripted HTTP errors, cut connections and
  // request bodies that are not valid JSON. The key is still sent.
  httplib::Client& raw() { return cli_; }
  const std::string& base() const { return base_; }

 private:
  // The API reports its errors inside the envelope, so the HTTP status has to be 200 even when
  // status_code is 404 or 400. A lost connection becomes an empty object, while a body that is not
  // JSON makes the parse throw. Requests that are meant to hit a scripted fault go through raw()
  // instead.
  json decode(const httplib::Result& res) {
    if (!res) {
      ADD_FAILURE() << "no response: " << httplib::to_string(res.error());
      return json::object();
    }
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }

  std::string base_;
  httplib::Client cli_;
};

// The data directory the sandbox announced on standard error.
fs::path announcedDataDir(const SandboxProcess& sandbox) {
  std::smatch m;
  std::string err = sandbox.stderrText();
  // The group is lazy so that the optional suffix stays out of it: "data in /tmp/x, faults on)"
  // gives "/tmp/x", where a greedy group would take ", faults on" along. The match points into
  // err, which therefore has to stay alive until the text is copied out. No match gives an empty
  // path, which the caller asserts against.
  if (!std::regex_search(err, m, std::regex("data in (.*?)(, faults on)?\\)"))) return {};
  return m[1].str();
}

// Clears what an earlier run with the same process id may have left and returns the path without
// creating it, so the sandbox is what creates the directory.
fs::path freshDir(const std::string& name) {
  fs::path dir = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  return dir;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

TEST(SandboxProcessTest, PrintsItsLoopbackUrlAndStopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SandboxProcess sandbox;
    EXPECT_TRUE(std::regex_match(sandbox.baseUrl(), std::regex(R"(http://127\.0\.0\.1:[0-9]+)")))
        << sandbox.baseUrl();
    // The path is read while the process runs, so that the directory can be seen to exist now and
    // to be gone after the stop.
    fs::path data = announcedDataDir(sandbox);
    ASSERT_FALSE(data.empty()) << sandbox.stderrText();
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_EQ(Api(sandbox).ok(Api(sandbox).get("/api/user.json"))["username"], "sandbox");

    auto started = std::chrono::steady_clock::now();
    int status = sandbox.stop(sig);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // The exit code has a meaning only when the process ended by itself. Death by the signal, or
    // by a SIGKILL that ended a long wait, fails here first.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(data)) << "the temporary data directory is removed at exit";
  }
}

TEST(SandboxProcessTest, KeepsAGivenDataDirectoryWithItsFiles) {
  fs::path dir = freshDir("sandbox-data");
  {
    // The inner block ends the sandbox before the directory is looked at, so the checks below see
    // what remains after its exit and not files of a running process.
    SandboxOptions options;
    options.data_dir = dir.string();
    SandboxProcess sandbox(options);
    Api api(sandbox);
    std::string uuid = api.ok(api.post("/api/productions.json"))["uuid"];
    api.ok(api.upload("/api/production/" + uuid + "/upload.json",
                      {{"input_file", wavBytes(), "ep.wav", "audio/wav"}}));
  }
  ASSERT_TRUE(fs::is_directory(dir / "productions"));
  std::uintmax_t bytes = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  // The sum has to match the upload exactly, 32044 bytes. The production was not started, so there
  // are no outputs to add, and any other file with content in the directory would break the
  // equality.
  EXPECT_EQ(bytes, wavBytes().size());
  fs::remove_all(dir);
}

TEST(SandboxProcessTest, RefusesBadOptionsWithUsage) {
  // In turn: a port that is not a number, an option without its value, an unknown option, and a
  // port above the highest possible 65535.
  for (const char* args : {"--port abc", "--tick-ms", "--frobnicate", "--port 70000"}) {
    std::string cmd = std::string(QUILLORA_SANDBOX_BIN) + " " + args + " >/dev/null 2>&1";
    // std::system returns a wait status, not the exit code, hence the two macros. The code
    // expected is 2 in each case.
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << args;
    EXPECT_EQ(WEXITSTATUS(status), 2) << args;
  }
}

// ---------------------------------------------------------------------------------------------
// Authentication, envelopes and errors

class SandboxApiTest : public ::testing::Test {
 protected:
  // Declared before api_ because members are built in this order: the process must be up and its
  // address known when the client is made. Each test gets its own fixture and so its own sandbox,
  // which is why tests can count productions, presets and recorded requests from zero.
  SandboxProcess sandbox_;
  Api api_{sandbox_};

  // Leaves the production uploaded but not started, so the caller decides when the statuses begin
  // to move.
  std::string createWithWav(const json& body) {
    std::string uuid = api_.ok(api_.post("/api/productions.json", body))["uuid"];
    api_.ok(api_.upload("/api/production/" + uuid + "/upload.json",
                        {{"input_file", wavBytes(), "ep.wav", "audio/wav"}}));
    return uuid;
  }
};

TEST_F(SandboxApiTest, AnswersAWrongOrMissingKeyWith401Envelope) {
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status_code;
  };
  // The "not bearer" case sends the right key under another scheme, so it shows that the scheme is
  // checked as well as the key.
  const Case cases[] = {
      {"no header", {}, 401},
      {"wrong key", {{"Authorization", "Bearer nope"}}, 401},
      {"not bearer", {{"Authorization", "Basic sandbox-key"}}, 401},
      {"right key", {{"Authorization", "Bearer sandbox-key"}}, 200},
  };
  // A client of its own, because the one in api_ would add the valid key to each request. The HTTP
  // status is 200 for refused calls too; only the envelope tells them apart.
  httplib::Client cli(sandbox_.baseUrl());
  for (const auto& c : cases) {
    auto res = cli.Get("/api/user.json", c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    json env = json::parse(res->body);
    EXPECT_EQ(env["status_code"], c.status_code) << c.name;
    if (c.status_code == 401) {
      EXPECT_EQ(env["error_type"], "unauthorized") << c.name;
    }
  }
  auto control = cli.Get("/_sandbox/requests");
  ASSERT_TRUE(control);
  EXPECT_EQ(json::parse(control->body)["status_code"], 401) << "control calls need the key too";
}

TEST_F(SandboxApiTest, AnswersUnknownIdentifiersWithNotFound) {
  std::string wav = wavBytes();
  // The calls are stored as lambdas and run in the loop below, so that one pair of checks covers
  // them and the name says which one failed. They capture by reference, so wav has to outlive the
  // loop.
  const std::vector<std::pair<std::string, std::function<json()>>> calls = {
      {"get production", [&] { return api_.get("/api/production/nope.json"); }},
      {"status", [&] { return api_.get("/api/production/nope/status.json"); }},
      {"update",
       [&] {
         return api_.post("/api/production/nope.json", {{"metadata", {}}});
       }},
      {"start", [&] { return api_.post("/api/production/nope/start.json"); }},
      {"stop", [&] { return api_.post("/api/production/nope/stop.json"); }},
      {"publish", [&] { return api_.post("/api/production/nope/publish.json"); }},
      {"delete", [&] { return api_.del("/api/production/nope.json"); }},
      {"upload",
       [&] {
         return api_.upload("/api/production/nope/upload.json", {{"input_file", wav, "a.wav", ""}});
       }},
      {"tracks", [&] { return api_.del("/api/production/nope/multi_input_files.json"); }},
      {"webhook", [&] { return api_.get("/api/production/nope/webhook.json"); }},
      {"preset", [&] { return api_.get("/api/preset/nope.json"); }},
      {"delete preset", [&] { return api_.del("/api/preset/nope.json"); }},
      {"service ls", [&] { return api_.get("/api/service/nope/ls.json"); }},
      {"unknown endpoint", [&] { return api_.get("/api/nothing/here.json"); }},
  };
  for (const auto& [name, call] : calls) {
    // Each call goes through decode(), which already checks that the HTTP status is 200; the 404
    // is expected in the envelope alone.
    json env = call();
    EXPECT_EQ(env["status_code"], 404) << name;
    EXPECT_EQ(env["error_type"], "not_found") << name;
  }
}

TEST_F(SandboxApiTest, RejectsInvalidBodiesWithFormErrors) {
  struct Case {
    const char* body;
    const char* field;
  };
  // The second column is the member the error must be filed under. A body that does not parse, or
  // is no object, belongs to no member and goes under non_field_errors. An algorithm is named by
  // itself, so -17 is reported as loudnesstarget and not as algorithms. The cut [5, 1] is refused
  // because it ends before it starts.
  const Case cases[] = {
      {"{", "non_field_errors"},
      {R"([1, 2])", "non_field_errors"},
      {R"({"output_files": [{"format": "mp4a"}]})", "output_files"},
      {R"({"output_files": {"format": "mp3"}})", "output_files"},
      {R"({"algorithms": {"loudnesstarget": -17}})", "loudnesstarget"},
      {R"({"metadata": "title"})", "metadata"},
      {R"({"preset": "No Such Preset"})", "preset"},
      {R"({"cuts": [[5, 1]]})", "cuts"},
      {R"({"action": "go"})", "action"},
      {R"({"webhook": "ftp://example.com/x"})", "webhook"},
      {R"({"service": "nope", "input_file": "/a.wav"})", "service"},
  };
  for (const auto& c : cases) {
    // The bodies are sent as raw text, because "{" could not be built as a json value for
    // Api::post.
    auto res = api_.raw().Post("/api/productions.json", c.body, "application/json");
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 200) << c.body;
    json env = json::parse(res->body);
    EXPECT_EQ(env["status_code"], 400) << c.body;
    EXPECT_FALSE(env.value("error_type", "").empty()) << c.body;
    EXPECT_TRUE(env["form_errors"].contains(c.field)) << c.body << " -> " << env.dump();
  }
  // One look after the loop covers all the cases: a refused body that had still created a
  // production would show up in this list.
  EXPECT_TRUE(api_.ok(api_.get("/api/productions.json?limit=10&offset=0")).empty())
      << "nothing was created";
}

// ---------------------------------------------------------------------------------------------
// Productions

TEST_F(SandboxApiTest, RunsAProductionFromUploadToDownloadableOutputs) {
  // The action "save" stores the production without starting it, so the upload can follow. The two
  // outputs differ in format, and the second has a suffix to show how file names are put together.
  std::string uuid = api_.ok(api_.post(
      "/api/productions.json",
      {{"metadata", {{"title", "Ep 1"}}},
       {"output_files", {{{"format", "mp3"}}, {{"format", "wav"}, {"suffix", "-master"}}}},
       {"action", "save"}}))["uuid"];
  // The client sends a name with a directory in it, and the answer must hold only its last part.
  // The length comes from the audio itself: 16000 samples at 8 kHz are 2 seconds.
  json uploaded = api_.ok(api_.upload("/api/production/" + uuid + "/upload.json",
                                      {{"input_file", wavBytes(), "dir/ep.wav", "audio/wav"}}));
  EXPECT_EQ(uploaded["input_file"], "ep.wav");
  EXPECT_EQ(uploaded["format"], "wav");
  EXPECT_EQ(uploaded["length"], 2.0);
  EXPECT_EQ(uploaded["length_timestring"], "00:00:02");
  EXPECT_EQ(uploaded["status"], 10);
  // At tick_ms 0 a status read is what moves a running production, so this makes sure that reading
  // alone does not set off one that was only saved.
  EXPECT_EQ(api_.ok(api_.get("/api/production/" + uuid + "/status.json"))["status"], 10)
      << "nothing moves before the start";

  EXPECT_EQ(api_.ok(api_.post("/api/production/" + uuid + "/start.json"))["status"], 12);
  // The whole sequence is compared, so a skipped or an extra step fails as well. The 12 of the
  // start answer is not in it, because the first read already moves on to 4.
  EXPECT_EQ(api_.pollUntil(uuid, 3), (std::vector<int>{4, 5, 3}));

  json p = api_.ok(api_.get("/api/production/" + uuid + ".json"));
  EXPECT_EQ(p["status_string"], "Done");
  EXPECT_EQ(p["metadata"]["title"], "Ep 1");
  EXPECT_THAT(p["status_page"].get<std::string>(), StartsWith(sandbox_.baseUrl()));
  // The output is real audio at the target: what the statistics report is what was measured.
  EXPECT_NEAR(p["statistics"]["output"]["loudness"].get<double>(), -16, 0.1);
  EXPECT_TRUE(p["statistics"]["output"]["maxpeak"].is_number());
  EXPECT_GT(p["used_credits"]["combined"].get<double>(), 0);
  ASSERT_EQ(p["output_files"].size(), 2u);
  // A name is the stem of the upload, then the suffix, then the format: "ep" + "-master" + ".wav"
  // for the second output.
  EXPECT_EQ(p["output_files"][0]["filename"], "ep.mp3");
  EXPECT_EQ(p["output_files"][1]["filename"], "ep-master.wav");

  httplib::Client plain(sandbox_.baseUrl());  // download links need no key
  for (const auto& out : p["output_files"]) {
    std::string url = out["download_url"];
    EXPECT_THAT(url, StartsWith(sandbox_.baseUrl() + "/download/"));
    EXPECT_FALSE(out["size_string"].get<std::string>().empty());
    // The client was given the base address and wants only a path, so the base is cut off the
    // front of the link and "/download/..." remains.
    auto res = plain.Get(url.substr(sandbox_.baseUrl().size()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
    // Together with the line above, three sizes have to agree: the Content-Length header, the
    // bytes that arrived and the size listed in the production.
    EXPECT_EQ(res->body.size(), out["size"].get<std::size_t>());
    EXPECT_NEAR(loudnessOf(res->body, out["filename"]), -16, 0.2) << out["format"];
    // The first bytes show that the content has the format it claims: a WAV file begins with RIFF,
    // and an MP3 frame with the sync byte 0xFF. An MP3 that opened with an ID3 tag would fail
    // here.
    EXPECT_THAT(res->body, StartsWith(out["format"] == "wav" ? "RIFF" : "\xff"));
  }

  // After the delete the status call still answers, with 99, while the production and its files
  // are gone. The link is therefore taken from p, which was read before.
  api_.ok(api_.del("/api/production/" + uuid + ".json"));
  EXPECT_EQ(api_.ok(api_.get("/api/production/" + uuid + "/status.json"))["status"], 99);
  EXPECT_EQ(api_.get("/api/production/" + uuid + ".json")["status_code"], 404);
  std::string url = p["output_files"][0]["download_url"];
  EXPECT_EQ(plain.Get(url.substr(sandbox_.baseUrl().size()))->status, 404);
}

TEST_F(SandboxApiTest, MovesThroughTheStatusesOfEachRoad) {
  // Created with "start" and an address as input: starts at once, default mp3 output.
  json started = api_.ok(
      api_.post("/api/productions.json",
                {{"input_file", "https://example.com/media/show.mp3?x=1"}, {"action", "start"}}));
  // With an input present, "start" takes effect within the create call, so its answer already
  // shows 12.
  EXPECT_EQ(started["status"], 12);
  // Format and file name come from the path of the address alone; the "?x=1" behind it must not
  // end up in either.
  EXPECT_EQ(started["format"], "mp3");
  EXPECT_EQ(api_.pollUntil(started["uuid"], 3).back(), 3);
  json done = api_.ok(api_.get("/api/production/" + started["uuid"].get<std::string>() + ".json"));
  ASSERT_EQ(done["output_files"].size(), 1u);
  EXPECT_EQ(done["output_files"][0]["format"], "mp3");
  EXPECT_EQ(done["output_files"][0]["filename"], "show.mp3");
  std::string stand_in = done["output_files"][0]["download_url"];
  EXPECT_THAT(api_.raw().Get(stand_in.substr(sandbox_.baseUrl().size()))->body,
              StartsWith("QUILLORA-SANDBOX mp3 rendition of show.mp3\nRIFF"))
      << "an address is not fetched: silence stands in";

  // "start" without any input does not start.
  json idle = api_.ok(api_.post("/api/productions.json", {{"action", "start"}}));
  EXPECT_EQ(idle["status"], 10);

  // An explicit start without input ends in Error with a readable reason.
  std::string idle_uuid = idle["uuid"];
  api_.ok(api_.post("/api/production/" + idle_uuid + "/start.json"));
  // The start call itself succeeds; the missing input shows at the first status read, so the
  // sequence is a single 2.
  EXPECT_EQ(api_.pollUntil(idle_uuid, 2), std::vector<int>{2});
  EXPECT_THAT(api_.ok(api_.get("/api/production/" + idle_uuid + "/status.json"))["status_string"]
                  .get<std::string>(),
              HasSubstr("no input file"));

  // Speech recognition adds its step; publish runs the outgoing transfer.
  std::string speech = createWithWav({{"speech_recognition", {{"language", "auto"}}}});
  api_.ok(api_.post("/api/production/" + speech + "/start.json"));
  // Compared with a plain run, 14 is added between 4 and 5.
  EXPECT_EQ(api_.pollUntil(speech, 3), (std::vector<int>{4, 14, 5, 3}));
  // The publish answer shows 6, and one status read later the production is back at 3, so the
  // sequence that follows has one entry.
  EXPECT_EQ(api_.ok(api_.post("/api/production/" + speech + "/publish.json"))["status"], 6);
  EXPECT_EQ(api_.pollUntil(speech, 3), std::vector<int>{3});

  // Stop while processing; publish refuses what is not done.
  std::string stopped = createWithWav({});
  api_.ok(api_.post("/api/production/" + stopped + "/start.json"));
  // At tick_ms 0 nothing moves between these two calls, because no status is read. The stop
  // therefore meets a production that is still under way; a tick driven by the clock would turn
  // this into a race.
  EXPECT_EQ(api_.ok(api_.post("/api/production/" + stopped + "/stop.json"))["status"], 9);
  EXPECT_EQ(api_.post("/api/production/" + stopped + "/publish.json")["status_code"], 400);
}

// An input has to be uploaded, an address (never fetched) or a path on a known service; a name
// that is none of these fails when the production starts, saying which one.
TEST_F(SandboxApiTest, StartingWithAnInputItCannotFindEndsInError) {
  const std::string ftp = "SvcFtpQp2LmN9vR4tW8yZ3b", sftp = "SvcSftpK3xB8nM5cV1zQ6wJ";
  // The service is left out when it is empty, so a track without one is sent with no such member
  // rather than with an empty name.
  auto track = [](const std::string& id, const std::string& file, const std::string& service) {
    json t = {{"id", id}, {"type", "multitrack"}, {"input_file", file}};
    if (!service.empty()) t["service"] = service;
    return t;
  };
  struct Case {
    json body;
    int status;
    std::string reason;  // the status_string of an Error
  };
  // Neighbouring cases differ in one point. "/g.wav" is accepted on a known service and refused on
  // "SvcUnknown", and "g.wav" without a service is refused. One file that cannot be found is
  // enough for an Error, even when the main input or another track is fine, and the reason names
  // that file.
  const std::vector<Case> cases = {
      {{{"input_file", "missing.wav"}}, 2, "Input file not found: missing.wav"},
      {{{"input_file", "/episodes/episode-01.wav"}, {"service", ftp}}, 3, ""},
      {{{"input_file", "https://example.com/a.wav"},
        {"multi_input_files", {{{"type", "intro"}, {"input_file", "intro.wav"}}}}},
       2,
       "Input file not found: intro.wav"},
      {{{"multi_input_files",
         {track("host", "https://example.com/h.wav", ""), track("guest", "/g.wav", sftp)}}},
       3,
       ""},
      {{{"multi_input_files",
         {track("host", "https://example.com/h.wav", ""), track("guest", "g.wav", "")}}},
       2,
       "Input file not found: g.wav"},
      {{{"multi_input_files", {track("guest", "/g.wav", "SvcUnknown")}}},
       2,
       "Input file not found: /g.wav"},
  };
  for (const auto& c : cases) {
    json body = c.body;
    body["action"] = "start";
    std::string uuid = api_.ok(api_.post("/api/productions.json", body))["uuid"];
    // pollUntil also ends on 2, so its last entry is the final status for the cases that finish
    // and for those that fail.
    EXPECT_EQ(api_.pollUntil(uuid, 3).back(), c.status) << body.dump();
    json status = api_.ok(api_.get("/api/production/" + uuid + "/status.json"));
    if (c.status == 2) {
      EXPECT_EQ(status["status_string"], c.reason) << body.dump();
    }
  }

  // A track's uploaded file is found under the name the upload gave it.
  std::string uuid = api_.ok(
      api_.post("/api/productions.json", {{"multi_input_files", {track("host", "", "")}}}))["uuid"];
  // The name of the form part selects the target: "host" is the id of the track, where
  // "input_file" would set the input of the production itself.
  api_.ok(api_.upload("/api/production/" + uuid + "/upload.json",
                      {{"host", wavBytes(), "host.wav", "audio/wav"}}));
  api_.ok(api_.post("/api/production/" + uuid + "/start.json"));
  EXPECT_EQ(api_.pollUntil(uuid, 3).back(), 3);
}

TEST(SandboxTicksTest, AdvancesOnItsOwnWithAPositiveTick) {
  SandboxOptions options;
  options.tick_ms = 20;
  SandboxProcess sandbox(options);
  Api api(sandbox);
  json p = api.ok(api.post("/api/productions.json",
                           {{"input_file", "https://example.com/a.wav"}, {"action", "start"}}));
  // No status is read during the wait, so the progress can only come from the clock. 400 ms hold
  // about twenty ticks of 20 ms, well above the three moves 12 to 4 to 5 to 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(
      api.ok(api.get("/api/production/" + p["uuid"].get<std::string>() + "/status.json"))["status"],
      3);
}

TEST_F(SandboxApiTest, UpdatesMergeAndListsPage) {
  std::string uuid = api_.ok(
      api_.post("/api/productions.json", {{"metadata", {{"title", "A"}, {"artist", "B"}}},
                                          {"output_files", {{{"format", "mp3"}}}}}))["uuid"];
  // An update treats its members differently. Metadata is merged key by key, so the title becomes
  // C and the artist B stays; the list of output files is replaced as a whole, so mp3 is gone. An
  // unknown member is accepted but not stored.
  json updated = api_.ok(
      api_.post("/api/production/" + uuid + ".json", {{"metadata", {{"title", "C"}}},
                                                      {"output_files", {{{"format", "flac"}}}},
                                                      {"unknown_member", 1}}));
  EXPECT_EQ(updated["metadata"], (json{{"title", "C"}, {"artist", "B"}}));
  EXPECT_EQ(updated["output_files"], (json{{{"format", "flac"}}}));
  EXPECT_FALSE(updated.contains("unknown_member"));

  // Two more productions make three in total, which the page sizes below rely on: with a limit of
  // 2 and an offset of 2, one is left.
  api_.ok(api_.post("/api/productions.json"));
  std::string newest = api_.ok(api_.post("/api/productions.json"))["uuid"];
  json page = api_.ok(api_.get("/api/productions.json?limit=2&offset=0"));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["uuid"], newest);
  EXPECT_TRUE(page[0].contains("output_files"));
  EXPECT_EQ(api_.ok(api_.get("/api/productions.json?limit=2&offset=2")).size(), 1u);
  json ids = api_.ok(api_.get("/api/productions.json?limit=10&offset=0&uuids_only=1"));
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(ids[0].is_string());
  json minimal = api_.ok(api_.get("/api/productions.json?limit=10&offset=0&minimal_data=1"));
  // The newest comes first, so index 2 is the first production created. It does have output files,
  // so their absence below is the doing of minimal_data and not of an empty list.
  EXPECT_TRUE(minimal[2].contains("metadata"));
  EXPECT_TRUE(minimal[2].contains("creation_time"));
  EXPECT_FALSE(minimal[2].contains("output_files"));
  EXPECT_TRUE(api_.get("/api/productions.json?limit=x")["form_errors"].contains("limit"));
}

// ---------------------------------------------------------------------------------------------
// Presets, tracks, webhooks, account and information

TEST_F(SandboxApiTest, ManagesPresetsAndAppliesThemToProductions) {
  EXPECT_TRUE(
      api_.post("/api/presets.json", {{"metadata", {}}})["form_errors"].contains("preset_name"));
  json preset = api_.ok(
      api_.post("/api/presets.json", {{"preset_name", "Show"},
                                      {"algorithms", {{"loudnesstarget", -19}, {"denoise", true}}},
                                      {"output_files", {{{"format", "flac"}}}}}));
  std::string id = preset["uuid"];
  // The name differs from the existing one only in case, so this shows that uniqueness ignores
  // case.
  EXPECT_TRUE(api_.post("/api/presets.json", {{"preset_name", "show"}})["form_errors"].contains(
      "preset_name"))
      << "names are unique";

  // Without a preset_type the list holds just the presets created through the API, here one. The
  // built-in ones are asked for by type and number two, which makes three for all_presets.
  EXPECT_EQ(api_.ok(api_.get("/api/presets.json?limit=100&offset=0")).size(), 1u);
  EXPECT_EQ(
      api_.ok(api_.get("/api/presets.json?limit=100&offset=0&preset_type=quillora_presets")).size(),
      2u);
  EXPECT_EQ(
      api_.ok(api_.get("/api/presets.json?limit=100&offset=0&preset_type=all_presets")).size(), 3u);
  EXPECT_EQ(api_.ok(api_.get("/api/presets.json?limit=10&offset=0&uuids_only=1"))[0], id);

  json changed =
      api_.ok(api_.post("/api/preset/" + id + ".json",
                        {{"algorithms", {{"denoise", false}}}, {"metadata", {{"album", "X"}}}}));
  // Algorithms merge key by key like metadata: only denoise was sent, so the target of -19 has to
  // survive.
  EXPECT_EQ(changed["algorithms"], (json{{"loudnesstarget", -19}, {"denoise", false}}));
  EXPECT_EQ(changed["metadata"]["album"], "X");

  // A production can name its preset by name or by uuid, and both are shown back as the name.
  // Values of the preset fill in what the request leaves out: the album comes from the preset, the
  // title from the request.
  for (const std::string& key : {std::string("Show"), id}) {
    json p = api_.ok(
        api_.post("/api/productions.json", {{"preset", key}, {"metadata", {{"title", "T"}}}}));
    EXPECT_EQ(p["preset"], "Show") << key;
    EXPECT_EQ(p["algorithms"]["loudnesstarget"], -19) << key;
    EXPECT_EQ(p["output_files"], (json{{{"format", "flac"}}})) << key;
    EXPECT_EQ(p["metadata"], (json{{"album", "X"}, {"title", "T"}})) << key;
  }

  json with_image = api_.ok(api_.upload("/api/preset/" + id + "/upload.json",
                                        {{"image", "PNGDATA", "cover.png", "image/png"}}));
  std::string image = with_image["image"];
  EXPECT_THAT(image, StartsWith(sandbox_.baseUrl() + "/download/"));
  EXPECT_EQ(httplib::Client(sandbox_.baseUrl()).Get(image.substr(sandbox_.baseUrl().size()))->body,
            "PNGDATA");
  // The name of the form part must be one the endpoint knows. "cover" is not, and the error is
  // filed under that same name.
  EXPECT_TRUE(api_.upload("/api/preset/" + id + "/upload.json",
                          {{"cover", "x", "c.png", ""}})["form_errors"]
                  .contains("cover"));

  std::string builtin = api_.ok(
      api_.get("/api/presets.json?limit=1&offset=0&preset_type=quillora_presets"))[0]["uuid"];
  // Built-in presets can be read, but changing one is refused with 403 rather than answered as not
  // found.
  EXPECT_EQ(api_.post("/api/preset/" + builtin + ".json", {{"preset_name", "Mine"}})["status_code"],
            403);
  api_.ok(api_.del("/api/preset/" + id + ".json"));
  EXPECT_EQ(api_.get("/api/preset/" + id + ".json")["status_code"], 404);
}

TEST_F(SandboxApiTest, ManagesTracksAndResetsKeepOffsetOnANewFile) {
  std::string uuid = api_.ok(api_.post(
      "/api/productions.json",
      {{"is_multitrack", true},
       {"multi_input_files",
        {{{"type", "multitrack"}, {"id", "host"}, {"offset", 12.5}, {"keep_offset", true}},
         {{"type", "intro"}, {"input_file", "https://example.com/intro.mp3"}}}}}))["uuid"];
  std::string base = "/api/production/" + uuid + "/multi_input_files";
  // Looks up a track by id in an answer and returns a copy, or null when there is none. The intro
  // was created without an id, hence the default in value(), where plain indexing would not give a
  // string to compare.
  auto track = [](const json& p, const std::string& id) {
    for (const auto& t : p["multi_input_files"]) {
      if (t.value("id", "") == id) return t;
    }
    return json();
  };

  // Posting to the collection adds a track next to the existing ones, with an offset of 0 and
  // keep_offset off unless given. A second "guest" is refused, because the id is what addresses a
  // track in the path.
  json p = api_.ok(api_.post(base + ".json",
                             {{"multi_input_files", {{{"type", "multitrack"}, {"id", "guest"}}}}}));
  EXPECT_EQ(p["is_multitrack"], true);
  EXPECT_EQ(track(p, "guest")["offset"], 0.0);
  EXPECT_EQ(track(p, "guest")["keep_offset"], false);
  EXPECT_TRUE(api_.post(base + ".json", {{"multi_input_files", {{{"id", "guest"}}}}})["form_errors"]
                  .contains("id"));

  // Only algorithms are sent, so the offset and keep_offset set at creation must come back
  // unchanged.
  p = api_.ok(api_.post(base + "/host.json",
                        {{"type", "multitrack"}, {"algorithms", {{"denoise", false}}}}));
  EXPECT_EQ(track(p, "host")["offset"], 12.5);
  EXPECT_EQ(track(p, "host")["keep_offset"], true);

  p = api_.ok(api_.upload("/api/production/" + uuid + "/upload.json",
                          {{"host", wavBytes(), "host.wav", "audio/wav"}}));
  EXPECT_EQ(track(p, "host")["input_file"], "host.wav");
  EXPECT_EQ(track(p, "host")["keep_offset"], false) << "a new file is aligned again";
  // The upload cleared keep_offset, but that is no lock: a later update may set it again for the
  // new file.
  p = api_.ok(api_.post(base + "/host.json", {{"type", "multitrack"}, {"keep_offset", true}}));
  EXPECT_EQ(track(p, "host")["keep_offset"], true);

  // Changing the id moves the track to a new address at once, so the next call to the old one
  // finds nothing. From here on the track is "main-host".
  p = api_.ok(api_.post(base + "/host.json", {{"id", "main-host"}}));
  EXPECT_FALSE(track(p, "main-host").is_null());
  EXPECT_EQ(api_.post(base + "/host.json", {{"offset", 1}})["status_code"], 404);

  api_.ok(api_.post("/api/production/" + uuid + "/start.json"));
  EXPECT_EQ(api_.pollUntil(uuid, 3).back(), 3) << "the track file is the input";

  api_.ok(api_.del(base + "/guest.json"));
  EXPECT_EQ(api_.del(base + "/guest.json")["status_code"], 404);
  p = api_.ok(api_.get("/api/production/" + uuid + ".json"));
  // Left are main-host and the intro. Deleting the collection below then removes only the
  // multitrack entry, and the intro stays.
  EXPECT_EQ(p["multi_input_files"].size(), 2u);
  api_.ok(api_.del(base + ".json"));
  p = api_.ok(api_.get("/api/production/" + uuid + ".json"));
  ASSERT_EQ(p["multi_input_files"].size(), 1u);
  EXPECT_EQ(p["multi_input_files"][0]["type"], "intro");
}

TEST_F(SandboxApiTest, KeepsWebhooksAndCallsLoopbackOnesWhenDone) {
  httplib::Server receiver;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> received;
  receiver.Post("/hook", [&](const httplib::Request& req, httplib::Response&) {
    // The handler runs on a thread of the server while the test reads received on its own, so both
    // sides hold mu.
    std::lock_guard lock(mu);
    received.push_back(json::parse(req.body));
    cv.notify_all();
  });
  // Binding happens before the thread starts, so the port is already known when the address is put
  // together; only the serving itself runs in the background.
  int port = receiver.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { receiver.listen_after_bind(); });
  std::string hook = "http://127.0.0.1:" + std::to_string(port) + "/hook";

  std::string uuid = api_.ok(api_.post("/api/productions.json"))["uuid"];
  std::string path = "/api/production/" + uuid + "/webhook.json";
  // The shape of the value follows the number of addresses: null for none, a plain string for one,
  // an array for two, and a string again once one is removed.
  EXPECT_TRUE(api_.ok(api_.get(path))["webhook"].is_null());
  EXPECT_EQ(api_.ok(api_.post(path, {{"webhook", hook}}))["webhook"], hook);
  EXPECT_EQ(api_.ok(api_.post(path, {{"webhook", "https://example.com/h"}}))["webhook"],
            (json{hook, "https://example.com/h"}));
  EXPECT_EQ(api_.ok(api_.del(path, {{"webhook", "https://example.com/h"}}))["webhook"], hook);
  EXPECT_TRUE(api_.post(path, {{"webhook", "not an address"}})["form_errors"].contains("webhook"));

  api_.ok(api_.post("/api/production/" + uuid + ".json",
                    {{"input_file", "https://example.com/a.mp3"}, {"action", "start"}}));
  ASSERT_EQ(api_.pollUntil(uuid, 3).back(), 3);
  {
    std::unique_lock lock(mu);
    // The delivery may arrive after the status already reads 3, so the test waits for up to five
    // seconds. The predicate covers both a call that came before the wait and a wake-up without
    // one.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
    EXPECT_EQ(received[0]["uuid"], uuid);
    EXPECT_EQ(received[0]["status"], 3);
  }
  // stop() makes listen_after_bind return, so it has to come before the join, which would
  // otherwise wait forever. The thread uses receiver by reference and must be finished before that
  // goes out of scope.
  receiver.stop();
  serving.join();

  // Addresses off this machine are never called.
  std::string other =
      api_.ok(api_.post("/api/productions.json", {{"webhook", "http://example.com/hook"},
                                                  {"input_file", "https://example.com/a.mp3"},
                                                  {"action", "start"}}))["uuid"];
  ASSERT_EQ(api_.pollUntil(other, 3).back(), 3);
  json deliveries;
  // The record of a delivery can trail the status as well, so it is read up to 100 times, 20 ms
  // apart, about two seconds in all. deliveries starts as null, whose size is 0, so the loop is
  // entered. The address off this machine is listed too, but with sent false.
  for (int i = 0; i < 100 && deliveries.size() < 2; ++i) {
    deliveries = api_.ok(api_.get("/_sandbox/webhooks"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0]["sent"], true);
  EXPECT_EQ(deliveries[1]["sent"], false);

  api_.ok(api_.del(path));
  EXPECT_TRUE(api_.ok(api_.get(path))["webhook"].is_null());
}

TEST_F(SandboxApiTest, ServesAccountServicesAndInformation) {
  json user = api_.ok(api_.get("/api/user.json"));
  for (const char* key : {"username", "email", "recharge_date"}) {
    EXPECT_TRUE(user[key].is_string()) << key;
  }
  for (const char* key : {"credits", "onetime_credits", "recurring_credits"}) {
    EXPECT_TRUE(user[key].is_number()) << key;
  }
  json services = api_.ok(api_.get("/api/services.json"));
  ASSERT_EQ(services.size(), 2u);
  for (const auto& s : services) {
    EXPECT_FALSE(s["display_name"].get<std::string>().empty());
    EXPECT_FALSE(
        api_.ok(api_.get("/api/service/" + s["uuid"].get<std::string>() + "/ls.json")).empty());
  }
  for (const char* info : {"algorithms", "output_files", "service_types", "production_status"}) {
    EXPECT_FALSE(api_.ok(api_.get(std::string("/api/info/") + info + ".json")).empty()) << info;
  }
}

// ---------------------------------------------------------------------------------------------
// The record of requests and the scripted faults

TEST_F(SandboxApiTest, RecordsRequestsWithTheKeyMasked) {
  api_.get("/api/productions.json?limit=2&offset=0");
  std::string uuid =
      api_.ok(api_.post("/api/productions.json", {{"metadata", {{"title", "R"}}}}))["uuid"];
  api_.upload("/api/production/" + uuid + "/upload.json",
              {{"input_file", wavBytes(), "ep.wav", "audio/wav"}});

  // The indices below follow the order of the three calls above: the list, the create and the
  // upload.
  json log = api_.ok(api_.get("/_sandbox/requests"));
  ASSERT_EQ(log.size(), 3u) << "control calls are not recorded";
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/api/productions.json");
  EXPECT_EQ(log[0]["query"], "limit=2&offset=0");
  EXPECT_EQ(log[0]["params"]["limit"], "2");
  // The mask keeps the last four characters, "-key", and drops the scheme. The search through the
  // whole dump further down makes sure the key does not turn up in another field either.
  EXPECT_EQ(log[0]["headers"]["Authorization"], "****...-key");
  EXPECT_EQ(log[0]["authorized"], true);
  EXPECT_EQ(log[1]["body"], (json{{"metadata", {{"title", "R"}}}}));
  EXPECT_EQ(log[1]["response"]["status_code"], 200);
  ASSERT_EQ(log[2]["parts"].size(), 1u);
  EXPECT_EQ(log[2]["parts"][0]["name"], "input_file");
  EXPECT_EQ(log[2]["parts"][0]["filename"], "ep.wav");
  // For an upload the record describes each part by name, file name and size.
  EXPECT_EQ(log[2]["parts"][0]["size"], wavBytes().size());
  EXPECT_EQ(log.dump().find("sandbox-key"), std::string::npos);

  api_.ok(api_.del("/_sandbox/requests"));
  EXPECT_TRUE(api_.ok(api_.get("/_sandbox/requests")).empty());
}

TEST_F(SandboxApiTest, RefusesFaultsUnlessStartedWithThem) {
  json env = api_.post("/_sandbox/faults", {{"kind", "rate_limit"}});
  EXPECT_EQ(env["status_code"], 403);
  EXPECT_EQ(api_.ok(api_.get("/_sandbox/faults"))["enabled"], false);
}

class SandboxFaultsTest : public ::testing::Test {
 protected:
  // Static, because it is called to initialise sandbox_, while the fixture is still being built.
  static SandboxOptions withFaults() {
    SandboxOptions options;
    options.faults = true;
    return options;
  }
  SandboxProcess sandbox_{withFaults()};
  Api api_{sandbox_};

  // ASSERT works here because the helper returns void, but it leaves only the helper; the test
  // that called it carries on with the failure recorded.
  void fault(const json& rule) {
    ASSERT_EQ(api_.post("/_sandbox/faults", rule)["status_code"], 200) << rule.dump();
  }
  std::string doneProduction() {
    json p = api_.ok(api_.post("/api/productions.json", {{"action", "save"}}));
    std::string uuid = p["uuid"];
    // One mebibyte, 1048576 bytes, which is far more than the 10 or 1000 bytes after which the
    // download tests cut or hold an answer.
    std::string big(1 << 20, 'x');
    api_.ok(api_.upload("/api/production/" + uuid + "/upload.json",
                        {{"input_file", big, "big.raw", ""}}));
    // The output format "input" hands the uploaded bytes back, so the download has a known size
    // and needs no decodable audio. What is returned at the end is the path of the link, without
    // the base address.
    api_.ok(api_.post("/api/production/" + uuid + ".json",
                      {{"output_files", {{{"format", "input"}}}}}));
    api_.ok(api_.post("/api/production/" + uuid + "/start.json"));
    api_.pollUntil(uuid, 3);
    std::string url =
        api_.ok(api_.get("/api/production/" + uuid + ".json"))["output_files"][0]["download_url"];
    return url.substr(sandbox_.baseUrl().size());
  }
};

TEST_F(SandboxFaultsTest, AnswersScriptedFaultsOnTheNextMatchingRequests) {
  fault({{"kind", "rate_limit"}, {"count", 2}, {"match", "/user.json"}});
  // Rules can be sent one at a time or as an array. Each names a part of the path, so the order of
  // the requests below is free, and a rule without a count serves one request.
  fault(json::array({{{"kind", "html_error"}, {"match", "/info/"}},
                     {{"kind", "truncated"}, {"match", "/services.json"}},
                     {{"kind", "drop"}, {"match", "/productions.json"}}}));
  httplib::Client& cli = api_.raw();

  EXPECT_EQ(cli.Get("/api/info/algorithms.json")->status, 502);
  EXPECT_EQ(cli.Get("/api/info/algorithms.json")->status, 200) << "used up";
  // The count of 2 covers two requests and the third is answered normally. In this fault the HTTP
  // status and the envelope carry the same code, unlike ordinary errors, which come with HTTP 200.
  for (int expected : {429, 429, 200}) {
    auto res = cli.Get("/api/user.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, expected);
    EXPECT_EQ(json::parse(res->body)["status_code"], expected);
  }
  auto truncated = cli.Get("/api/services.json");
  ASSERT_TRUE(truncated);
  // Parsing with exceptions off returns a discarded value for broken JSON, so the cut body can be
  // checked without a throw.
  EXPECT_TRUE(json::parse(truncated->body, nullptr, false).is_discarded());
  EXPECT_FALSE(cli.Get("/api/productions.json?limit=1&offset=0")) << "connection dropped";
  EXPECT_TRUE(api_.ok(api_.get("/_sandbox/faults"))["rules"].empty());

  json log = api_.ok(api_.get("/_sandbox/requests"));
  // Index 1 is the second info call, which was answered normally, so the first of the two rate
  // limits is at index 2.
  EXPECT_EQ(log[0]["fault"], "html_error");
  EXPECT_EQ(log[2]["fault"], "rate_limit");
}

// Scripted 429s and 503s say how long to wait, as the rule chooses; other errors do not.
TEST_F(SandboxFaultsTest, ScriptedWaitsCarryRetryAfter) {
  struct Case {
    json rule;
    int status;
    std::string retryAfter;  // empty: no header
  };
  // The wait is 1 unless the rule gives another, and it belongs to 429 and 503 only: the last case
  // asks for 3 seconds on a 500 and must get no header.
  const std::vector<Case> cases = {
      {{{"kind", "rate_limit"}}, 429, "1"},
      {{{"kind", "rate_limit"}, {"retry_after", 0}}, 429, "0"},
      {{{"kind", "html_error"}, {"status", 503}}, 503, "1"},
      {{{"kind", "html_error"}, {"status", 503}, {"retry_after", 7}}, 503, "7"},
      {{{"kind", "html_error"}}, 502, ""},
      {{{"kind", "html_error"}, {"status", 500}, {"retry_after", 3}}, 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    fault(c.rule);
    // The request of the previous round has used up its rule, so the one just added is first in
    // the list. A rule whose answer carries no wait shows retry_after as missing or null.
    json listed = api_.ok(api_.get("/_sandbox/faults"))["rules"].at(0);
    EXPECT_EQ(listed.value("retry_after", json()),
              c.retryAfter.empty() ? json() : json(std::stoi(c.retryAfter)));
    auto res = api_.raw().Get("/api/user.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // httplib returns an empty string for a header that is not there, which is what the empty
    // entries in the table stand for.
    EXPECT_EQ(res->get_header_value("Retry-After"), c.retryAfter);
  }
  EXPECT_EQ(
      api_.post("/_sandbox/faults", {{"kind", "rate_limit"}, {"retry_after", -1}})["status_code"],
      400);
}

// A scripted loudness fault: the audio misses the target by the offset while the statistics
// still claim it; an input nothing decodes keeps its labelled sample.
TEST_F(SandboxFaultsTest, DeliversAudioOffTarget) {
  fault({{"kind", "loudness_offset"}, {"lu", 4}});
  EXPECT_EQ(api_.ok(api_.get("/_sandbox/faults"))["rules"][0]["lu"], 4.0);
  // The refused rule must not join the list either; otherwise the second run below, which expects
  // a normal result, could meet it.
  EXPECT_EQ(api_.post("/_sandbox/faults", {{"kind", "loudness_offset"}})["status_code"], 400);
  auto run = [&](const std::string& audio, const std::string& name) {
    std::string uuid = api_.ok(
        api_.post("/api/productions.json", {{"algorithms", {{"loudnesstarget", -23}}},
                                            {"output_files", {{{"format", "flac"}}}}}))["uuid"];
    api_.ok(api_.upload("/api/production/" + uuid + "/upload.json",
                        {{"input_file", audio, name, "audio/wav"}}));
    api_.ok(api_.post("/api/production/" + uuid + "/start.json"));
    api_.pollUntil(uuid, 3);
    return api_.ok(api_.get("/api/production/" + uuid + ".json"));
  };
  const fs::path tone = fs::path(::testing::TempDir()) / (std::to_string(getpid()) + "-tone.wav");
  quillora::test::writeAudio(tone.string(), quillora::test::renderTones({{-10, 5}}));
  std::ifstream in(tone, std::ios::binary);
  const std::string audio((std::istreambuf_iterator<char>(in)), {});
  fs::remove(tone);

  // The statistics still report the target of -23, while the file measures -23 + 4 = -19. The
  // input figure stays true at -10, so only the output is affected.
  json off = run(audio, "tone.wav");
  EXPECT_NEAR(off["statistics"]["output"]["loudness"].get<double>(), -23, 0.1);
  EXPECT_NEAR(off["statistics"]["input"]["loudness"].get<double>(), -10, 0.1);
  std::string url = off["output_files"][0]["download_url"];
  auto res = api_.raw().Get(url.substr(sandbox_.baseUrl().size()));
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, StartsWith("fLaC"));
  EXPECT_NEAR(loudnessOf(res->body, "off.flac"), -19, 0.1) << "4 LU above the target";

  json onTarget = run(audio, "tone.wav");
  url = onTarget["output_files"][0]["download_url"];
  EXPECT_NEAR(loudnessOf(api_.raw().Get(url.substr(sandbox_.baseUrl().size()))->body, "on.flac"),
              -23, 0.1)
      << "the fault was used up";

  // The bytes begin like a WAV file but cannot be decoded. The output is then a labelled text
  // sample, and since there is nothing to measure, the statistics give the target itself, hence
  // the exact comparison.
  json placeholder = run("RIFF not really audio", "junk.wav");
  url = placeholder["output_files"][0]["download_url"];
  EXPECT_THAT(api_.raw().Get(url.substr(sandbox_.baseUrl().size()))->body,
              StartsWith("QUILLORA-SANDBOX flac rendition of junk.wav\n"));
  EXPECT_EQ(placeholder["statistics"]["output"]["loudness"], -23.0);
}

TEST_F(SandboxFaultsTest, FailsAndDropsUploads) {
  std::string uuid = api_.ok(api_.post("/api/productions.json"))["uuid"];
  std::string path = "/api/production/" + uuid + "/upload.json";
  // Two mebibytes, so that the upload is still under way when the second fault cuts it after
  // 100000 bytes.
  std::string big(2 << 20, 'x');

  fault({{"kind", "fail_upload"}});
  // Sent through raw(), because the scripted answer is plain text with HTTP 500 and decode() would
  // fail on it.
  auto res =
      api_.raw().Post(path, httplib::MultipartFormDataItems{{"input_file", big, "a.raw", ""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_THAT(res->get_header_value("Content-Type"), StartsWith("text/plain"));
  EXPECT_THAT(res->body, HasSubstr("Internal Server Error"));

  fault({{"kind", "drop_upload"}, {"bytes", 100000}});
  EXPECT_FALSE(
      api_.raw().Post(path, httplib::MultipartFormDataItems{{"input_file", big, "b.raw", ""}}));
  EXPECT_EQ(api_.ok(api_.get("/api/production/" + uuid + ".json"))["input_file"], "")
      << "neither upload was kept";
}

// Downloads carry an ETag and serve byte ranges guarded by If-Range; a file given new content
// gets a new tag; the journal counts the bytes each answer sent, a cut one included.
TEST_F(SandboxFaultsTest, ServesRangesOfDownloads) {
  std::string url = doneProduction();
  // The link has the form /download/TOKEN/NAME. Cutting off the prefix and then all from the next
  // slash leaves the token, which addresses the file in the control call.
  std::string token = url.substr(std::string("/download/").size());
  token = token.substr(0, token.find('/'));
  httplib::Client cli(sandbox_.baseUrl());
  // Read before the content is replaced, to serve below as a tag that no longer matches.
  std::string oldTag = cli.Get(url)->get_header_value("ETag");
  auto changed = api_.raw().Post("/_sandbox/files/" + token, "0123456789", "text/plain");
  ASSERT_TRUE(changed);
  EXPECT_EQ(json::parse(changed->body)["status_code"], 200);
  auto whole = cli.Get(url);
  ASSERT_TRUE(whole);
  const std::string tag = whole->get_header_value("ETag");
  EXPECT_EQ(whole->body, "0123456789");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_THAT(tag, StartsWith("\""));
  EXPECT_NE(tag, oldTag) << "new content, new tag";

  struct Case {
    httplib::Headers headers;
    int status;
    std::string contentRange;
    std::string body;
  };
  // The file has ten bytes, 0 to 9. "4-" gives the six from 4 on and "-3" the last three. A
  // current tag in If-Range lets the range through, and an old one yields the whole file, so a
  // resumed download cannot mix two versions. A start at 10 lies past the end and gives 416; two
  // ranges in one request are answered with the whole file.
  const std::vector<Case> cases = {
      {{{"Range", "bytes=4-"}}, 206, "bytes 4-9/10", "456789"},
      {{{"Range", "bytes=2-4"}}, 206, "bytes 2-4/10", "234"},
      {{{"Range", "bytes=-3"}}, 206, "bytes 7-9/10", "789"},
      {{{"Range", "bytes=4-"}, {"If-Range", tag}}, 206, "bytes 4-9/10", "456789"},
      {{{"Range", "bytes=4-"}, {"If-Range", oldTag}}, 200, "", "0123456789"},
      {{{"Range", "bytes=10-"}}, 416, "bytes */10", ""},
      {{{"Range", "bytes=1-2,5-6"}}, 200, "", "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.begin()->second);
    auto res = cli.Get(url, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange);
    EXPECT_EQ(res->body, c.body);
  }

  // A cut counts the bytes of the answer it cuts, a ranged one too.
  api_.raw().Delete("/_sandbox/requests");
  fault({{"kind", "drop"}, {"bytes", 3}, {"match", "/download/"}});
  std::string got;
  // The receiver collects the bytes as they arrive, because a cut download returns no response to
  // read a body from. Three bytes of the range from 4 on are "456", which shows that the cut
  // counts from the start of the answer and not of the file.
  EXPECT_FALSE(cli.Get(url, {{"Range", "bytes=4-"}}, [&](const char* data, std::size_t n) {
    got.append(data, n);
    return true;
  }));
  EXPECT_EQ(got, "456");
  ASSERT_TRUE(cli.Get(url));
  json log = api_.ok(api_.get("/_sandbox/requests"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["bytes_sent"], 3);
  EXPECT_EQ(log[1]["bytes_sent"], 10);
  auto unknown = api_.raw().Post("/_sandbox/files/nosuch", "x", "text/plain");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(json::parse(unknown->body)["status_code"], 404);
}

TEST_F(SandboxFaultsTest, DropsAndStallsDownloads) {
  std::string url = doneProduction();
  httplib::Client cli(sandbox_.baseUrl());

  fault({{"kind", "drop"}, {"bytes", 1000}});
  std::string got;
  // The receiver is needed here too: the result is an error, and got alone shows that exactly 1000
  // bytes came through before the cut.
  auto dropped = cli.Get(url, [&](const char* data, std::size_t n) {
    got.append(data, n);
    return true;
  });
  EXPECT_FALSE(dropped);
  EXPECT_EQ(got.size(), 1000u);

  fault({{"kind", "stall"}, {"bytes", 10}, {"ms", 300}});
  auto started = std::chrono::steady_clock::now();
  auto slow = cli.Get(url);
  ASSERT_TRUE(slow) << "a bounded stall resumes";
  EXPECT_EQ(slow->body.size(), 1u << 20);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

  // An open-ended stall holds the download until the sandbox stops, which it does promptly.
  fault({{"kind", "stall"}, {"bytes", 10}});
  // Written by the waiting thread and read by this one, hence atomic.
  std::atomic<bool> finished{false};
  std::thread waiting([&] {
    httplib::Client patient(sandbox_.baseUrl());
    // Well above the two seconds allowed for the stop, so the download ends because the sandbox
    // goes away and not because the client gives up.
    patient.set_read_timeout(30);
    EXPECT_FALSE(patient.Get(url));
    finished = true;
  });
  // Gives the thread time to reach the stalled download; that finished is still false afterwards
  // shows that the stall holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(finished);
  started = std::chrono::steady_clock::now();
  // The stop has to come before the join, because the thread returns only once the sandbox closes
  // the connection. The time is taken after the join, so it covers both the exit and the release
  // of the client.
  int status = sandbox_.stop();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
