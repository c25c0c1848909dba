/*
 * Opens web pages of the service in the browser. `open` builds its address from the web base URL
 * and an optional UUID, while `edit` first asks the service for the production's edit page. Both
 * end in `openPage`.
 */
#include <nlohmann/json.hpp>
#include <ostream>

#include "cmd/commands.hpp"
#include "cmd/errors.hpp"
#include "text/text.hpp"
#include "tty/tty.hpp"

namespace quillora::cmd {

// Writes the address first so it stays visible for copying, then starts the browser.
Status openPage(const Run& run, const std::string& address) {
  *run.io.err << "Opening " << text::Printable(address) << "\n";
  // The address was made printable for the message alone; the browser gets it unchanged.
  if (auto st = run.openBrowser(address); !st) return fail(st.error());
  return {};
}

Status runOpen(const UUIDOptions& o, const Run& run) {
  std::string origin = webBaseURL(run);
  return openPage(run, o.uuid.empty() ? origin + "/engine/" : origin + "/engine/status/" + o.uuid);
}

Status runEdit(const UUIDOptions& o, Run& run) {
  std::string address;
  // A failed request isn't reported, because the address can still be built without it. The type
  // checks keep an answer of another shape from throwing, and it then counts as having no address.
  if (auto data = run.client().Get("/api/production/" + o.uuid + ".json")) {
    if (data->is_object() && data->contains("edit_page") && (*data)["edit_page"].is_string())
      address = (*data)["edit_page"].get<std::string>();
  }
  // The fallback is the single upload edit path, whichever kind of production it is.
  if (address.empty()) address = webBaseURL(run) + "/engine/upload/edit/" + o.uuid + "/";
  return openPage(run, address);
}

void addOpenCommands(cli::Command& root, Run& run) {
  auto& open = root.Add("open [uuid]", "Open production or dashboard in browser");
  // The page's address comes from the options and the configuration; no key is needed.
  open.Need = cli::Needs::Config;
  open.JSONOutput = false;
  open.Long =
      R"(Open the Quillora web interface in your default browser.

With a UUID, opens the production status page.
Without arguments, opens the dashboard.)";
  open.Example = R"(  quillora open
  quillora open UUID)";
  open.Args = cli::ArgRule::AtMost(1);
  open.Run = [&run](cli::Invocation& inv) {
    // A missing argument becomes an empty UUID, which `runOpen` takes as the dashboard.
    return runOpen({inv.args.empty() ? "" : inv.args[0]}, run);
  };

  auto& edit = root.Add("edit <uuid>", "Open production edit page in browser");
  edit.Long =
      R"(Open the Quillora production edit page in your default browser.

Fetches the production to determine the correct edit URL (singletrack
vs multitrack productions use different pages).)";
  edit.Example = "  quillora edit UUID";
  edit.Args = cli::ArgRule::Exactly(1).allIds();
  edit.JSONOutput = false;
  edit.Run = [&run](cli::Invocation& inv) { return runEdit({inv.args[0]}, run); };
}

}  // namespace quillora::cmd
