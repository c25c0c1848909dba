// The JSON printers.
#include "json/json.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

#include "output/output.hpp"

namespace quillora::output {

namespace {

// Data for the printers: bytes that are not JSON are written as they are.
void printData(const IO& io, const nlohmann::json& data, bool indent) {
  if (data.is_binary()) {
    const auto& bytes = data.get_binary();
    io.out->write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    *io.out << '\n';
    return;
  }
  (void)json::WriteJSONLine(*io.out, data, indent);
}

}  // namespace

void PrintJSON(const IO& io, const nlohmann::json& v) {
  (void)json::WriteJSONLine(*io.out, v, true);
}

void PrintJSONRaw(const IO& io, const nlohmann::json& data) { printData(io, data, true); }

void PrintJSONL(const IO& io, const nlohmann::json& v) {
  if (auto st = json::WriteJSONLine(*io.out, v, false); !st)
    *io.err << "Error marshaling JSON: " << st.error().message() << '\n';
}

void PrintJSONLRaw(const IO& io, const nlohmann::json& data) { printData(io, data, false); }

}  // namespace quillora::output
