/*
 * Registers two top-level commands that send the user to the service's web pages. Each handler
 * works out one address and gives it to openPage, which prints it and launches the browser. The
 * open command builds its address without a request, while edit asks the service first and falls
 * back to a built address.
 */
#include <nlohmann/json.hpp>
#include <ostream>

#include "cmd/errors.hpp"
#include "cmd/run.hpp"
#include "text/text.hpp"
#include "tty/tty.hpp"

namespace quillora::cmd {

// Writes the address first so it stays visible for copying, then starts the browser.
Status openPage(const Run& run, const std::string& address) {
  *run.io.err << "Opening " << text::Printable(address) << "\n";
  // A browser that fails to start makes the command fail, though the address is already on err.
  if (auto st = run.openBrowser(address); !st) return fail(st.error());
  return {};
}

void addOpenCommands(cli::Command& root, Run& run) {
  auto& open = root.Add("open [uuid]", "Open production or dashboard in browser");
  open.Exempt = true;
  open.Long =
      R"(Open the Quillora web interface in your default browser.

With a UUID, opens the production status page.
Without arguments, opens the dashboard.)";
  open.Example = R"(  quillora open
  quillora open UUID)";
  open.Args = cli::ArgRule::AtMost(1);
  open.Run = [&run](cli::Invocation& inv) -> Status {
    std::string origin = webBaseURL(run);
    return openPage(
        run, inv.args.empty() ? origin + "/engine/" : origin + "/engine/status/" + inv.args[0]);
  };

  auto& edit = root.Add("edit <uuid>", "Open production edit page in browser");
  edit.Long =
      R"(Open the Quillora production edit page in your default browser.

Fetches the production to determine the correct edit URL (singletrack
vs multitrack productions use different pages).)";
  edit.Example = "  quillora edit UUID";
  edit.Args = cli::ArgRule::Exactly(1).allIds();
  edit.Run = [&run](cli::Invocation& inv) -> Status {
    const std::string& uuid = inv.args[0];
    std::string address;
    // A failed request or a reply without a string edit_page is no error; address stays empty and
    // the fallback below applies.
    if (auto data = run.client().Get("/api/production/" + uuid + ".json")) {
      if (data->is_object() && data->contains("edit_page") && (*data)["edit_page"].is_string())
        address = (*data)["edit_page"].get<std::string>();
    }
    // For uuid abc the path is /engine/upload/edit/abc/.
    if (address.empty()) address = webBaseURL(run) + "/engine/upload/edit/" + uuid + "/";
    return openPage(run, address);
  };
}

}  // namespace quillora::cmd
