// The built quillora against a fresh quillora-sandbox, with a direct line to the sandbox for
// setting up records and reading what it received.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/cli_runner.hpp"
#include "e2e/sandbox_process.hpp"

namespace quillora::test {

using nlohmann::json;

// The cells of a printed table, header first, separator left out. Cells are told apart by
// the four spaces between columns, so a test keeps its cells non-empty.
inline std::vector<std::vector<std::string>> tableRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '-') continue;
    std::vector<std::string> cells;
    std::size_t pos = line.find_first_not_of(' ');
    while (pos != std::string::npos && pos < line.size()) {
      std::size_t gap = line.find("    ", pos);
      std::string cell = line.substr(pos, gap == std::string::npos ? gap : gap - pos);
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      cells.push_back(cell);
      pos = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

class Manage : public ::testing::Test {
 protected:
  explicit Manage(bool faults = false) : server(options(faults)), direct(server.baseUrl()) {
    direct.set_default_headers({{"Authorization", "Bearer " + server.apiKey()}});
    direct.set_read_timeout(10);
    box.env["QUILLORA_API_KEY"] = server.apiKey();
    box.env["QUILLORA_BASE_URL"] = server.baseUrl();
  }

  // The data of a sandbox answer; fails the test on an error envelope.
  json call(const httplib::Result& res) {
    if (!res) {
      ADD_FAILURE() << "no answer from the sandbox";
      return json();
    }
    json env = json::parse(res->body, nullptr, false);
    EXPECT_EQ(env.value("status_code", 0), 200) << res->body;
    return env.value("data", json());
  }
  json get(const std::string& path) { return call(direct.Get(path)); }
  json post(const std::string& path, const json& body = json::object()) {
    return call(direct.Post(path, body.dump(), "application/json"));
  }

  std::string createProduction(const json& body) {
    return post("/api/productions.json", body)["uuid"].get<std::string>();
  }
  // A production that has run to Done, with one mp3 output.
  std::string doneProduction(const std::string& title) {
    std::string uuid = createProduction({{"metadata", {{"title", title}}},
                                         {"input_file", "https://example.com/" + title + ".wav"},
                                         {"output_files", {{{"format", "mp3"}}}},
                                         {"action", "start"}});
    for (int i = 0; i < 20; ++i)
      if (get("/api/production/" + uuid + "/status.json")["status"] == 3) break;
    return uuid;
  }

  // What the sandbox received from the client since the last clear.
  json requests() { return get("/_sandbox/requests"); }
  void clearRequests() { call(direct.Delete("/_sandbox/requests")); }
  // "METHOD path?query" of each request, in order.
  std::vector<std::string> requestLines() {
    std::vector<std::string> lines;
    for (auto& r : requests()) {
      std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
      if (r.contains("query") && r["query"].is_string() && !r["query"].get<std::string>().empty())
        line += "?" + r["query"].get<std::string>();
      lines.push_back(line);
    }
    return lines;
  }
  void addFault(const json& rule) { post("/_sandbox/faults", rule); }

  CliResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return box.run(args, input);
  }

  quillora::testing::Sandbox server;
  httplib::Client direct;
  Sandbox box;

 private:
  static quillora::testing::SandboxOptions options(bool faults) {
    quillora::testing::SandboxOptions o;
    o.faults = faults;
    return o;
  }
};

}  // namespace quillora::test
