// quillora's command tree, run in process, against a fresh quillora-sandbox, with a direct line
// to the sandbox for setting up records and reading what it received. Terminal runs go through
// the built binary (box.runTerminal).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/command_harness.hpp"
#include "support/sandbox_process.hpp"

namespace quillora::test {

using nlohmann::json;

// The cells of a printed table, header first, separator left out. Cells are told apart by
// the four spaces between columns, so a test keeps its cells non-empty.
std::vector<std::vector<std::string>> tableRows(const std::string& text);

class Manage : public ::testing::Test {
 protected:
  explicit Manage(bool faults = false);

  // The data of a sandbox answer; fails the test on an error envelope.
  json call(const httplib::Result& res);
  json get(const std::string& path) { return call(direct.Get(path)); }
  json post(const std::string& path, const json& body = json::object()) {
    return call(direct.Post(path, body.dump(), "application/json"));
  }

  std::string createProduction(const json& body) {
    return post("/api/productions.json", body)["uuid"].get<std::string>();
  }
  // A production that has run to Done, with one mp3 output.
  std::string doneProduction(const std::string& title);

  // What the sandbox received from the client since the last clear.
  json requests() { return get("/_sandbox/requests"); }
  void clearRequests() { call(direct.Delete("/_sandbox/requests")); }
  // "METHOD path?query" of each request, in order.
  std::vector<std::string> requestLines();
  void addFault(const json& rule) { post("/_sandbox/faults", rule); }

  // Runs in process with the box's home, environment and the wall clock, standard input from
  // `input`.
  CliResult run(const std::vector<std::string>& args, const std::string& input = "");

  SandboxProcess server;
  httplib::Client direct;
  CliRunner box;
};

}  // namespace quillora::test
