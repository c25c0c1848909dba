// The scripted test server holds tests to what they script: requests nothing answers and stubs
// nothing asks for fail the test that owns the server.
#include "support/test_server.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace quillora::test {
namespace {

TEST(TestServer, UnansweredRequestFailsTheTest) {
  // The macro wants exactly one failure, raised on this thread. The stub is therefore requested
  // too, or its own unused report would be a second one.
  EXPECT_NONFATAL_FAILURE(
      {
        TestServer server;
        server.ok("GET", "/api/user.json", "{}");
        httplib::Client client(server.url());
        client.Get("/api/user.json");
        client.Get("/api/services.json?limit=2");
      },
      "the test server had nothing to answer GET /api/services.json?limit=2");
}

TEST(TestServer, UnusedStubFailsTheTest) {
  // The server lives inside the block, so its destructor also runs while failures are being
  // caught.
  EXPECT_NONFATAL_FAILURE(
      {
        TestServer server;
        server.ok("GET", "/api/user.json", "{}");
        server.answer("DELETE", "/api/production/P1.json", 200, "{}");
        httplib::Client(server.url()).Get("/api/user.json");
      },
      "the test server's stub DELETE /api/production/P1.json was never requested");
}

TEST(TestServer, StubsMatchWithOrWithoutTheQueryAndSetupHandlersComeFirst) {
  TestServer server([](httplib::Server& http) {
    http.Get("/raw", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("raw", "text/plain");
    });
  });
  // A stub without a query answers a request that has one, here ?limit=5; the POST stub below
  // names its query and is requested with the same one.
  server.ok("GET", "/api/productions.json", "[]");
  server.answer("POST", "/api/productions.json?x=1", 201, "{}");
  httplib::Client client(server.url());
  EXPECT_EQ(client.Get("/raw")->body, "raw");
  // The stub was given only [], so ok itself adds the status_code and data wrapper.
  EXPECT_EQ(client.Get("/api/productions.json?limit=5")->body, R"({"status_code":200,"data":[]})");
  EXPECT_EQ(client.Post("/api/productions.json?x=1", "{}", "application/json")->status, 201);
  auto seen = server.requests();
  // Stops the test here if the count is off, since seen[1] is read next. The three include /raw,
  // so requests served by setup handlers are recorded too.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].path, "/api/productions.json");
  EXPECT_EQ(seen[1].target, "/api/productions.json?limit=5");
}

}  // namespace
}  // namespace quillora::test
