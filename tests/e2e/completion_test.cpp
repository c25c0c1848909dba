// Shell completion end to end: a failed write of a script, the request command of the built
// binary against a silent service, and the generated scripts in real shells against
// quillora-sandbox, names and titles from the service with quotes and terminal escapes
// included. What the requests answer is checked in process (integration/commands_test.cpp).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/cli_runner.hpp"
#include "support/sandbox_process.hpp"

namespace {

using quillora::test::CliResult;
using quillora::test::CliRunner;
using quillora::test::have;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `shell -c script` in the sandbox's environment, with `quillora` on PATH as the built
// binary; standard output and error together.
CliResult runShell(const CliRunner& sb, const std::string& shell, const std::string& script) {
  std::filesystem::path link = sb.bin() + "/quillora";
  if (!std::filesystem::exists(link))
    std::filesystem::create_symlink(quillora::test::quilloraBinary(), link);
  std::string command = "cd " + quote(sb.work()) + " && env -i";
  for (auto& [k, v] : sb.env) command += " " + k + "=" + quote(v);
  command += " " + shell + " -c " + quote(script) + " 2>&1";
  CliResult r;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

// The output is checked in process (integration/commands_test.cpp); a write that fails is
// only seen by the process.
TEST(CompletionCommand, AFailedWriteIsAnError) {
  CliRunner sb;
  CliResult full = runShell(sb, "bash", "quillora completion bash > /dev/full");
  EXPECT_EQ(full.code, 2);
  EXPECT_THAT(full.out, HasSubstr("Error: write /dev/stdout: No space left on device\n"));
}

TEST(CompletionRequest, GivesUpOnASilentServiceAfterTwoSeconds) {
  // Accepts connections (the kernel does) but never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  CliRunner sb;
  auto start = std::chrono::steady_clock::now();
  CliResult r = sb.run({"__complete", "--", "--api-key", "k", "--base-url", url, "edit", ""});
  auto elapsed = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, ":4\n");
  EXPECT_THAT(r.err, IsEmpty());
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3500));
}

// ---- Real shells against quillora-sandbox ----

class ShellCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string body = R"({"metadata":{"title":"Pilot Episode"}})";
    httplib::Client api(service.baseUrl());
    httplib::Headers auth = {{"Authorization", std::string("Bearer ") + service.apiKey()}};
    for (int i = 0; i < 2; ++i) {
      auto res = api.Post("/api/productions.json", auth, body, "application/json");
      ASSERT_TRUE(res) << "sandbox unreachable";
      auto j = nlohmann::json::parse(res->body);
      uuids.push_back(j["data"]["uuid"].get<std::string>());
    }
    sb.env["QUILLORA_API_KEY"] = service.apiKey();
    sb.env["QUILLORA_BASE_URL"] = service.baseUrl();
  }

  quillora::test::SandboxProcess service;
  CliRunner sb;
  std::vector<std::string> uuids;
};

TEST_F(ShellCompletion, Bash) {
  auto complete = [&](const std::string& line) {
    // COMP_WORDS as bash splits the line (its default COMP_WORDBREAKS split at "=").
    std::string script =
        "source <(quillora completion bash) && read -ra COMP_WORDS <<<" + quote(line) + "; [[ " +
        quote(line) +
        " == *' ' ]] && COMP_WORDS+=(''); "
        "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _quillora; printf '%s\\n' \"${COMPREPLY[@]}\"";
    return lines(runShell(sb, "bash", script).out);
  };
  EXPECT_THAT(complete("quillora ed"), ElementsAre("edit"));
  EXPECT_THAT(complete("quillora completion "), ElementsAre("bash", "zsh", "fish", "powershell"));
  EXPECT_THAT(complete("quillora services ls --js"), ElementsAre("--json"));
  EXPECT_THAT(complete("quillora --output-format j"), ElementsAre("json", "jsonl"));
  EXPECT_THAT(complete("quillora edit "), UnorderedElementsAreArray(uuids));
  EXPECT_THAT(complete("quillora --quiet open " + uuids[1].substr(0, 12)), ElementsAre(uuids[1]));
  EXPECT_THAT(complete("quillora services ls "),
              ElementsAre("SvcFtpQp2LmN9vR4tW8yZ3b", "SvcSftpK3xB8nM5cV1zQ6wJ"));
  // The registration itself, as a user's shell would find it.
  EXPECT_THAT(
      runShell(sb, "bash", "source <(quillora completion bash) && complete -p quillora").out,
      HasSubstr("complete -F _quillora quillora"));
}

TEST_F(ShellCompletion, Fish) {
  if (!have("fish")) GTEST_SKIP() << "fish is not installed";
  auto complete = [&](const std::string& line) {
    return lines(
        runShell(sb, "fish", "quillora completion fish | source; complete -C " + quote(line)).out);
  };
  EXPECT_THAT(complete("quillora ed"), ElementsAre("edit\tOpen production edit page in browser"));
  EXPECT_THAT(complete("quillora --output-format=js"),
              ElementsAre("--output-format=json", "--output-format=jsonl"));
  EXPECT_THAT(
      complete("quillora edit "),
      UnorderedElementsAreArray({uuids[0] + "\tPilot Episode", uuids[1] + "\tPilot Episode"}));
  EXPECT_THAT(complete("quillora services ls "),
              ElementsAre("SvcFtpQp2LmN9vR4tW8yZ3b\tSandbox FTP (ftp)",
                          "SvcSftpK3xB8nM5cV1zQ6wJ\tSandbox SFTP Archive (sftp)"));
}

// zsh completes only inside its line editor: an interactive zsh on a pseudo-terminal (zpty)
// loads the script from $fpath through compinit, and tabs are typed.
TEST_F(ShellCompletion, Zsh) {
  if (!have("zsh")) GTEST_SKIP() << "zsh is not installed";
  std::string dir = sb.root() + "/zfunctions";
  sb.writeFile(dir + "/_quillora", sb.run({"completion", "zsh"}).out);
  // The line is typed only once the prompt shows, so the line editor (not the terminal's echo)
  // reads it; "<""ready> " echoes differently from the prompt it sets. Two tabs: when the
  // candidates share a prefix, the first only inserts it and the second lists them.
  auto complete = [&](const std::string& line, const std::string& until) {
    std::string script =
        "zmodload zsh/zpty; zpty z 'zsh -f -i'; local out all;"
        "zpty -w z 'PS1=\"<\"\"ready> \"; fpath=(" +
        dir +
        " $fpath); autoload -U compinit; compinit -u -D';"
        "zpty -r z out '*<ready> ';"
        "zpty -w -n z " +
        quote(line) +
        "$'\\t\\t';"
        "for i in {1..200}; do sleep 0.1; while zpty -r -t z out; do all+=$out; done;"
        "  [[ $all == *" +
        quote(until) +
        "* ]] && break; done;"
        "print -r -- \"$all\"; zpty -d z";
    // What the shell wrote after echoing the typed line.
    std::string out = runShell(sb, "zsh -f", script).out;
    auto at = out.find(line);
    EXPECT_NE(at, std::string::npos) << "zsh wrote: " << out;
    return at == std::string::npos ? out : out.substr(at + line.size());
  };
  std::string edit = complete("quillora edit ", uuids[1]);
  EXPECT_THAT(edit, HasSubstr(uuids[0]));
  EXPECT_THAT(edit, HasSubstr(uuids[1]));
  EXPECT_THAT(edit, HasSubstr("Pilot Episode"));
  EXPECT_THAT(complete("quillora comp", "letion"), HasSubstr("letion"));
  EXPECT_THAT(complete("quillora --output-format t", "ext"), HasSubstr("ext"));
  // json and jsonl share "json": the listing comes with the second tab.
  EXPECT_THAT(complete("quillora --output-format j", "jsonl"), HasSubstr("jsonl"));
}

// ---- Names and titles from the service in interactive shells ----

// A preset name with every character a shell treats specially, one with terminal escapes (an
// OSC 52 clipboard write) and a production title with the same escapes and a quote.
const std::string kShellyName = "Qx \"live\"! it's $HOME `id` \\ end";
const std::string kEscapeName = "Ev\x1b]52;c;aGk=\x07X";
const std::string kEscapeTitle = "Pilot\x1b]52;c;aGk=\x07\"One\"";
const std::string kEscapeTitleShown = "Pilot\\x1b]52;c;aGk=\\x07\"One\"";

// An interactive shell (`argv`) on a pseudo-terminal, in the sandbox's environment with `extra`
// added, whose start-up file sets the prompts to "<ready> " and "<more> ". Once the prompt shows,
// `keys` are typed; returns what the shell wrote after that, once `done` holds for it or after
// ten seconds.
std::string typeIntoShell(const CliRunner& sb, const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& extra, const std::string& keys,
                          const std::function<bool(const std::string&)>& done) {
  std::filesystem::path link = sb.bin() + "/quillora";
  if (!std::filesystem::exists(link))
    std::filesystem::create_symlink(quillora::test::quilloraBinary(), link);
  std::map<std::string, std::string> env = sb.env;
  for (auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int master = -1;
  winsize size{50, 250, 0, 0};  // wide enough that no line wraps and is drawn again
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    if (chdir(sb.work().c_str()) != 0) _exit(126);
    environ = envp.data();
    execvp(args[0], args.data());
    _exit(127);
  }
  std::string all, after;
  bool typed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && !(typed && done(after))) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    (typed ? after : all).append(buf, static_cast<std::size_t>(n));
    if (!typed && all.find("<ready> ") != std::string::npos) {
      // The shell reads what follows the tab only once the completion has ended.
      (void)!write(master, keys.data(), keys.size());
      typed = true;
    }
  }
  EXPECT_TRUE(typed) << argv[0] << " never showed its prompt: " << all;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
  return after;
}

// The words of the command line that a shell ran after `line` was completed with a tab: the
// line goes to printf, each word between \001 and \002, and \003 follows. A quote that the
// completion left open gives "<more>" for a last word.
std::vector<std::string> wordsAfterTab(const CliRunner& sb, const std::vector<std::string>& argv,
                                       const std::map<std::string, std::string>& extra,
                                       const std::string& line) {
  std::string keys = line + "\t\x01printf '\\001%s\\002' \x05; printf '\\003'\r";
  std::string out = typeIntoShell(sb, argv, extra, keys, [](const std::string& o) {
    return o.find('\x03') != std::string::npos || o.find("<more> ") != std::string::npos;
  });
  std::vector<std::string> words;
  std::regex word("\x01([^\x02]*)\x02");
  for (std::sregex_iterator it(out.begin(), out.end(), word), end; it != end; ++it)
    words.push_back((*it)[1]);
  if (out.find("<more> ") != std::string::npos) words.push_back("<more>");
  return words;
}

class ServiceTextCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    httplib::Client api(service.baseUrl());
    httplib::Headers auth = {{"Authorization", std::string("Bearer ") + service.apiKey()}};
    auto post = [&](const char* path, const nlohmann::json& body) {
      auto res = api.Post(path, auth, body.dump(), "application/json");
      EXPECT_TRUE(res && res->status == 200) << path << " " << body.dump();
      return res ? nlohmann::json::parse(res->body)["data"] : nlohmann::json();
    };
    production = post("/api/productions.json", {{"metadata", {{"title", kEscapeTitle}}}})["uuid"];
    // A second one, so that zsh lists them rather than completing the only one.
    post("/api/productions.json", {{"metadata", {{"title", "Plain"}}}});
    post("/api/presets.json", {{"preset_name", kShellyName}});
    post("/api/presets.json", {{"preset_name", kEscapeName}});
    sb.env["QUILLORA_API_KEY"] = service.apiKey();
    sb.env["QUILLORA_BASE_URL"] = service.baseUrl();
  }

  // Each line typed, then what the shell ran: a name that needs quoting arrives whole whether
  // or not a quote was opened, and a name with control characters is not offered at all.
  void expectWholeNames(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& extra) {
    const std::vector<std::string> head = {"quillora", "process"};
    struct Case {
      std::string line;
      std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"quillora process --preset Qx", {"--preset", kShellyName}},
        {"quillora process --preset \"Qx", {"--preset", kShellyName}},
        {"quillora process --preset 'Qx", {"--preset", kShellyName}},
        {"quillora process --preset=\"Qx", {"--preset=" + kShellyName}},
        {"quillora process --preset Ev", {"--preset", "Ev"}},
    };
    for (const auto& c : cases) {
      std::vector<std::string> want = head;
      want.insert(want.end(), c.words.begin(), c.words.end());
      EXPECT_EQ(wordsAfterTab(sb, argv, extra, c.line), want) << argv[0] << ": " << c.line;
    }
  }

  quillora::test::SandboxProcess service;
  CliRunner sb;
  std::string production;
};

TEST_F(ServiceTextCompletion, BashQuotesEachNameForWhereItGoes) {
  std::string rc = sb.root() + "/bashrc";
  sb.writeFile(rc, "source <(quillora completion bash)\nPS1='<ready> '\nPS2='<more> '\n");
  expectWholeNames({"bash", "--rcfile", rc, "-i"}, {});
}

TEST_F(ServiceTextCompletion, ZshQuotesNamesAndShowsTitlesEscaped) {
  if (!have("zsh")) GTEST_SKIP() << "zsh is not installed";
  std::string dir = sb.root() + "/zdot";
  sb.writeFile(dir + "/functions/_quillora", sb.run({"completion", "zsh"}).out);
  sb.writeFile(dir + "/.zshrc", "fpath=(" + dir +
                                    "/functions $fpath)\nautoload -U compinit\ncompinit -u -D\n"
                                    "PS1='<ready> '\nPS2='<more> '\n");
  const std::vector<std::string> zsh = {"zsh", "-d", "-i"};
  expectWholeNames(zsh, {{"ZDOTDIR", dir}});
  // The listing of two tabs: the title with its escapes shown, none of them sent.
  std::string listing =
      typeIntoShell(sb, zsh, {{"ZDOTDIR", dir}}, "quillora edit \t\t",
                    [](const std::string& o) { return o.find("One") != std::string::npos; });
  EXPECT_THAT(listing, HasSubstr(production + "  -- " + kEscapeTitleShown));
  EXPECT_THAT(listing, Not(HasSubstr("\x1b]52")));
}

TEST_F(ServiceTextCompletion, FishCompletesInQuotesAndShowsTitlesEscaped) {
  if (!have("fish")) GTEST_SKIP() << "fish is not installed";
  auto complete = [&](const std::string& line) {
    return runShell(sb, "fish", "quillora completion fish | source; complete -C " + quote(line))
        .out;
  };
  const std::string shelly = kShellyName + "\t";
  for (const std::string line : {"quillora process --preset Qx", "quillora process --preset \"Qx",
                                 "quillora process --preset 'Qx"})
    EXPECT_THAT(complete(line), StartsWith(shelly)) << line;
  EXPECT_EQ(complete("quillora process --preset Ev"), "");
  std::string edit = complete("quillora edit ");
  EXPECT_THAT(edit, HasSubstr(production + "\t" + kEscapeTitleShown + "\n"));
  EXPECT_THAT(edit, Not(HasSubstr("\x1b")));
}

}  // namespace
