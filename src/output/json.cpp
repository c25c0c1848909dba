// The JSON printers.
#include "json/json.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

#include "output/jq.hpp"
#include "output/output.hpp"

namespace quillora::output {

namespace {

// Every JSON result on standard output passes here. Data may be bytes that are not JSON
// (a binary value): they are written as they are. With --jq the value goes through the program
// instead; a run-time error stays with the filter, which fails the run at its end.
void print(const IO& io, const nlohmann::json& data, bool indent, bool reportRefusal) {
  if (io.jq != nullptr) {
    if (data.is_binary()) {
      const auto& bytes = data.get_binary();
      (void)io.jq->Print(
          *io.out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } else if (auto text = json::WriteJSON(data, false)) {
      (void)io.jq->Print(*io.out, *text);
    }
    return;
  }
  if (data.is_binary()) {
    const auto& bytes = data.get_binary();
    io.out->write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    *io.out << '\n';
    return;
  }
  if (auto st = json::WriteJSONLine(*io.out, data, indent); !st && reportRefusal)
    *io.err << "Error marshaling JSON: " << st.error().message() << '\n';
}

}  // namespace

void PrintJSON(const IO& io, const nlohmann::json& v) { print(io, v, true, false); }

void PrintJSONRaw(const IO& io, const nlohmann::json& data) { print(io, data, true, false); }

void PrintJSONL(const IO& io, const nlohmann::json& v) { print(io, v, false, true); }

void PrintJSONLRaw(const IO& io, const nlohmann::json& data) { print(io, data, false, false); }

}  // namespace quillora::output
