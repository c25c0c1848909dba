#include "cmd/productions.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

namespace quillora::cmd {

void outputListResult(const Run& run, std::string_view data, const TextPrinter& text) {
  switch (run.mode) {
    case OutputMode::ModeJSON:
      output::PrintJSONRaw(run.io, data);
      return;
    case OutputMode::ModeJSONL: {
      auto list = output::ParseJSON(data);
      if (!list || !list->is_array()) {
        output::PrintJSONRaw(run.io, data);
        return;
      }
      for (auto& item : *list) output::PrintJSONL(run.io, item);
      return;
    }
    case OutputMode::ModeQuiet: {
      auto list = output::ParseJSON(data);
      if (!list || !list->is_array()) return;
      for (auto& item : *list) {
        if (!item.is_object()) return;
        auto uuid = item.find("uuid");
        *run.io.out << (uuid != item.end() && uuid->is_string() ? uuid->get<std::string>() : "")
                    << "\n";
      }
      return;
    }
    case OutputMode::ModeText:
      text(data);
      return;
  }
}

}  // namespace quillora::cmd
