/*
 * Registers the user and whoami commands, which share one handler that fetches the current user's
 * record and prints it. The reply is decoded twice, once for the bare username and once for the
 * labeled rows. Both renderers cope with a reply of an unexpected shape, so only a failed request
 * becomes an error here.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "cmd/commands.hpp"
#include "cmd/errors.hpp"
#include "cmd/results.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

namespace {

struct User {
  std::string username, email, rechargeDate;
  double credits = 0, onetime = 0, recurring = 0;
};

// Gives nothing when the reply is not an object or a member has the wrong type. A missing or null
// member keeps its default: a null credits reads as 0, while credits sent as the string "5"
// rejects the whole record. The helpers' true therefore means "acceptable", not "present".
std::optional<User> decodeUser(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  User u;
  auto text = [&](const char* key, std::string& into) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, double& into) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    into = it->get<double>();
    return true;
  };
  if (!text("username", u.username) || !text("email", u.email) ||
      !text("recharge_date", u.rechargeDate) || !number("credits", u.credits) ||
      !number("onetime_credits", u.onetime) || !number("recurring_credits", u.recurring))
    return std::nullopt;
  return u;
}

Status printUserInfo(const Run& run, const nlohmann::json& data) {
  auto user = decodeUser(data);
  if (!user) return output::PrintJSONRaw(run.io, data);
  std::vector<output::LabeledPair> rows = {
      {"Username", text::Printable(user->username)},
      {"Email", text::Printable(user->email)},
      {"Credits", text::FormatCredits(user->credits)},
  };
  // The split appears only with a positive one-time amount; at 0 the recurring row is left out
  // too.
  if (user->onetime > 0) {
    rows.push_back({"OneTime Credits", text::FormatCredits(user->onetime)});
    rows.push_back({"Recurring Credits", text::FormatCredits(user->recurring)});
  }
  if (!user->rechargeDate.empty())
    rows.push_back({"Recharge Date", text::Printable(user->rechargeDate)});
  rows.push_back({"Account Settings", webBaseURL(run) + "/accounts/settings/"});
  output::PrintLabeled(run.io, rows);
  return {};
}

}  // namespace

Status runUser(Run& run) {
  auto data = run.client().Get("/api/user.json");
  if (!data) return fail(data.error());
  return outputData(
      run, *data,
      [](const nlohmann::json& d) {
        // An undecodable reply yields the same empty string as a record without a username.
        auto user = decodeUser(d);
        return user ? user->username : std::string();
      },
      [&](const nlohmann::json& d) { return printUserInfo(run, d); });
}

void addUserCommands(cli::Command& root, Run& run) {
  auto handler = [&run](cli::Invocation&) { return runUser(run); };
  auto& user = root.Add("user", "Show current user info");
  user.Args = cli::ArgRule::NoArgs();
  user.Example = R"(  quillora user
  quillora whoami --json)";
  user.Run = handler;
  auto& whoami = root.Add("whoami", "Show current user info (alias for user)");
  whoami.Args = cli::ArgRule::NoArgs();
  // user is still read after the second Add, so Add must keep earlier references valid.
  whoami.Example = user.Example;
  whoami.Run = handler;
}

}  // namespace quillora::cmd
