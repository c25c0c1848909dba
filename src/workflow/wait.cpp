#include <fmt/format.h>

#include <ostream>

#include "output/output.hpp"
#include "progress/progress.hpp"
#include "status/status.hpp"
#include "text/text.hpp"
#include "workflow/workflow.hpp"

namespace quillora::workflow {

std::pair<int, std::string> extractStatus(const nlohmann::json& data) {
  if (!data.is_object()) return {-1, "unknown"};
  int code = 0;
  std::string page, str;
  if (auto it = data.find("status"); it != data.end() && !it->is_null()) {
    if (!it->is_number_integer()) return {-1, "unknown"};
    code = it->get<int>();
  }
  for (auto [key, into] : {std::pair{"status_page", &page}, std::pair{"status_string", &str}}) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) continue;
    if (!it->is_string()) return {-1, "unknown"};
    *into = it->get<std::string>();
  }
  return {code, str.empty() ? page : str};
}

std::pair<std::optional<WaitResult>, int> Wait(client::Client& c, const IO& io, Clock& clock,
                                               const std::string& uuid, const WaitOptions& opts) {
  const auto start = clock.now();
  const auto deadline = start + opts.timeout;
  auto elapsed = [&] {
    return text::FormatDuration(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start));
  };
  progress::Options popts;
  popts.clock = &clock;
  auto spinner = progress::NewSpinner(io, "Waiting for production " + uuid + "...", popts);
  int previous = -1;
  bool first = true;
  std::ostream& err = *io.err;

  while (true) {
    if (clock.now() > deadline) {
      spinner->Stop();
      err << "Timeout waiting for production " << uuid << "\n";
      return {std::nullopt, 3};
    }
    auto data = c.Get("/api/production/" + uuid + "/status.json");
    if (!data) {
      err << "Error checking status: " << data.error().message() << "\n";
      clock.sleep(opts.interval);
      continue;
    }
    auto [code, text] = extractStatus(*data);
    const std::string name = status::Name(code);
    if (first && (code == 9 || code == 10 || code == 15)) {
      spinner->Stop();
      err << "Production " << uuid
          << " is not processing (status: " << output::StatusColorName(code, name) << ")\n";
      return {WaitResult{code, text, output::RawBytes("")}, 1};
    }
    const std::string colored = output::StatusColorName(code, name);
    if (code == 2 || code == 3) {
      spinner->Stop();
      nlohmann::json production = output::RawBytes("");
      std::string title;
      if (auto p = c.Get("/api/production/" + uuid + ".json")) {
        production = std::move(*p);
        if (production.is_object()) {
          auto m = production.find("metadata");
          if (m != production.end() && m->is_object()) {
            auto t = m->find("title");
            if (t != m->end() && t->is_string()) title = t->get<std::string>();
          }
        }
      }
      err << "Production " << (title.empty() ? uuid : text::Quote(title)) << " " << colored << " ("
          << elapsed() << ")\n";
      return {WaitResult{code, text, std::move(production)}, code == 3 ? 0 : 1};
    }
    if (code == 99) {
      spinner->Stop();
      err << "Production " << uuid << " was deleted\n";
      return {WaitResult{code, text, output::RawBytes("")}, 1};
    }
    spinner->Update(colored + "...");
    if (opts.verbose && code != previous) {
      spinner->Stop();
      if (code == 9 || code == 10 || code == 11 || code == 15)
        output::Yellow.Write(
            err, fmt::format("Warning: Status: {} ({}) - continuing to wait\n", text, code));
      else
        err << "Status: " << colored << " (" << elapsed() << ")\n";
      spinner = progress::NewSpinner(io, colored + "...", popts);
    }
    clock.sleep(opts.interval);
    previous = code;
    first = false;
  }
}

}  // namespace quillora::workflow
