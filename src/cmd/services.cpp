/*
 * Fetches the connected external services, or the listing of one of them, from the API and prints
 * the answer in the output mode of the run. addServicesCommands puts both handlers on the command
 * tree; they share the Run, captured by reference, so it must outlive the tree. The list of
 * services becomes a table when it has the expected shape and raw JSON when it has not.
 */
#include <nlohmann/json.hpp>
#include <ostream>

#include "cmd/commands.hpp"
#include "cmd/errors.hpp"
#include "cmd/results.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

namespace {

Status printServicesList(const Run& run, const nlohmann::json& data) {
  std::vector<std::vector<std::string>> rows;
  bool ok = data.is_array();
  for (std::size_t i = 0; ok && i < data.size(); ++i) {
    const auto& item = data[i];
    if (!item.is_object()) {
      ok = false;
      break;
    }
    std::vector<std::string> row;
    for (const char* key : {"uuid", "display_name", "type"}) {
      auto it = item.find(key);
      // A field that is absent or null becomes an empty cell, but one of another type, such as a
      // number for "uuid", clears ok. That also ends the outer loop, and the whole answer is then
      // printed raw instead of as a partial table.
      if (it != item.end() && !it->is_null() && !it->is_string()) ok = false;
      row.push_back(ok && it != item.end() && it->is_string() ? it->get<std::string>() : "");
    }
    rows.push_back(std::move(row));
  }
  if (!ok) return output::PrintJSONRaw(run.io, data);
  if (rows.empty()) {
    *run.io.err << "No services connected.\n";
    return {};
  }
  for (auto& row : rows)
    for (auto& cell : row) cell = text::Printable(cell);
  output::PrintTable(run.io, {"UUID", "Name", "Type"}, rows);
  return {};
}

}  // namespace

Status runServices(Run& run) {
  auto data = run.client().Get("/api/services.json");
  if (!data) return fail(data.error());
  return outputListResult(run, *data,
                          [&](const nlohmann::json& d) { return printServicesList(run, d); });
}

Status runServicesLs(const UUIDOptions& o, Run& run) {
  auto data = run.client().Get("/api/service/" + o.uuid + "/ls.json");
  if (!data) return fail(withHint(data.error(), serviceHint(o.uuid)));
  switch (run.mode) {
    case OutputMode::ModeJSONL:
      return printEachLine(run, *data);
    case OutputMode::ModeQuiet:
      // The request has still been made, so in quiet mode the status alone tells whether the
      // listing could be read.
      return {};
    default:
      return output::PrintJSONRaw(run.io, *data);
  }
}

void addServicesCommands(cli::Command& root, Run& run) {
  auto& services = root.Add("services", "List all connected external services");
  services.Example = R"(  quillora services
  quillora services --json)";
  services.Run = [&run](cli::Invocation&) { return runServices(run); };

  auto& ls = services.Add("ls <uuid>", "List files/folders on an external service");
  ls.Long = "List files and folders on an external service.";
  ls.Example = "  quillora services ls SERVICE_UUID";
  ls.Args = cli::ArgRule::Exactly(1).allIds();
  ls.Run = [&run](cli::Invocation& inv) { return runServicesLs({inv.args[0]}, run); };
}

}  // namespace quillora::cmd
