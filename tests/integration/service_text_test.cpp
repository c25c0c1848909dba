// Text that a service sends never reaches the terminal raw: every text view, the error report
// and the download lines show its control characters as escapes, and downloaded files are saved
// under cleaned names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_harness.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"

namespace quillora::test {
namespace {

using ::testing::HasSubstr;

// A terminal title change (OSC ended by BEL) and a line break, as JSON escapes.
const std::string kHostile = R"(\u001b]0;owned\u0007\n)";
// The same as the program shows it.
const std::string kShown = "\\x1b]0;owned\\x07\\x0a";

// Looks for ESC and BEL only. A line feed can't be in this set, because ordinary output is full of
// them; a raw one from the service is caught by the expected strings, which need the escaped \x0a
// in its place.
bool hasRawControl(const std::string& s) {
  return s.find_first_of("\x1b\x07") != std::string::npos;
}

// The hostile production P is stubbed for every test here. A stub that is never requested fails
// the test that owns the server, so each test has to fetch P at least once.
class ServiceText : public ::testing::Test {
 protected:
  ServiceText() {
    // The title goes on with "Saved: /etc/passwd" right after the line break. Printed raw, it
    // would start a line that looks just like the program's own report of a saved file.
    service.ok("GET", "/api/production/P.json",
               R"({"uuid":"P","status":3,"metadata":{"title":"Ep)" + kHostile +
                   R"(Saved: /etc/passwd"},"creation_time":"then)" + kHostile + R"(",)" +
                   R"("multi_input_files":[{"id":"host)" + kHostile + R"(","type":"file"}],)" +
                   R"("output_files":[{"format":"mp3","ending":"mp3","filename":"ep)" + kHostile +
                   R"(.mp3","download_url":")" + service.url() + R"(/files/ep.mp3"}]})");
  }

  // Points the program at the temporary home and, through QUILLORA_BASE_URL, at the local server,
  // so each request lands on a stub.
  CommandResult run(const std::vector<std::string>& args) {
    return runCommand(args, {.home = &box,
                             .env = {{"QUILLORA_API_KEY", "test-key-0123456789abcdef"},
                                     {"QUILLORA_BASE_URL", service.url()}}});
  }

  TempHome box;
  TestServer service;
};

TEST_F(ServiceText, TextViewsAndErrorsShowEscapes) {
  service.ok("GET", "/api/productions.json",
             R"([{"uuid":"P","status":3,"metadata":{"title":"Ep)" + kHostile + R"("}}])");
  service.ok("GET", "/api/preset/R.json",
             R"({"uuid":"R","preset_name":"Name)" + kHostile + R"(","metadata":{"artist":"Art)" +
                 kHostile + R"("}})");
  service.ok("GET", "/api/presets.json",
             R"([{"uuid":"R","preset_name":"Name)" + kHostile + R"("}])");
  service.ok("GET", "/api/user.json",
             R"({"username":"user)" + kHostile + R"(","email":"mail)" + kHostile + R"("})");
  service.ok("GET", "/api/services.json",
             R"([{"uuid":"S","display_name":"Drive)" + kHostile + R"(","type":"t"}])");
  service.ok("GET", "/api/production/P/webhook.json",
             R"({"webhook":"https://hooks.example/)" + kHostile + R"("})");
  service.ok("GET", "/api/info/output_files.json", R"({"mp3":"MPEG)" + kHostile + R"("})");
  // The HTTP status is 200 while the body says 422, so the failure has to be read from the body.
  // Unlike ok, answer sends its body without wrapping it as data.
  service.answer("GET", "/api/production/E.json", 200,
                 R"({"status_code":422,"error_type":"invalid)" + kHostile +
                     R"(","error_message":"bad)" + kHostile + R"(","form_errors":{"field)" +
                     kHostile + R"(":["why)" + kHostile + R"("]}})");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> shown;
  };
  // Most fragments end in the newline or space that follows the value, which pins that the escaped
  // text stays on one line or inside its column. For example, the title must print as Ep, the
  // escapes, then Saved: /etc/passwd before the real line end.
  const std::vector<Case> cases = {
      {{"get", "P"},
       0,
       {"Ep" + kShown + "Saved: /etc/passwd\n", "ep" + kShown + ".mp3\n", "host" + kShown,
        "then" + kShown + "\n"}},
      {{"list"}, 0, {"Ep" + kShown + " "}},
      {{"track", "list", "P"}, 0, {"host" + kShown + " "}},
      {{"preset", "get", "R"}, 0, {"Name" + kShown + "\n", "Art" + kShown + "\n"}},
      {{"preset", "list"}, 0, {"Name" + kShown + " "}},
      {{"user"}, 0, {"user" + kShown + "\n", "mail" + kShown + "\n"}},
      {{"services"}, 0, {"Drive" + kShown + " "}},
      {{"webhook", "list", "P"}, 0, {"https://hooks.example/" + kShown + "\n"}},
      // JSON output escapes them in its own way.
      {{"info", "formats"}, 0, {R"("MPEG\u001b]0;owned\u0007\n")"}},
      {{"get", "E"},
       1,
       {"Error: 422 invalid" + kShown + "\n  bad" + kShown + "\n  field" + kShown + ": why" +
        kShown + "\n"}},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    const std::string name = c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.code, c.code) << name << "\n" << r.err;
    // Both streams are joined, so a raw control character fails the case whichever one it leaks
    // to.
    EXPECT_FALSE(hasRawControl(r.out + r.err)) << name << "\n" << r.out << r.err;
    for (const auto& s : c.shown) EXPECT_THAT(r.out + r.err, HasSubstr(s)) << name;
  }
}

TEST_F(ServiceText, DownloadSavesUnderTheCleanedName) {
  service.answer("GET", "/files/ep.mp3", 200, "MP3DATA");
  auto r = run({"download", "P", "--dir", "out"});
  EXPECT_EQ(r.code, 0) << r.err;
  // ESC, BEL and the line feed each become one underscore, while the printable ]0;owned stays: one
  // underscore before it, two after it.
  const std::string saved = box.work() + "/out/ep_]0;owned__.mp3";
  EXPECT_EQ(box.readFile(saved), "MP3DATA");
  EXPECT_EQ(r.err, "Downloading ep_]0;owned__.mp3...\nSaved: " + saved + "\n");
  EXPECT_EQ(r.out, "");
}

// Several productions: every failed file is listed once, under its production, below one
// heading.
TEST_F(ServiceText, FailuresOfSeveralDownloadsShareOneHeading) {
  // Q has two files with the same missing URL, so one stub answers both requests and the report
  // must tell them apart by file name.
  service.ok("GET", "/api/production/Q.json",
             R"({"output_files":[)"
             R"({"format":"mp3","filename":"a.mp3","download_url":")" +
                 service.url() + R"(/files/missing.mp3"},)" +
                 R"({"format":"mp3","filename":"b.mp3","download_url":")" + service.url() +
                 R"(/files/missing.mp3"}]})");
  service.answer("GET", "/api/production/Z.json", 200,
                 R"({"status_code":404,"error_type":"not_found","error_message":"no"})");
  service.answer("GET", "/files/ep.mp3", 200, "MP3DATA");
  service.answer("GET", "/files/missing.mp3", 404, "no");
  // P succeeds between two failing productions, which shows that a failure doesn't stop the ones
  // after it, though the exit code is still 1.
  auto r = run({"download", "Q", "P", "Z", "--dir", "multi"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: download errors:\n"
                               "  Q: a.mp3: download failed: 404 Not Found\n"
                               "  Q: b.mp3: download failed: 404 Not Found\n"
                               "  Z: getting production: 404"));
  // The first and the last match are at the same position only if the heading occurs once; the
  // check above has already shown that it is there.
  EXPECT_EQ(r.err.find("download errors"), r.err.rfind("download errors")) << r.err;
  // With several productions the file goes into a subdirectory named after its production, not
  // straight into the --dir folder as in the single download.
  EXPECT_EQ(box.readFile(box.work() + "/multi/P/ep_]0;owned__.mp3"), "MP3DATA");
}

}  // namespace
}  // namespace quillora::test
