// The webhook group in process against quillora-sandbox.
#include <gmock/gmock.h>

#include "e2e/manage_fixture.hpp"
#include "support/test_server.hpp"

namespace quillora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Webhooks = Manage;

// Checks the webhook commands by their exact output, their exit status and the requests the
// sandbox recorded. Productions and their addresses are set up through the sandbox's own API, so
// listing is tested without relying on the add command. Adding and removing share one production,
// whose addresses carry over from step to step. The last test uses a scripted server to make the
// read after a removal fail.
TEST_F(Webhooks, ListInEachMode) {
  const std::string none = createProduction({});
  const std::string one = createProduction({});
  const std::string two = createProduction({});
  post("/api/production/" + one + "/webhook.json", {{"webhook", "http://127.0.0.1:9/a"}});
  // A second POST adds to the first address instead of replacing it, which gives the production
  // with two.
  for (const char* url : {"http://127.0.0.1:9/a", "http://127.0.0.1:9/b"})
    post("/api/production/" + two + "/webhook.json", {{"webhook", url}});

  struct Case {
    std::string uuid;
    std::vector<std::string> mode;
    std::string out;
  };
  // The shape follows the number of addresses: one is a plain string, two are a list, none is
  // null. Without a flag these print as the bare address, a bracketed line and a JSON object; only
  // --quiet prints nothing for none.
  for (const auto& c : std::vector<Case>{
           {one, {}, "http://127.0.0.1:9/a\n"},
           {one, {"--quiet"}, "http://127.0.0.1:9/a\n"},
           {two, {}, "[http://127.0.0.1:9/a http://127.0.0.1:9/b]\n"},
           {none, {}, "{\n  \"webhook\": null\n}\n"},
           {none, {"--quiet"}, ""},
           {one, {"--json"}, "{\n  \"webhook\": \"http://127.0.0.1:9/a\"\n}\n"},
           {two,
            {"--output-format", "jsonl"},
            "{\"webhook\":[\"http://127.0.0.1:9/a\",\"http://127.0.0.1:9/b\"]}\n"},
       }) {
    std::vector<std::string> args = {"webhook", "list", c.uuid};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }

  auto missing = run({"webhook", "list", "NoSuch"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, HasSubstr("Hint: production \"NoSuch\" not found\n"));
}

TEST_F(Webhooks, AddAndRemove) {
  const std::string uuid = createProduction({});
  clearRequests();
  auto added = run({"webhook", "add", uuid, "http://127.0.0.1:9/a", "--no-color"});
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "");
  EXPECT_EQ(added.err, "Webhook added to production " + uuid + "\n");
  auto quiet = run({"webhook", "add", uuid, "http://127.0.0.1:9/b", "--quiet"});
  EXPECT_EQ(quiet.out, uuid + "\n");
  // Taken before the rejected address below is sent, so exactly the two successful adds are
  // counted.
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"], json({{"webhook", "http://127.0.0.1:9/a"}}));
  // The service, not the client, judges an address.
  auto bad = run({"webhook", "add", uuid, "not an address"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, HasSubstr("400"));

  clearRequests();
  // Both addresses are set at this point. Removing the first leaves one, which comes back as a
  // string and not as a list of one.
  auto one = run({"webhook", "remove", uuid, "--url", "http://127.0.0.1:9/a", "--json"});
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(json::parse(one.out), json({{"webhook", "http://127.0.0.1:9/b"}}));
  const std::string path = "/api/production/" + uuid + "/webhook.json";
  // The removal is followed by a read, whose answer is what --json prints.
  EXPECT_THAT(requestLines(), ElementsAre("DELETE " + path, "GET " + path));
  EXPECT_EQ(requests()[0]["body"], json({{"webhook", "http://127.0.0.1:9/a"}}));

  clearRequests();
  auto all = run({"webhook", "remove", uuid, "--no-color"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.err, "Webhook removed from production " + uuid + "\n");
  auto sentAll = requests();
  ASSERT_EQ(sentAll.size(), 2u);
  // A DELETE without a body removes every address; with --url the body names the one to remove.
  EXPECT_FALSE(sentAll[0].contains("body"));
  EXPECT_EQ(get(path)["webhook"], nullptr);

  auto missing = run({"webhook", "remove", "NoSuch", "--quiet"});
  EXPECT_EQ(missing.code, 1);
  // --quiet silences only the normal output; the hint still reaches standard error.
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, HasSubstr("Hint: production \"NoSuch\" not found\n"));
}

TEST_F(Webhooks, FailedRereadAfterRemovalStillSucceeds) {
  TestServer fake;
  fake.ok("DELETE", "/api/production/P/webhook.json", "null");
  // The removal itself has worked, so a failed read must not turn it into an error. The output
  // falls back to a null webhook in both JSON modes.
  fake.answer("GET", "/api/production/P/webhook.json", 500, "oops");
  box.env["QUILLORA_BASE_URL"] = fake.url();
  auto js = run({"webhook", "remove", "P", "--json"});
  EXPECT_EQ(js.code, 0) << js.err;
  EXPECT_EQ(js.out, "{\n  \"webhook\": null\n}\n");
  auto jsonl = run({"webhook", "remove", "P", "--output-format", "jsonl"});
  EXPECT_EQ(jsonl.out, "{\"webhook\":null}\n");
}

}  // namespace
}  // namespace quillora::test
