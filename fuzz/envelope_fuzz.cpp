// The response envelope and its form errors. "data" must be the JSON value that a reader of
// the whole body finds there, and so must the text of it kept for a printer, read again.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "client/client.hpp"
#include "fuzz_util.hpp"
#include "json/json.hpp"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto env = client::parseEnvelope(body);
  if (!env) {
    fuzz::check(env.error().message().starts_with("parsing response: "), "unprefixed error");
    return 0;
  }
  // The same first value, read independently.
  nlohmann::json whole;
  try {
    std::istringstream in(body);
    in >> whole;
  } catch (const nlohmann::json::exception&) {
    fuzz::check(false, "parseEnvelope accepted what the reader refuses");
  }
  fuzz::check(whole.is_object(), "an envelope that is not an object");
  auto it = whole.find("data");
  if (it == whole.end()) {
    fuzz::check(env->Data.is_binary() && env->Data.get_binary().empty(),
                "data without a data member");
  } else {
    fuzz::check(env->Data == *it, "data differs from the data member");
  }
  json::ChunkedText chunked;
  chunked.append(body.data(), body.size());
  auto kept = client::parseEnvelope(std::move(chunked), true);
  fuzz::check(kept.has_value(), "data kept as text refused what the reader takes");
  if (kept->DataText) {
    fuzz::check(it != whole.end() && it->is_structured(),
                "text kept for data that is no container");
    auto again = json::ReadWholeJSON([&] {
      std::string text;
      while (!kept->DataText->empty()) text += kept->DataText->takeFront();
      return text;
    }());
    fuzz::check(again.has_value() && *again == *it, "the data text reads as other data");
  } else {
    fuzz::check(kept->Data == env->Data, "data differs when not kept as text");
  }
  client::APIError e;
  e.StatusCode = env->StatusCode;
  e.ErrorType = env->ErrorType;
  e.ErrorMessage = env->ErrorMessage;
  e.formErrors = env->formErrors;
  (void)client::makeAPIError(e.WithHint("hint")).message();
  return 0;
}
