// The response envelope and its form errors. "data" must be the JSON value that a reader of
// the whole body finds there.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "client/client.hpp"
#include "fuzz_util.hpp"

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
  client::APIError e;
  e.StatusCode = env->StatusCode;
  e.ErrorType = env->ErrorType;
  e.ErrorMessage = env->ErrorMessage;
  e.formErrors = env->formErrors;
  (void)client::makeAPIError(e.WithHint("hint")).message();
  return 0;
}
