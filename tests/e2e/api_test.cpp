// `quillora api` through the built binary against quillora-sandbox: reading a list, creating with
// fields, following pages, the service's errors and --jq.
#include <gmock/gmock.h>

#include "e2e/manage_fixture.hpp"

namespace quillora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Api = Manage;

TEST_F(Api, CreatesWithFieldsListsAndFollowsPages) {
  for (const char* title : {"One", "Two", "Three"}) {
    auto made = box.run({"api", "productions.json", "-f", std::string("metadata[title]=") + title,
                         "-F", "metadata[season]=2", "--jq", ".metadata"});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(json::parse(made.out), json({{"title", title}, {"season", 2}}));
  }
  auto posts = requests();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0]["method"], "POST");
  EXPECT_EQ(posts[0]["body"], json({{"metadata", {{"season", 2}, {"title", "One"}}}}));

  // A plain GET, its fields in the query; the answer is the envelope's data, keys sorted.
  clearRequests();
  auto listed = box.run({"api", "/api/productions.json", "-X", "GET", "-F", "limit=1"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  json list = json::parse(listed.out);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["metadata"]["title"], "Three");
  EXPECT_LT(listed.out.find("\"algorithms\""), listed.out.find("\"uuid\""));
  EXPECT_THAT(requestLines(), ElementsAre("GET /api/productions.json?limit=1"));

  // Pages of two until an empty one, merged into one array in order.
  clearRequests();
  auto paged =
      box.run({"api", "productions.json?limit=2", "--paginate", "--jq", ".[].metadata.title"});
  ASSERT_EQ(paged.code, 0) << paged.err;
  EXPECT_EQ(paged.out, "Three\nTwo\nOne\n");
  EXPECT_THAT(requestLines(), ElementsAre("GET /api/productions.json?limit=2&offset=0",
                                          "GET /api/productions.json?limit=2&offset=2",
                                          "GET /api/productions.json?limit=2&offset=3"));

  // JSONL: a line per item.
  auto lines = box.run({"api", "productions.json", "--paginate", "-F", "limit=2", "--output-format",
                        "jsonl", "--jq", ".metadata.title"});
  ASSERT_EQ(lines.code, 0) << lines.err;
  EXPECT_EQ(lines.out, "Three\nTwo\nOne\n");
}

TEST_F(Api, ServiceErrorsFailWithTheirMessage) {
  auto missing = box.run({"api", "production/nope.json"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, HasSubstr("Production nope not found."));

  // In the JSON modes the failure is a JSON object on standard error, and still exit 1.
  auto invalid = box.run({"api", "productions.json", "-X", "GET", "-f", "limit=x", "--json"});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_EQ(invalid.out, "");
  json err = json::parse(invalid.err, nullptr, false);
  ASSERT_FALSE(err.is_discarded()) << invalid.err;
  EXPECT_THAT(err.dump(), HasSubstr("Enter a whole number of 0 or more."));

  // A list of something that is not a list cannot be paged.
  auto single = box.run({"api", "user.json", "--paginate"});
  EXPECT_EQ(single.code, 1);
  EXPECT_THAT(single.err, HasSubstr("--paginate needs a list"));
}

}  // namespace
}  // namespace quillora::test
