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
// instead; a run-time error stays with the filter, which fails the run at its end. A value the
// writer refuses is a failure of the command, and nothing of it is written.
Status print(const IO& io, const nlohmann::json& data, bool indent) {
  if (data.is_binary()) {
    const auto& bytes = data.get_binary();
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (io.jq != nullptr) {
      (void)io.jq->Print(*io.out, raw);
    } else {
      *io.out << raw << '\n';
    }
    return {};
  }
  if (io.jq != nullptr) {
    auto st = io.jq->PrintValue(*io.out, data);
    if (!st && !io.jq->failure()) return st;  // refused by the writer
    return {};
  }
  if (auto st = json::WriteJSONLine(*io.out, data, indent); !st)
    return fail(wrapf(st.error(), "marshaling JSON: "));
  return {};
}

}  // namespace

Status PrintJSON(const IO& io, const nlohmann::json& v) { return print(io, v, true); }

Status PrintJSONRaw(const IO& io, const nlohmann::json& data) { return print(io, data, true); }

Status PrintJSONL(const IO& io, const nlohmann::json& v) { return print(io, v, false); }

Status PrintJSONLRaw(const IO& io, const nlohmann::json& data) { return print(io, data, false); }

Status PrintJSONText(const IO& io, json::ChunkedText text) {
  if (io.jq != nullptr) {
    (void)io.jq->PrintChunks(*io.out, std::move(text));
    return {};
  }
  auto v = json::ReadJSON(std::move(text));
  if (!v) return fail(wrapf(v.error(), "parsing response: "));
  return print(io, *v, true);
}

}  // namespace quillora::output
