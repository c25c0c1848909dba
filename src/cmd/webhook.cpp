// The webhook group: the addresses the service calls when a production ends.
#include <nlohmann/json.hpp>
#include <ostream>

#include "cmd/commands.hpp"
#include "cmd/errors.hpp"
#include "cmd/results.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

namespace {

using nlohmann::json;

// One path serves reading, adding and removing; only the HTTP method and body differ. The uuid is
// joined in as it stands, so it has to be checked beforehand.
std::string webhookPath(const std::string& uuid) {
  return "/api/production/" + uuid + "/webhook.json";
}

// Handles text and quiet modes, since the JSON modes return before it is called. With no webhook,
// or a null one, text mode shows the raw reply while quiet mode prints nothing and still succeeds.
Status printWebhook(const Run& run, const json& data) {
  const json* webhook = nullptr;
  if (data.is_object())
    if (auto it = data.find("webhook"); it != data.end() && !it->is_null()) webhook = &*it;
  if (webhook != nullptr) {
    // Quiet output is data for scripts and stays as sent.
    const std::string value = text::FormatValue(*webhook);
    *run.io.out << (run.mode == OutputMode::ModeText ? text::Printable(value) : value) << "\n";
  } else if (run.mode == OutputMode::ModeText) {
    return output::PrintJSONRaw(run.io, data);
  }
  return {};
}

}  // namespace

Status runWebhookList(const WebhookOptions& o, Run& run) {
  auto data = run.client().Get(webhookPath(o.uuid));
  if (!data) return fail(withHint(data.error(), productionHint(o.uuid)));
  if (run.mode == OutputMode::ModeJSON) return output::PrintJSONRaw(run.io, *data);
  if (run.mode == OutputMode::ModeJSONL) return output::PrintJSONLRaw(run.io, *data);
  return printWebhook(run, *data);
}

Status runWebhookAdd(const WebhookOptions& o, Run& run) {
  // The argument rule for add also covers a URL, so it does not use allIds() as list and remove
  // do; the uuid is checked here, before any request.
  if (auto st = cli::validateIdentifier(o.uuid, "uuid"); !st) return fail(usageError(st.error()));
  // The nested braces build an object with one webhook member, not an array.
  auto data = run.client().Post(webhookPath(o.uuid), json{{"webhook", o.url}});
  if (!data) return fail(withHint(data.error(), productionHint(o.uuid)));
  return outputChangeResult(run, *data, o.uuid, "Webhook added to production " + o.uuid);
}

Status runWebhookRemove(const WebhookOptions& o, Run& run) {
  // Without a URL the DELETE has no body and covers all webhooks of the production; with one, the
  // body names the single webhook to remove.
  auto st = o.only->empty()
                ? run.client().Delete(webhookPath(o.uuid))
                : run.client().DeleteWithBody(webhookPath(o.uuid), {{"webhook", *o.only}});
  if (!st) return fail(withHint(st.error(), productionHint(o.uuid)));
  // What is left; a failed read shows none rather than failing a removal that happened.
  auto left = run.client().Get(webhookPath(o.uuid));
  // The fallback has a null webhook member, so a failed read is reported like a production with
  // none left.
  const json data = left ? std::move(*left) : json{{"webhook", nullptr}};
  return outputChangeResult(run, data, o.uuid, "Webhook removed from production " + o.uuid);
}

void addWebhookCommands(cli::Command& root, Run& run) {
  auto& webhook = root.Add("webhook", "Manage production webhooks");
  // Shared by the three subcommands and limited to the first argument, so add offers no production
  // ids for its URL.
  auto production = completeFirstArgs(productionCompletion(run), 1);

  auto& list = webhook.Add("list <uuid>", "Show webhook URL for a production");
  list.Example = "  quillora webhook list UUID";
  list.Args = cli::ArgRule::Exactly(1).allIds();
  list.ValidArgsFunction = production;
  list.Run = [&run](cli::Invocation& inv) { return runWebhookList({.uuid = inv.args[0]}, run); };

  auto& add = webhook.Add("add <uuid> <url>", "Add a webhook URL to a production");
  add.Example = "  quillora webhook add UUID https://example.com/hooks/quillora";
  add.Args = cli::ArgRule::Exactly(2);
  add.ValidArgsFunction = production;
  add.Run = [&run](cli::Invocation& inv) {
    return runWebhookAdd({.uuid = inv.args[0], .url = inv.args[1]}, run);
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
  // The option is bound now but read when the command runs, after this function has returned. The
  // handler's shared copy keeps the bound storage alive until then.
  auto o = std::make_shared<WebhookOptions>();
  remove.StringOpt("url", 0, "", "Remove only this specific webhook URL").Bind(o->only);
  remove.Run = [&run, o](cli::Invocation& inv) {
    o->uuid = inv.args[0];
    return runWebhookRemove(*o, run);
  };
}

}  // namespace quillora::cmd
