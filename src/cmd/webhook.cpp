// The webhook group: the addresses the service calls when a production ends.
#include <nlohmann/json.hpp>
#include <ostream>

#include "cmd/errors.hpp"
#include "cmd/results.hpp"
#include "cmd/run.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

namespace {

using nlohmann::json;

// One path serves GET, POST and DELETE. The uuid is inserted as it stands, without escaping, so
// any check on it has to come first.
std::string webhookPath(const std::string& uuid) {
  return "/api/production/" + uuid + "/webhook.json";
}

// Serves the modes that list does not print as JSON. When the webhook is missing or null, or the
// data is no object, text mode prints the raw JSON and the other modes print nothing at all, so a
// script reads empty output as no webhook.
void printWebhook(const Run& run, const json& data) {
  const json* webhook = nullptr;
  if (data.is_object())
    if (auto it = data.find("webhook"); it != data.end() && !it->is_null()) webhook = &*it;
  if (webhook != nullptr) {
    // Quiet output is data for scripts and stays as sent.
    const std::string value = text::FormatValue(*webhook);
    *run.io.out << (run.mode == OutputMode::ModeText ? text::Printable(value) : value) << "\n";
  } else if (run.mode == OutputMode::ModeText) {
    output::PrintJSONRaw(run.io, data);
  }
}

}  // namespace

void addWebhookCommands(cli::Command& root, Run& run) {
  auto& webhook = root.Add("webhook", "Manage production webhooks");
  auto production = completeFirstArgs(productionCompletion(run), 1);

  auto& list = webhook.Add("list <uuid>", "Show webhook URL for a production");
  list.Example = "  quillora webhook list UUID";
  list.Args = cli::ArgRule::Exactly(1).allIds();
  list.ValidArgsFunction = production;
  list.Run = [&run](cli::Invocation& inv) -> Status {
    const std::string& uuid = inv.args[0];
    auto data = run.client().Get(webhookPath(uuid));
    if (!data) return fail(withHint(data.error(), productionHint(uuid)));
    if (run.mode == OutputMode::ModeJSON)
      output::PrintJSONRaw(run.io, *data);
    else if (run.mode == OutputMode::ModeJSONL)
      output::PrintJSONLRaw(run.io, *data);
    else
      printWebhook(run, *data);
    return {};
  };

  auto& add = webhook.Add("add <uuid> <url>", "Add a webhook URL to a production");
  add.Example = "  quillora webhook add UUID https://example.com/hooks/quillora";
  // No allIds() here, unlike list and remove: the second argument is a URL, so the handler checks
  // the uuid itself.
  add.Args = cli::ArgRule::Exactly(2);
  add.ValidArgsFunction = production;
  add.Run = [&run](cli::Invocation& inv) -> Status {
    const std::string& uuid = inv.args[0];
    // Runs before the uuid becomes part of a request path; a bad one ends as a usage error, exit
    // status 2, with no request sent.
    if (auto st = cli::validateIdentifier(uuid, "uuid"); !st) return fail(usageError(st.error()));
    auto data = run.client().Post(webhookPath(uuid), json{{"webhook", inv.args[1]}});
    if (!data) return fail(withHint(data.error(), productionHint(uuid)));
    outputChangeResult(run, *data, uuid, "Webhook added to production " + uuid);
    return {};
  };

  auto& remove = webhook.Add("remove <uuid>", "Remove webhook from a production");
  remove.Long =
      R"(Remove webhooks from a production.

Without --url, removes all webhooks. With --url, removes only the specified webhook URL.)";
  remove.Example =
      R"(  # Remove all webhooks
  quillora webhook remove UUID

  # Remove one webhook
  quillora webhook remove UUID --url https://example.com/hooks/quillora)";
  remove.Args = cli::ArgRule::Exactly(1).allIds();
  remove.ValidArgsFunction = production;
  // Shared ownership because this function returns before the handler runs: the handler's copy of
  // the pointer keeps the bound flag alive.
  auto url = std::make_shared<flags::Flag<std::string>>();
  remove.StringOpt("url", 0, "", "Remove only this specific webhook URL").Bind(*url);
  remove.Run = [&run, url](cli::Invocation& inv) -> Status {
    const std::string& uuid = inv.args[0];
    // The flag defaults to the empty string, so an empty value means no particular URL and the
    // DELETE goes without a body, for all webhooks; otherwise the body names the single URL to
    // remove.
    auto st = (*url)->empty()
                  ? run.client().Delete(webhookPath(uuid))
                  : run.client().DeleteWithBody(webhookPath(uuid), {{"webhook", **url}});
    if (!st) return fail(withHint(st.error(), productionHint(uuid)));
    // What is left; a failed read shows none rather than failing a removal that happened.
    auto left = run.client().Get(webhookPath(uuid));
    const json data = left ? std::move(*left) : json{{"webhook", nullptr}};
    outputChangeResult(run, data, uuid, "Webhook removed from production " + uuid);
    return {};
  };
}

}  // namespace quillora::cmd
