// list, get, start, stop, status, publish, wait, download and delete in process
// against quillora-sandbox.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>

#include "e2e/manage_fixture.hpp"
#include "fs/fs.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Productions = Manage;

// The non-empty lines of a text.
std::vector<std::string> lines(const std::string& text) {
  // Blank lines are dropped, so a caller that must rule out stray newlines has to check the text's
  // size as well. For "a\n\nb" the loop takes "a" at 0 to 1, finds start and end both at 2 and
  // adds nothing, then takes "b" at 3 to 4.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline ends at the text's end. Setting end here also keeps the end +
    // 1 below from wrapping npos round to 0, which would start the scan over without end.
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Each row pairs a command line with the exact query it must produce. Without --full the request
// asks for minimal_data=1 and a limit of 100; with --full that parameter goes and the limit falls
// to 10, unless --limit gives another. The offset is sent even when it is 0.
TEST_F(Productions, ListQueries) {
  struct Case {
    std::vector<std::string> args;
    std::string request;
  };
  const std::vector<Case> cases = {
      {{"list"}, "GET /api/productions.json?limit=100&offset=0&minimal_data=1"},
      {{"ls", "--full"}, "GET /api/productions.json?limit=10&offset=0"},
      {{"list", "--full", "--limit", "50"}, "GET /api/productions.json?limit=50&offset=0"},
      {{"list", "--uuids-only"},
       "GET /api/productions.json?limit=100&offset=0&uuids_only=1&minimal_data=1"},
      {{"list", "--limit", "2", "--offset", "5"},
       "GET /api/productions.json?limit=2&offset=5&minimal_data=1"},
  };
  for (const auto& c : cases) {
    // The log is emptied for each case because ElementsAre demands exactly one request; those of
    // earlier rows would fail the later ones.
    clearRequests();
    auto r = run(c.args);
    EXPECT_EQ(r.code, 0) << c.args.back() << r.err;
    EXPECT_THAT(requestLines(), ElementsAre(c.request)) << c.args.back();
  }
  // An empty list is a notice on standard error, not a failure.
  auto empty = run({"list"});
  // Standard output stays empty, so a script that reads it gets no text it could take for a
  // production.
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "No productions found.\n");
}

// These runs go through box.run, the built program, and not through the in-process run that most
// tests here use, so exit status and both streams are those a shell would see.
TEST_F(Productions, JqThroughTheBinary) {
  SKIP_UNDER_WINE("no libjq in the Windows build");
  const std::string first = createProduction({{"metadata", {{"title", "One"}}}});
  const std::string second = createProduction({{"metadata", {{"title", "Two"}}}});
  auto uuids = box.run({"list", "--jq", ".[].uuid"});
  EXPECT_EQ(uuids.code, 0) << uuids.err;
  // The order is left open because this test is about the filter, not about how the list is
  // sorted.
  EXPECT_THAT(lines(uuids.out), ::testing::UnorderedElementsAre(first, second));
  // lines() skips blank lines, so the exact size is what proves that there are two bare
  // identifiers, each with one newline, and no quotes or empty lines around them.
  EXPECT_EQ(uuids.out.size(), first.size() + second.size() + 2);
  EXPECT_EQ(uuids.err, "");

  // This filter yields two values: the title works, then .nope is applied to the whole array and
  // fails. What was produced before the failure stays on standard output, and the exit status
  // still becomes 1.
  auto broken = box.run({"list", "--jq", ".[0].metadata.title, .nope"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.out, ::testing::AnyOf("One\n", "Two\n"));
  EXPECT_THAT(broken.err,
              HasSubstr("\"error_message\": \"Cannot index array with string \\\"nope\\\"\""));

  // An expression that does not compile is a usage error with status 2, unlike the runtime failure
  // above with status 1. The empty log shows that it is found before the list is fetched.
  clearRequests();
  auto invalid = box.run({"list", "--jq", "{"});
  EXPECT_EQ(invalid.code, 2);
  EXPECT_THAT(invalid.err, StartsWith("Error: invalid --jq expression: syntax error"));
  EXPECT_THAT(requestLines(), IsEmpty());
}

// --filter and --sort apply in every output mode, before --jq; a value they do not know is a
// usage error before anything is sent.
TEST_F(Productions, ListFilterAndSortInEveryMode) {
  // The order of creation matters: done, waiting, failed gives the default listing failed,
  // waiting, done. The titles beta, Alpha and gamma sort to waiting, done, failed instead, so a
  // --sort that had no effect would be noticed.
  const std::string done = doneProduction("beta");
  const std::string waiting = createProduction({{"metadata", {{"title", "Alpha"}}}});
  // Started without an input: the sandbox ends it in Error.
  const std::string failed = createProduction({{"metadata", {{"title", "gamma"}}}});
  post("/api/production/" + failed + "/start.json");
  // The production is read several times so that the sandbox can move it on. The assertion that
  // follows stops the test if it has not reached status 2, since the rows expected below depend on
  // it.
  for (int i = 0; i < 5; ++i) get("/api/production/" + failed + ".json");
  ASSERT_EQ(get("/api/production/" + failed + ".json")["status"], 2);

  // Returns the first cell of each row, the header included. A row without cells gives an empty
  // string, which fails the comparison instead of reading past the end of the row.
  auto firstColumn = [](const std::string& out) {
    std::vector<std::string> ids;
    for (auto& row : tableRows(out)) ids.push_back(row.empty() ? "" : row[0]);
    return ids;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> uuids;  // table rows in order
  };
  // The service lists the newest first.
  const std::vector<Case> cases = {
      {{}, {failed, waiting, done}},
      {{"--filter", "DONE"}, {done}},
      {{"--filter", "error"}, {failed}},
      {{"--filter", "waiting"}, {waiting}},
      {{"--sort", "title"}, {waiting, done, failed}},
      {{"--sort", "name"}, {waiting, done, failed}},
      {{"--sort", "Title"}, {waiting, done, failed}},
      {{"--sort", "date"}, {failed, waiting, done}},
      {{"--sort", "status"}, {failed, done, waiting}},
  };
  for (const auto& c : cases) {
    // Colour is off so that the cells hold plain text; the options of the case come after the
    // shared ones.
    std::vector<std::string> args = {"list", "--no-color"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto rows = firstColumn(r.out);
    // front() and erase() below need at least one row, so an empty table has to end the test here.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), "UUID");
    // The header has been checked and is taken off, which leaves the identifiers in the form the
    // cases list them.
    rows.erase(rows.begin());
    EXPECT_EQ(rows, c.uuids) << (c.args.empty() ? "" : c.args[0] + " " + c.args[1]);
  }
  auto table = tableRows(run({"list", "--no-color"}).out);
  // One header and three productions. This must be an ASSERT because the rows are indexed up to 3
  // below.
  ASSERT_EQ(table.size(), 4u);
  EXPECT_THAT(table[0], ElementsAre("UUID", "TITLE", "STATUS", "TYPE", "CREATED"));
  // Row 3 is the oldest production, as no sort was asked for. A finished status carries a dot
  // before its text, while the unstarted one in row 2 has none.
  EXPECT_THAT(table[3], ElementsAre(done, "beta", "\u25cf Done", "Single", "just now"));
  EXPECT_THAT(table[2],
              ElementsAre(waiting, "Alpha", "Production Not Started Yet", "Single", "just now"));

  // "processing" is a value the filter knows, but none of the three productions is in that state.
  // An empty selection is reported just like an empty account, with status 0.
  auto none = run({"list", "--filter", "processing"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No productions found.\n");

  // The JSON output holds the selected production alone, so filtering is not something the table
  // does while printing.
  auto js = run({"list", "--json", "--filter", "done", "--sort", "title"});
  auto parsed = json::parse(js.out);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["uuid"], done);
  // The long form --output-format json is sorted in the same way; the first element is the one
  // titled "Alpha", not the newest.
  auto sorted = json::parse(run({"list", "--output-format", "json", "--sort", "title"}).out);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0]["uuid"], waiting);
  // What a script would hand to delete: only the failed one.
  auto quiet = run({"list", "--quiet", "--filter", "error"});
  EXPECT_EQ(quiet.out, failed + "\n");
  // The expression would print three identifiers for the full list. One line shows that it
  // receives the list after the filter.
  auto jq = run({"list", "--jq", ".[].uuid", "--filter", "waiting"});
  EXPECT_EQ(jq.out, waiting + "\n");
  // The count is remembered instead of clearing the log; comparing it after the loop proves that
  // neither bad value caused a request.
  const std::size_t before = requestLines().size();
  // The first element spells out its type because the element type of the list is deduced from it;
  // the second can then be a plain brace list.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--filter", "finished"}, {"--sort", "size"}}) {
    // --quiet silences notices, yet a usage error must still be written to standard error in full.
    auto r = run({"list", "--quiet", bad[0], bad[1]});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, bad[0] == "--filter"
                         ? "Error: invalid --filter \"finished\": use done, error, processing or "
                           "waiting\n"
                         : "Error: invalid --sort \"size\": use date, title or status\n");
  }
  EXPECT_EQ(requestLines().size(), before);
  auto jsonl = run({"list", "--output-format", "jsonl"});
  // In jsonl the list has one line for each production, so three lines stand for the three created
  // above.
  EXPECT_EQ(lines(jsonl.out).size(), 3u);
  // Plain identifiers are no table: text mode shows the JSON.
  auto ids = run({"list", "--uuids-only"});
  // Three strings in braces make a JSON array, so this compares the order too: newest first.
  EXPECT_EQ(json::parse(ids.out), json({failed, waiting, done}));
  // Quiet, they are the identifiers to print.
  EXPECT_EQ(run({"list", "--uuids-only", "--quiet"}).out,
            failed + "\n" + waiting + "\n" + done + "\n");
}

// The steps build on one another: the same production is looked at unstarted, then started and
// finished, then published. Moving a step changes the state that the later ones expect.
TEST_F(Productions, ShowAndControl) {
  const std::string uuid = createProduction(
      {{"metadata", {{"title", "Episode 1"}}}, {"input_file", "https://example.com/e1.wav"}});

  auto shown = run({"get", uuid, "--no-color"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_THAT(shown.out, StartsWith("UUID:"));
  EXPECT_THAT(shown.out, HasSubstr("Episode 1"));
  EXPECT_THAT(shown.out, HasSubstr("Production Not Started Yet"));
  auto status = run({"status", uuid, "--no-color"});
  // status prints the same text as get, so both views have to change together.
  EXPECT_EQ(status.out, shown.out);
  EXPECT_EQ(run({"get", uuid, "--quiet"}).out, uuid + "\n");
  EXPECT_EQ(json::parse(run({"get", uuid, "--json"}).out)["uuid"], uuid);

  // A production that was never started is not waited for.
  auto notStarted = run({"wait", uuid, "--wait-interval", "0"});
  // Status 1 means that there is nothing to wait for; a wait that runs out of time gives 3 further
  // down. Scripts can tell the two apart.
  EXPECT_EQ(notStarted.code, 1);
  EXPECT_EQ(notStarted.out, "\n");
  EXPECT_THAT(notStarted.err, HasSubstr("is not processing"));

  // From here the log starts with the start request, which lets sent[0] be checked without knowing
  // how many polls follow it.
  clearRequests();
  auto started = run({"start", uuid, "--wait", "--wait-interval", "0", "--quiet"});
  EXPECT_EQ(started.code, 0) << started.err;
  // With --wait the identifier is still printed once, not once for the start and again at the end.
  EXPECT_EQ(started.out, uuid + "\n");
  auto sent = requestLines();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], "POST /api/production/" + uuid + "/start.json");
  // The state is read from the sandbox itself, so the test does not rest on what the command
  // claimed.
  EXPECT_EQ(get("/api/production/" + uuid + "/status.json")["status"], 3);

  // A production that has finished already can still be waited for: the command succeeds and
  // prints it.
  auto waited = run({"wait", uuid, "--json"});
  EXPECT_EQ(waited.code, 0) << waited.err;
  EXPECT_EQ(json::parse(waited.out)["status"], 3);

  clearRequests();
  auto published = run({"publish", uuid, "--quiet"});
  EXPECT_EQ(published.code, 0) << published.err;
  EXPECT_EQ(published.out, uuid + "\n");
  // ElementsAre allows one request and no more, so a quiet publish must not fetch the production
  // as well.
  EXPECT_THAT(requestLines(), ElementsAre("POST /api/production/" + uuid + "/publish.json"));

  auto timedOut = run({"wait", uuid, "--wait-timeout", "0"});
  // Running out of time has its own exit status, 3, and leaves standard output empty; the message
  // on standard error names the production.
  EXPECT_EQ(timedOut.code, 3);
  EXPECT_EQ(timedOut.out, "");
  EXPECT_THAT(timedOut.err, HasSubstr("Timeout waiting for production " + uuid));

  // stop needs a production that has been started, and the first one is past that point. It is
  // started by a direct request so that only stop is under test here.
  const std::string running = createProduction({{"input_file", "https://example.com/x.wav"}});
  post("/api/production/" + running + "/start.json");
  auto stopped = run({"stop", running, "--json"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(json::parse(stopped.out)["status"], 9);
}

// The identifier is well formed, so it passes the argument check and the 404 comes from the
// service. Each command must then turn it into status 1, the error first and both hint lines after
// it.
TEST_F(Productions, NotFoundHints) {
  for (const char* command : {"get", "start", "stop", "status", "publish"}) {
    auto r = run({command, "NoSuchProduction"});
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_THAT(r.err, StartsWith("Error: 404")) << command;
    EXPECT_THAT(r.err, HasSubstr("Hint: production \"NoSuchProduction\" not found\n")) << command;
    EXPECT_THAT(r.err, HasSubstr("Verify the UUID with: quillora list\n")) << command;
  }
  // Other failures carry no hint.
  auto unpublished = run({"publish", createProduction({})});
  // This production exists but was not started, so publishing it fails for another reason. Advice
  // to verify the UUID would mislead here.
  EXPECT_EQ(unpublished.code, 1);
  EXPECT_THAT(unpublished.err, Not(HasSubstr("Hint")));
}

TEST_F(Productions, DeleteConfirmation) {
  const std::string a = createProduction({}), b = createProduction({});
  // Creating the two productions went through the same sandbox, so the log is emptied before the
  // test looks for requests.
  clearRequests();

  // A pipe cannot answer: nothing is asked and nothing deleted.
  auto piped = run({"delete", a}, "y\n");
  // The input holds a "y", and it must not count as consent because it does not come from a
  // terminal. Status 2 marks a usage error.
  EXPECT_EQ(piped.code, 2);
  EXPECT_EQ(piped.err, "Error: --yes is required to confirm deletion\n");
  EXPECT_THAT(requestLines(), IsEmpty());

  // The check on piped input above still runs under Wine; the prompts below need a pseudo-terminal
  // and are left out there.
  SKIP_UNDER_WINE("pseudo-terminals");
  // Each pair is a prompt to expect and the answer to type. Several productions are asked about
  // once, by their number, and "n" ends the same way as a missing --yes.
  auto declined = box.runTerminal({"rm", a, b}, {{"Delete 2 productions? [y/N]: ", "n\n"}});
  EXPECT_EQ(declined.code, 2);
  EXPECT_THAT(declined.out, HasSubstr("--yes is required to confirm deletion"));
  EXPECT_THAT(requestLines(), IsEmpty());

  // For a single production the prompt names it instead of giving a number. The declined run left
  // it in place, so it can still be deleted now.
  auto confirmed =
      box.runTerminal({"delete", a}, {{"Delete production " + a + "? [y/N]: ", "y\n"}});
  EXPECT_EQ(confirmed.code, 0) << confirmed.out;
  EXPECT_THAT(confirmed.out, HasSubstr("Production " + a + " deleted"));
  // One DELETE for a is the whole log, so neither the question nor the earlier refusals sent
  // anything.
  EXPECT_THAT(requestLines(), ElementsAre("DELETE /api/production/" + a + ".json"));
}

// An unknown identifier is put between two real ones, and each output mode must report the two
// successes and the failure in its own way.
TEST_F(Productions, DeleteReportsEachOutcome) {
  // {a} and {b} stand for identifiers that are known only once the productions exist; fill() puts
  // them in.
  struct Case {
    std::vector<std::string> mode;
    std::string out;
    std::string errStart;
  };
  // By default the successes are notices on standard error. With --quiet they are bare identifiers
  // on standard output, and with --json they are not mentioned: the error object is all that is
  // written.
  for (const auto& c : std::vector<Case>{
           {{"--no-color"},
            "",
            "Production {a} deleted\nProduction {b} deleted\nError: deletion errors:\n  gone: 404"},
           {{"--quiet"}, "{a}\n{b}\n", "Error: deletion errors:\n  gone: 404"},
           {{"--json"}, "", "{\n  \"error_message\": \"deletion errors:\\n  gone: 404"},
       }) {
    // Every mode needs fresh productions because the run before has deleted its own.
    const std::string a = createProduction({}), b = createProduction({});
    // Replaces each placeholder, three characters long, until none is left. It works on a copy, so
    // the case itself keeps its placeholders.
    auto fill = [&](std::string s) {
      for (std::size_t p; (p = s.find("{a}")) != std::string::npos;) s.replace(p, 3, a);
      for (std::size_t p; (p = s.find("{b}")) != std::string::npos;) s.replace(p, 3, b);
      return s;
    };
    // "gone" stands in the middle so that b shows whether the command carries on after a failure.
    // --yes answers the confirmation, which could not be given without a terminal.
    std::vector<std::string> args = {"delete", a, "gone", b, "--yes"};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    auto r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, fill(c.out));
    // Standard error is compared by its start because the service's own wording follows the 404.
    EXPECT_THAT(r.err, StartsWith(fill(c.errStart))) << r.err;
    // The failure does not stop the deletions after it.
    EXPECT_EQ(get("/api/production/" + b + "/status.json")["status"], 99);
  }
}

// The layout depends on how many productions are named. Several get a folder each, named by UUID,
// so that equal file names cannot collide; a single one is saved straight into the directory.
TEST_F(Productions, DownloadIntoDirectories) {
  const std::string a = doneProduction("first"), b = doneProduction("second");

  auto two = run({"download", a, b, "--dir", "out"});
  EXPECT_EQ(two.code, 0) << two.err;
  EXPECT_TRUE(fs::exists(box.work() + "/out/" + a + "/first.mp3"));
  EXPECT_TRUE(fs::exists(box.work() + "/out/" + b + "/second.mp3"));

  auto one = run({"dl", a, "--dir", "single"});
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_TRUE(fs::exists(box.work() + "/single/first.mp3"));
  // In text mode a download writes nothing to standard output; its progress goes to standard
  // error.
  EXPECT_EQ(one.out, "");

  // The configured directory stands in for --dir.
  box.writeFile(box.configPath(), R"({"download_dir": "configured"})");
  // A relative directory from the configuration is resolved against the working directory, as
  // --dir is.
  EXPECT_EQ(run({"download", b}).code, 0);
  EXPECT_TRUE(fs::exists(box.work() + "/configured/second.mp3"));

  // One failing production does not stop the others; each failure names its production.
  auto partial = run({"download", "gone", a, "--dir", "partial", "--format", "flac"});
  // Both productions fail, each at its own stage: "gone" when it is looked up, and a when its
  // files are selected, as it has no flac. One failure is enough for status 1.
  EXPECT_EQ(partial.code, 1);
  EXPECT_THAT(partial.err, HasSubstr("Error: download errors:\n  gone: getting production: 404"));
  EXPECT_THAT(partial.err, HasSubstr("\n  " + a + ": no output files matching format \"flac\"\n"));
  // The format is matched without regard to case, so "MP3" finds the mp3 file. With one production
  // named there is no UUID folder.
  auto formats = run({"download", a, "--dir", "partial", "--format", "MP3"});
  EXPECT_EQ(formats.code, 0) << formats.err;
  EXPECT_TRUE(fs::exists(box.work() + "/partial/first.mp3"));
}

// The binary: a production whose files are not made yet fails, says where it stands and how to
// wait for it, and leaves no folder; among several it joins the others' failures.
TEST_F(Productions, DownloadOfAProductionNotDoneFails) {
  // It has an input and an output format but no start action, so it stays unstarted and has no
  // files.
  const std::string idle = createProduction(
      {{"input_file", "https://example.com/a.wav"}, {"output_files", {{{"format", "mp3"}}}}});
  const std::string done = doneProduction("ready");
  // The same sentence must appear in the text error, in the JSON object and in the joined list, so
  // it is built once.
  const std::string message =
      "production " + idle + " has no files ready to download (status: Production Not Started Yet)";
  const std::string hint = "Wait for it to finish with: quillora wait " + idle;

  auto text = box.run({"download", idle, "--dir", "out"});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "Error: " + message + "\n  Hint: " + hint + "\n");
  // The directory must not be created before it is known that there is something to save.
  EXPECT_FALSE(fs::exists(box.work() + "/out"));

  auto asJSON = box.run({"download", idle, "--dir", "out", "--json"});
  EXPECT_EQ(asJSON.code, 1);
  // Standard output still holds valid JSON, an empty list, so a script can parse it before looking
  // at the exit status.
  EXPECT_EQ(json::parse(asJSON.out), json::array());
  // The JSON error carries the hint in a field of its own instead of adding it to the message.
  json reported = json::parse(asJSON.err);
  EXPECT_EQ(reported["error_message"], message);
  EXPECT_EQ(reported["hint"], hint);
  EXPECT_FALSE(fs::exists(box.work() + "/out"));

  auto both = box.run({"download", idle, done, "--dir", "multi"});
  EXPECT_EQ(both.code, 1);
  EXPECT_THAT(both.err, HasSubstr("Error: download errors:\n  " + idle + ": " + message + "\n"));
  // A hint speaks about one production, so it is left out when failures are joined into a list.
  EXPECT_THAT(both.err, Not(HasSubstr("Hint:")));
  // The folder of the finished production is the only one; the failed one leaves no empty folder
  // beside it.
  EXPECT_THAT(filesIn(box.work() + "/multi"), ElementsAre(done));
  EXPECT_THAT(filesIn(box.work() + "/multi/" + done), ElementsAre("ready.mp3"));
}

// The binary: the files on disk after a download, for scripts: one JSON list in --json, the
// same list on one line in jsonl, the paths alone when quiet.
TEST_F(Productions, DownloadListsTheSavedFiles) {
  // Two formats make the order of the saved files visible, and "action": "start" creates and
  // starts the production in one request.
  const std::string uuid =
      createProduction({{"input_file", "https://example.com/two.wav"},
                        {"output_files", {{{"format", "mp3"}}, {{"format", "flac"}}}},
                        {"action", "start"}});
  // Each read gives the sandbox a chance to move on, 20 times at most. If status 3 is not reached,
  // the download below fails and its ASSERT reports that.
  for (int i = 0; i < 20; ++i)
    if (get("/api/production/" + uuid + "/status.json")["status"] == 3) break;

  auto r = box.run({"download", uuid, "--dir", "out", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json list = json::parse(r.out);
  ASSERT_TRUE(list.is_array()) << r.out;
  std::vector<std::string> formats, names;
  for (const json& f : list) {
    const std::string path = localPath(f["path"]);
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    // The reported size is held against the file on disk, so it must be what was written and not
    // just what the service announced.
    EXPECT_EQ(f["bytes"].get<std::uintmax_t>(), fs::file_size(path)) << path;
    EXPECT_EQ(fs::path(path).parent_path(), box.work() + "/out");
    formats.push_back(f["format"]);
    names.push_back(fs::path(path).filename());
  }
  // The list keeps the order in which the formats were requested. The names are compared without
  // order, because a directory listing follows its own.
  EXPECT_THAT(formats, ElementsAre("mp3", "flac"));
  // Every file in the directory is in the list and the other way round, which also rules out
  // leftovers of an unfinished download.
  EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(filesIn(box.work() + "/out")));
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("two.mp3", "two.flac"));

  // This local hides the lines() helper for the rest of the test.
  auto lines = box.run({"download", uuid, "--dir", "jl", "--output-format", "jsonl"});
  ASSERT_EQ(lines.code, 0) << lines.err;
  // In jsonl the whole download list is one line, unlike the list command, which writes a line for
  // each production.
  EXPECT_EQ(std::count(lines.out.begin(), lines.out.end(), '\n'), 1) << lines.out;
  json again = json::parse(lines.out);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]["path"], shownPath(box.work() + "/jl/two.mp3"));
  EXPECT_EQ(again[1]["bytes"], list[1]["bytes"]);

  auto quiet = box.run({"download", uuid, "--dir", "q", "-q"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  // The paths come in the same order as in the JSON list, one to a line, with nothing else between
  // them.
  EXPECT_EQ(quiet.out, shownPath(box.work() + "/q/two.mp3") + "\n" +
                           shownPath(box.work() + "/q/two.flac") + "\n");
}

// The binary: a second run with --skip-existing keeps the file it made; a file of another size
// under the name is not taken for it.
TEST_F(Productions, DownloadSkipsFilesAlreadyThere) {
  const std::string uuid = doneProduction("again");
  const std::string path = box.work() + "/out/again.mp3";
  // With nothing on disk yet, --skip-existing changes nothing: the file is fetched and reported as
  // saved.
  auto first = box.run({"download", uuid, "--dir", "out", "--skip-existing"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("Saved: " + shownPath(path) + "\n"));

  auto second = box.run({"download", uuid, "--dir", "out", "--skip-existing", "--json"});
  EXPECT_EQ(second.code, 0) << second.err;
  // The JSON modes keep standard error for a failure.
  EXPECT_EQ(second.err, "");
  // A second fetch would have left a numbered copy, so a single file proves that the first was
  // kept.
  EXPECT_THAT(filesIn(box.work() + "/out"), ElementsAre("again.mp3"));
  // A kept file is listed like a new one, with size and hash, so a script need not care which of
  // the two happened.
  EXPECT_EQ(json::parse(second.out),
            json::array({{{"format", "mp3"},
                          {"path", shownPath(path)},
                          {"bytes", fs::file_size(path)},
                          {"sha256", *quillora::fs::Sha256OfFile(path)}}}));

  // The replacement is 10 bytes long. The name still matches, but the size no longer does.
  box.writeFile(path, "older take");
  auto third = box.run({"download", uuid, "--dir", "out", "--skip-existing"});
  EXPECT_EQ(third.code, 0) << third.err;
  EXPECT_THAT(third.err, Not(HasSubstr("Skipped")));
  // The new download takes a free name, "again (1).mp3", instead of overwriting the local file,
  // whose contents are checked next.
  EXPECT_THAT(filesIn(box.work() + "/out"), ElementsAre("again (1).mp3", "again.mp3"));
  EXPECT_EQ(box.readFile(path), "older take");
}

// Each command line must be turned down while it is being read: status 2, an error on standard
// error, nothing on standard output and no request.
TEST_F(Productions, UsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    // This is the start of the message after "Error: "; the rest may follow, such as the list of
    // permitted characters.
    std::string message;
  };
  // In the delete row with three identifiers the bad one comes last. All of them are therefore
  // checked before the first is deleted, or the log would not be empty.
  const std::vector<Case> cases = {
      {{"get", "abc/def"}, "invalid argument \"abc/def\": must contain only alphanumeric"},
      {{"delete", "A", "B", "c.d"}, "invalid argument \"c.d\""},
      {{"delete"}, "requires at least 1 arg(s), only received 0"},
      {{"download"}, "requires at least 1 arg(s), only received 0"},
      {{"wait", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"list", "extra"}, "unknown command \"extra\" for \"quillora list\""},
      {{"lst"}, "unknown command \"lst\" for \"quillora\"\n\nDid you mean this?\n\tlist\n"},
      {{"preset", "create"}, "--name is required for preset create"},
      {{"preset", "create", "--name", "X", "--chapter", "0=Intro"},
       "presets do not support --chapter"},
      {{"preset", "update", "P", "--cut", "1:2"}, "presets do not support --cut"},
      {{"preset", "delete", "P"}, "--yes is required to confirm deletion"},
      {{"track", "remove", "a/b", "x"}, "invalid argument \"a/b\""},
      {{"track", "add", "P"}, "--track is required"},
      {{"track", "update", "P", "host"}, "--track is required"},
      {{"track", "add", "P", "--track", "file=a.wav"}, "--track requires 'id' key for track add"},
      {{"webhook", "add", "a/b", "https://example.com/hook"},
       "invalid uuid \"a/b\": must contain only alphanumeric characters, hyphens, and "
       "underscores"},
      {{"webhook", "add", "P"}, "accepts 2 arg(s), received 1"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_THAT(r.err, StartsWith("Error: " + c.message)) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  // The log is checked once for all cases. No clearing is needed because this test creates no
  // productions of its own.
  EXPECT_THAT(requestLines(), IsEmpty());
}

}  // namespace
}  // namespace quillora::test
