// The preset group in process against quillora-sandbox.
#include <gmock/gmock.h>

#include "e2e/manage_fixture.hpp"
#include "support/test_server.hpp"

namespace quillora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Presets = Manage;

// Each case adds its own flags to a quiet `preset create`, then checks the one request that
// reached the sandbox and reads the new record back from it. A new case needs only arguments and
// the body they should give.
TEST_F(Presets, CreateSendsNameAndDefaults) {
  box.writeFile(box.work() + "/preset.json", R"({"preset_name": "From file", "webhook": ""})");
  // Expected whenever a single-track preset is created from flags alone; a flag such as
  // --denoise-method replaces one entry and leaves the others standing.
  const json defaults = {
      {"denoise", true}, {"denoisemethod", "dynamic"}, {"filtermethod", "autoeq"}};
  // The explicit array() with its extra braces gives a list of one object, [{"format":"mp3"}],
  // rather than a bare object.
  const json mp3 = json::array({{{"format", "mp3"}}});
  struct Case {
    std::vector<std::string> args;
    json body;
  };
  // Every case must start with the name flag and its value, because args[1] serves as the label in
  // failure messages.
  const std::vector<Case> cases = {
      {{"--name", "Plain"},
       {{"preset_name", "Plain"}, {"output_files", mp3}, {"algorithms", defaults}}},
      {{"--name", "Classic", "--denoise-method", "classic"},
       {{"preset_name", "Classic"},
        {"output_files", mp3},
        {"algorithms",
         {{"denoise", true}, {"denoisemethod", "classic"}, {"filtermethod", "autoeq"}}}}},
      {{"--name", "Flac", "--output", "flac"},
       {{"preset_name", "Flac"},
        {"output_files", {{{"format", "flac"}}}},
        {"algorithms", defaults}}},
      // --name wins over the document's name; a document brings no defaults.
      {{"-n", "Named", "--from-json", "preset.json"}, {{"preset_name", "Named"}, {"webhook", ""}}},
      // Multitrack: the default output, but no single-track algorithms.
      {{"--name", "Multi", "--track", "id=host"},
       {{"preset_name", "Multi"},
        {"is_multitrack", true},
        {"multi_input_files", {{{"id", "host"}, {"type", "multitrack"}}}},
        {"output_files", mp3}}},
  };
  for (const auto& c : cases) {
    // The log has to be empty before each run, or the check for exactly one request would count
    // those of earlier rounds.
    clearRequests();
    std::vector<std::string> args = {"preset", "create", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    ASSERT_EQ(r.code, 0) << c.args[1] << ": " << r.err;
    auto sent = requests();
    // An ASSERT, since the lines after it index sent[0].
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["path"], "/api/presets.json");
    // The body is compared whole, so a field that nobody asked for fails too. That is how the
    // Multi case shows that no algorithms are sent, and the Named case that no output is added.
    EXPECT_EQ(sent[0]["body"], c.body) << c.args[1];
    // Quiet mode prints the new preset's identifier.
    ASSERT_THAT(r.out, ::testing::EndsWith("\n"));
    // Drops the final newline to get the identifier: "abc\n" becomes "abc". The assertion above
    // guarantees at least one character, so size() - 1 can't wrap around.
    EXPECT_EQ(get("/api/preset/" + r.out.substr(0, r.out.size() - 1) + ".json")["preset_name"],
              c.body["preset_name"]);
  }
}

// A local image takes two requests: the creation, whose answer supplies the UUID, and then a
// multipart upload to a path that contains this UUID.
TEST_F(Presets, CoverImageIsUploadedAfterCreation) {
  box.writeFile(box.work() + "/cover.jpg", "\xff\xd8\xff\xe0 not really a jpeg");

  // A dry run shows the local file name under "image", although the real creation leaves it out of
  // the body, and it must not contact the service at all.
  auto dry = run({"preset", "create", "--name", "Covered", "--image", "cover.jpg", "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(json::parse(dry.out)["image"], "cover.jpg");
  EXPECT_THAT(requests(), IsEmpty());

  auto created = run({"preset", "create", "--name", "Covered", "--image", "cover.jpg", "--json"});
  ASSERT_EQ(created.code, 0) << created.err;
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  // A local path means nothing to the service, so it must not appear in the creation request.
  EXPECT_FALSE(sent[0]["body"].contains("image"));
  const std::string uuid = json::parse(created.out)["uuid"];
  EXPECT_EQ(sent[1]["path"], "/api/preset/" + uuid + "/upload.json");
  ASSERT_EQ(sent[1]["parts"].size(), 1u);
  EXPECT_EQ(sent[1]["parts"][0]["name"], "image");
  // What is printed is the upload's answer, which knows the image.
  EXPECT_NE(json::parse(created.out)["image"], "");

  // An address stays in the body for the service to fetch.
  clearRequests();
  // Only the traffic matters here, so the result is dropped. One request in the log means that no
  // upload followed the update.
  run({"preset", "update", uuid, "--image", "https://example.com/c.jpg", "--quiet"});
  EXPECT_THAT(requestLines(), ElementsAre("POST /api/preset/" + uuid + ".json"));
  EXPECT_EQ(requests()[0]["body"], json({{"image", "https://example.com/c.jpg"}}));
}

// An update must not bring in the defaults that a creation adds, as they would overwrite settings
// the user never mentioned.
TEST_F(Presets, UpdateSendsOnlyWhatIsGiven) {
  const std::string uuid = post("/api/presets.json", {{"preset_name", "Old"}})["uuid"];
  struct Case {
    std::vector<std::string> args;
    json body;
  };
  // With no flags the update still sends one POST, with an empty object. The loudness case shows
  // that a flag for an algorithm is nested under "algorithms" and sent as a number, not as text.
  for (const auto& c : std::vector<Case>{
           {{}, json::object()},
           {{"--name", "New"}, {{"preset_name", "New"}}},
           {{"--loudness", "-16"}, {{"algorithms", {{"loudnesstarget", -16}}}}},
       }) {
    clearRequests();
    std::vector<std::string> args = {"preset", "update", uuid, "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, uuid + "\n");
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"], c.body);
  }

  // NoSuch is a single word, so like "loud" in the next test it can pass for a UUID. The not-found
  // text then comes as a hint, whereas a name with spaces gets a plain error line. The vector type
  // is spelled out because a range-for can't deduce it from nested braces.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"preset", "update", "NoSuch", "--name", "X"},
        std::vector<std::string>{"preset", "get", "NoSuch"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Hint: preset \"NoSuch\" not found\n"));
    EXPECT_THAT(r.err, HasSubstr("Verify the preset name or UUID with: quillora preset list\n"));
  }
}

// get, update and delete take a name where a UUID goes, as --preset does: exact first, then
// ignoring case, over every page of the list; a name is looked up, never put into a path.
TEST_F(Presets, NamedByTheirNames) {
  // Made first so that it ends up on the second page. The list runs newest first: Loud is at
  // position 0, the fillers at 1 to 100 and this one at 101, beyond a first page of 100.
  const std::string oldest = post("/api/presets.json", {{"preset_name", "My Podcast"}})["uuid"];
  for (int i = 0; i < 100; ++i)
    post("/api/presets.json", {{"preset_name", "Filler " + std::to_string(i)}});
  const std::string loud = post("/api/presets.json", {{"preset_name", "Loud"}})["uuid"];
  // The query is cut in two around the offset, so that the expected line for each page can be put
  // together from the same pieces.
  const std::string list = "GET /api/presets.json?limit=100&offset=";
  const std::string all = "&preset_type=all_presets";

  clearRequests();
  auto named = box.run({"preset", "get", "My Podcast", "--quiet"});
  EXPECT_EQ(named.code, 0) << named.err;
  EXPECT_EQ(named.out, oldest + "\n");
  // A name with a space can't be a UUID, so no direct GET is tried: both pages are read, and then
  // the record is fetched by the UUID found there.
  EXPECT_THAT(requestLines(), ElementsAre(list + "0" + all, list + "100" + all,
                                          "GET /api/preset/" + oldest + ".json"));

  clearRequests();
  // "loud" could be a UUID, so it goes into the path first; only when that finds nothing is the
  // list searched, where it matches "Loud" by ignoring case.
  auto folded = box.run({"preset", "get", "loud", "--json"});
  EXPECT_EQ(folded.code, 0) << folded.err;
  EXPECT_EQ(json::parse(folded.out)["uuid"], loud);
  EXPECT_EQ(requestLines().front(), "GET /api/preset/loud.json")
      << "a UUID-like word is tried as one";

  // The test didn't create this preset, so the lookup must also cover those the sandbox brings
  // along, which is why the list is asked for all_presets.
  EXPECT_EQ(box.run({"preset", "get", "podcast standard", "--quiet"}).out,
            "QpStdPodcast16Lufs00001\n");

  // The positional name picks the preset and --name gives the new one. The deletion below relies
  // on this rename.
  auto updated = box.run({"preset", "update", "My Podcast", "--name", "Renamed", "--quiet"});
  EXPECT_EQ(updated.code, 0) << updated.err;
  EXPECT_EQ(updated.out, oldest + "\n");
  EXPECT_EQ(get("/api/preset/" + oldest + ".json")["preset_name"], "Renamed");

  // Names and UUIDs can be mixed in one call; the messages show the resolved UUID even where a
  // name was given.
  auto deleted = box.run({"preset", "delete", "Renamed", loud, "--yes", "--no-color"});
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_EQ(deleted.err, "Preset " + oldest + " deleted\nPreset " + loud + " deleted\n");

  // The second name would climb to another endpoint if it were pasted into a path. Every request
  // seen must therefore be a list query.
  for (const std::string name : {"No Such Show", "x/../../user"}) {
    clearRequests();
    auto unknown = box.run({"preset", "get", name});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "Error: preset \"" + name +
                               "\" not found\nVerify the preset name or UUID with: quillora preset "
                               "list\n");
    for (auto& line : requestLines()) EXPECT_THAT(line, StartsWith(list));
  }
}

// Two presets of one name: the name is refused with their UUIDs, and nothing is changed.
TEST(PresetNames, AnAmbiguousNameListsTheMatches) {
  TestServer service;
  // Two entries match exactly and one only when case is ignored. Exact matches take precedence, so
  // the error below lists pA1 and pC3 but not pB2.
  service.ok("GET", "/api/presets.json?limit=100&offset=0&preset_type=all_presets",
             R"([{"uuid":"pA1","preset_name":"Show"},{"uuid":"pB2","preset_name":"show"},)"
             R"({"uuid":"pC3","preset_name":"Show"}])");
  // The HTTP status is 200 and the 404 is inside the envelope, so the client has to read the body
  // to learn that no preset has this UUID.
  service.answer("GET", "/api/preset/Show.json", 200,
                 R"({"status_code":404,"error_type":"not_found","error_message":"Not found"})");
  // An update tries the word as a UUID with its POST, so this method needs a not-found answer as
  // well.
  service.answer("POST", "/api/preset/Show.json", 200,
                 R"({"status_code":404,"error_type":"not_found","error_message":"Not found"})");
  CliRunner box;
  box.env["QUILLORA_API_KEY"] = "test-key";
  box.env["QUILLORA_BASE_URL"] = service.url();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"preset", "get", "Show"},
        std::vector<std::string>{"preset", "update", "Show", "--name", "X"}}) {
    auto r = box.run(args);
    // An ambiguous name exits with 2, unlike an unknown one, which exits with 1.
    EXPECT_EQ(r.code, 2) << args[1];
    EXPECT_EQ(r.err,
              "Error: preset name \"Show\" matches 2 presets:\n  pA1\n  pC3\nName the one you "
              "mean by its UUID\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Presets, LabelledView) {
  // Fills nearly every field the view can show, with two outputs and two tracks to cover repeated
  // rows, and one track without algorithms to show that its dash and settings are left out.
  const json full =
      post("/api/presets.json",
           {{"preset_name", "Interview"},
            {"is_multitrack", true},
            {"output_basename", "show"},
            {"webhook", "https://example.com/hook"},
            {"metadata", {{"title", "The Show"}, {"artist", "Ann"}, {"album", "Season 2"}}},
            {"algorithms", {{"loudnesstarget", -16}, {"leveler", true}, {"gate", true}}},
            {"speech_recognition", {{"language", "de"}}},
            {"output_files",
             {{{"format", "mp3"}, {"bitrate", 128}, {"suffix", "-web"}}, {{"format", "flac"}}}},
            {"multi_input_files",
             {{{"id", "host"}, {"type", "multitrack"}, {"algorithms", {{"denoise", true}}}},
              {{"id", "guest"}, {"type", "multitrack"}}}}});
  const std::string uuid = full["uuid"];
  auto r = run({"preset", "get", uuid, "--no-color"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Values line up two spaces after the longest label: "Loudness Target:" has 16 characters, so
  // they start at column 18. The creation time reads "just now" because the record was made a
  // moment ago.
  EXPECT_EQ(r.out, "UUID:             " + uuid +
                       "\n"
                       "Name:             Interview\n"
                       "Type:             Multitrack\n"
                       "Loudness Target:  -16.0 LUFS\n"
                       "Leveler:          On\n"
                       "Noise Gate:       On\n"
                       "Speech Rec.:      On (de)\n"
                       "Tracks:           \n"
                       "  1:              host (multitrack) \u2014 Denoise: On\n"
                       "  2:              guest (multitrack)\n"
                       "Output:           mp3 (128 kbps, suffix: -web)\n"
                       "Output:           flac\n"
                       "Basename:         show\n"
                       "Title:            The Show\n"
                       "Artist:           Ann\n"
                       "Album:            Season 2\n"
                       "Webhook:          https://example.com/hook\n"
                       "Preset URL:       " +
                       server.baseUrl() + "/engine/multitrack/preset/edit/" + uuid +
                       "/\n"
                       "Created:          just now\n");

  const std::string bare = post("/api/presets.json", {{"preset_name", "Bare"}})["uuid"];
  auto plain = run({"preset", "get", bare, "--no-color"});
  // Unset fields have no row, and the label column shrinks with them: "Preset URL:" has 11
  // characters, so values start at column 13. The edit address also lacks the multitrack segment.
  EXPECT_EQ(plain.out, "UUID:        " + bare +
                           "\n"
                           "Name:        Bare\n"
                           "Type:        Singletrack\n"
                           "Preset URL:  " +
                           server.baseUrl() + "/engine/preset/edit/" + bare +
                           "/\n"
                           "Created:     just now\n");
  EXPECT_EQ(run({"preset", "get", bare, "--quiet"}).out, bare + "\n");
  EXPECT_EQ(json::parse(run({"preset", "get", bare, "--json"}).out)["preset_name"], "Bare");
}

TEST_F(Presets, ListQueriesAndTable) {
  struct Case {
    std::vector<std::string> args;
    std::string request;
  };
  // --full changes nothing in the request, and the last case shows the value being form-encoded:
  // the space becomes + and the ampersand %26, so it can't start another parameter.
  for (const auto& c : std::vector<Case>{
           {{}, "GET /api/presets.json?limit=100&offset=0"},
           {{"--full", "--uuids-only"}, "GET /api/presets.json?limit=100&offset=0&uuids_only=1"},
           {{"--preset-type", "all presets&x"},
            "GET /api/presets.json?limit=100&offset=0&preset_type=all+presets%26x"},
       }) {
    clearRequests();
    std::vector<std::string> args = {"preset", "ls"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run(args);
    EXPECT_THAT(requestLines(), ElementsAre(c.request));
  }

  // The sandbox's own presets aren't part of the default listing, so it is empty here. That counts
  // as success, and the notice goes to standard error to keep piped output empty.
  auto none = run({"preset", "list"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No presets found.\n");

  post("/api/presets.json",
       {{"preset_name", "Mine"}, {"output_files", {{{"format", "mp3"}}, {{"format", "flac"}}}}});
  auto table = tableRows(run({"preset", "list", "--preset-type", "all_presets"}).out);
  // The header, Mine and the sandbox's two presets make four rows; the checks below index into
  // them, hence the ASSERT.
  ASSERT_EQ(table.size(), 4u);
  EXPECT_THAT(table[0], ElementsAre("UUID", "NAME", "TYPE", "OUTPUTS", "CREATED"));
  EXPECT_EQ(table[1][1], "Mine");
  EXPECT_EQ(table[1][3], "mp3, flac");
  EXPECT_EQ(table[2][0], "QpMultiInterview000002");
  EXPECT_EQ(table[2][2], "Multi");

  auto quiet = run({"preset", "list", "--quiet", "--preset-type", "quillora_presets"});
  EXPECT_EQ(quiet.out, "QpMultiInterview000002\nQpStdPodcast16Lufs00001\n");
}

TEST_F(Presets, DeleteConfirmationAndPartialFailure) {
  const std::string a = post("/api/presets.json", {{"preset_name", "A"}})["uuid"];
  const std::string b = post("/api/presets.json", {{"preset_name", "B"}})["uuid"];
  clearRequests();

  // Without a terminal there is nobody to ask, so the command must refuse before it sends
  // anything, and both presets survive for the steps below.
  auto piped = run({"preset", "delete", a, b});
  EXPECT_EQ(piped.code, 2);
  EXPECT_EQ(piped.err, "Error: --yes is required to confirm deletion\n");
  EXPECT_THAT(requests(), IsEmpty());

  SKIP_UNDER_WINE("pseudo-terminals");
  // This run really deletes the first preset, which the partial failure below depends on.
  auto asked = box.runTerminal({"preset", "rm", a}, {{"Delete preset " + a + "? [y/N]: ", "y\n"}});
  EXPECT_EQ(asked.code, 0) << asked.out;
  EXPECT_THAT(asked.out, HasSubstr("Preset " + a + " deleted"));

  // The first fails (already gone), the second is still deleted.
  auto partial = run({"preset", "delete", a, b, "--yes", "--no-color"});
  // One failure is enough for exit code 1, even though the other deletion went through; errors are
  // gathered and printed after the successes.
  EXPECT_EQ(partial.code, 1);
  EXPECT_THAT(partial.err,
              StartsWith("Preset " + b + " deleted\nError: deletion errors:\n  " + a + ": 404"));

  const std::string c = post("/api/presets.json", {{"preset_name", "C"}})["uuid"];
  auto quiet = run({"preset", "delete", c, "--yes", "--quiet"});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out, c + "\n");
}

TEST_F(Presets, OpenPicksTheEditPage) {
  const std::string log = box.installBrowser();
  const std::string multi = "QpMultiInterview000002", single = "QpStdPodcast16Lufs00001";
  EXPECT_EQ(run({"preset", "open", multi}).code, 0);
  EXPECT_EQ(run({"preset", "edit", single}).code, 0);
  // Waits for two lines, one per run. The substring checks then hold in whichever order the pages
  // were logged.
  auto opened = box.waitForLines(log, 2);
  EXPECT_THAT(opened,
              HasSubstr(server.baseUrl() + "/engine/multitrack/preset/edit/" + multi + "/\n"));
  EXPECT_THAT(opened, HasSubstr(server.baseUrl() + "/engine/preset/edit/" + single + "/\n"));

  // Without the service the single-track page is the fallback.
  box.env["QUILLORA_BASE_URL"] = "http://127.0.0.1:1";
  // The type can't be looked up now, so even the multitrack preset gets the single-track address,
  // and the command still succeeds. The log was never cleared, so this is its third line.
  auto offline = run({"preset", "open", multi});
  EXPECT_EQ(offline.code, 0);
  EXPECT_EQ(offline.err, "Opening http://127.0.0.1:1/engine/preset/edit/" + multi + "/\n");
  EXPECT_THAT(box.waitForLines(log, 3),
              HasSubstr("http://127.0.0.1:1/engine/preset/edit/" + multi + "/\n"));
}

// TEST_F builds its fixture without arguments, so a class of its own is needed to pass true for
// faults.
class PresetsWithFaults : public Manage {
 protected:
  PresetsWithFaults() : Manage(true) {}
};

TEST_F(PresetsWithFaults, FailedImageUploadLeavesThePreset) {
  box.writeFile(box.work() + "/cover.jpg", "\xff\xd8\xff\xe0");
  // The rule must be in place before the command runs; it hits the upload only, so the creation
  // before it succeeds.
  addFault({{"kind", "fail_upload"}});
  auto r = run({"preset", "create", "--name", "Kept", "--image", "cover.jpg", "--json"});
  EXPECT_EQ(r.code, 1);
  // The preset exists by now, but with the upload failed nothing may be printed as a result; the
  // JSON error goes to standard error.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("\"error_message\": \"uploading preset image: "));
  // Asks the sandbox directly: the creation is not rolled back, and one entry shows that it wasn't
  // repeated either.
  auto listed = get("/api/presets.json?limit=10&offset=0");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["preset_name"], "Kept");
}

}  // namespace
}  // namespace quillora::test
