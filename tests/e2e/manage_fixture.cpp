/*
 * Each test gets its own sandbox, and both the in-process commands and the direct HTTP client are
 * pointed at it with the same key. Data goes in through the direct client or through run(), and
 * comes back out as unwrapped answers, request lines or table cells. The request log is shared
 * within a test, so clear it before the step whose traffic is checked.
 */
#include "e2e/manage_fixture.hpp"

namespace quillora::test {

namespace {

SandboxOptions options(bool faults) {
  SandboxOptions o;
  o.faults = faults;
  return o;
}

}  // namespace

std::vector<std::vector<std::string>> tableRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // A leading dash marks the separator, wherever the line stands in the text.
    if (line.empty() || line[0] == '-') continue;
    std::vector<std::string> cells;
    std::size_t pos = line.find_first_not_of(' ');
    while (pos != std::string::npos && pos < line.size()) {
      // Padding wider than four is skipped whole: in "ab" plus six spaces plus "cd", the gap is at
      // 2 and the next cell starts at 8.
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

// The server member is declared before the client, so its address exists when the client is built.
Manage::Manage(bool faults) : server(options(faults)), direct(server.baseUrl()) {
  direct.set_default_headers({{"Authorization", "Bearer " + server.apiKey()}});
  direct.set_read_timeout(10);
  box.env["QUILLORA_API_KEY"] = server.apiKey();
  box.env["QUILLORA_BASE_URL"] = server.baseUrl();
}

CliResult Manage::run(const std::vector<std::string>& args, const std::string& input) {
  // The wall clock, as the program has: waits and timeouts count real time against the sandbox.
  CommandResult r = runCommand(args, {.stdinText = input, .home = &box, .clock = &systemClock()});
  return {r.code, std::move(r.out), std::move(r.err)};
}

json Manage::call(const httplib::Result& res) {
  // Transport failure yields null data, and the test carries on.
  if (!res) {
    ADD_FAILURE() << "no answer from the sandbox";
    return json();
  }
  json env = json::parse(res->body, nullptr, false);
  EXPECT_EQ(env.value("status_code", 0), 200) << res->body;
  return env.value("data", json());
}

std::string Manage::doneProduction(const std::string& title) {
  std::string uuid = createProduction({{"metadata", {{"title", title}}},
                                       {"input_file", "https://example.com/" + title + ".wav"},
                                       {"output_files", {{{"format", "mp3"}}}},
                                       {"action", "start"}});
  // Polls without sleeping, at most 20 times.
  for (int i = 0; i < 20; ++i)
    if (get("/api/production/" + uuid + "/status.json")["status"] == 3) break;
  return uuid;
}

std::vector<std::string> Manage::requestLines() {
  std::vector<std::string> lines;
  for (auto& r : requests()) {
    std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
    // An empty query adds no trailing question mark.
    if (r.contains("query") && r["query"].is_string() && !r["query"].get<std::string>().empty())
      line += "?" + r["query"].get<std::string>();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace quillora::test
