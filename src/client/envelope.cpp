// The response envelope and service errors.
#include <fmt/format.h>

#include <climits>

#include "client/client.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace quillora::client {

using nlohmann::json;

std::string APIError::message() const {
  if (!ErrorMessage.empty()) return fmt::format("{} {}: {}", StatusCode, ErrorType, ErrorMessage);
  return fmt::format("{} {}", StatusCode, ErrorType);
}

APIError APIError::WithHint(std::string hint) const {
  APIError copy = *this;  // the map and its lists are copied, the source stays as it is
  copy.Hint = std::move(hint);
  return copy;
}

// The payload is a copy of `e`, held as const, so copies of the Error can share it.
Error makeAPIError(const APIError& e) {
  return Error::typed(e.message(), std::make_shared<const APIError>(e));
}

// Takes the form errors out of `env` when it returns an error; the other fields stay intact.
std::optional<Error> envelopeError(Envelope& env) {
  // The status here is the one in the body. An error_type makes the answer an error even with
  // status_code 200, and 400 or more does so without a type.
  if (env.StatusCode < 400 && env.ErrorType.empty()) return std::nullopt;
  APIError e;
  e.StatusCode = env.StatusCode;
  e.ErrorType = env.ErrorType;
  e.ErrorMessage = env.ErrorMessage;
  e.formErrors = std::move(env.formErrors);
  return makeAPIError(e);
}

namespace {

const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_float:
      return "real number";
    // Signed and unsigned integers both end here. Floats are told apart so that a status_code of
    // 200.5 is reported as "real number", not just "number".
    default:
      return "number";
  }
}

Result<FormErrors> decodeFormErrors(const json& v) {
  FormErrors out;
  // An explicit null counts as no form errors, the same as a missing key.
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return fail(errorf("form_errors: expected an object, got {}", typeName(v)));
  }
  for (const auto& [field, value] : v.items()) {
    // Creates the entry before looking at the value, so a field with an empty array still appears,
    // with an empty list.
    std::vector<std::string>& list = out[field];
    // A single value is treated as a list of one: {"name": ["too long", 5], "age": "required"}
    // gives two entries for name and one for age.
    if (value.is_array()) {
      for (const json& elem : value) {
        list.push_back(elem.is_string() ? elem.get<std::string>() : text::FormatValue(elem));
      }
    } else if (value.is_string()) {
      list.push_back(value.get<std::string>());
    } else {
      list.push_back(text::FormatValue(value));
    }
  }
  return out;
}

// A missing key and a null both give an empty string; any other type is an error that names the
// key.
Result<std::string> optionalString(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(errorf("{}: expected a string, got {}", key, typeName(*it)));
  return it->get<std::string>();
}

Result<Envelope> decode(Result<json> read,
                        std::optional<quillora::json::ChunkedText> dataText = {}) {
  if (!read) return fail(read.error());
  json& j = *read;
  if (!j.is_object()) return fail(errorf("expected a JSON object, got {}", typeName(j)));

  Envelope env;
  if (auto it = j.find("status_code"); it != j.end() && !it->is_null()) {
    bool fits = (it->is_number_unsigned() && it->get<std::uint64_t>() <= INT_MAX) ||
                (it->is_number_integer() && !it->is_number_unsigned() &&
                 it->get<std::int64_t>() >= INT_MIN && it->get<std::int64_t>() <= INT_MAX);
    if (!fits) {
      return fail(errorf("status_code: expected an integer, got {}",
                         it->is_number_integer() ? "a number out of range" : typeName(*it)));
    }
    env.StatusCode = it->get<int>();
  }
  auto type = optionalString(j, "error_type");
  if (!type) return fail(type.error());
  env.ErrorType = std::move(*type);
  auto msg = optionalString(j, "error_message");
  if (!msg) return fail(msg.error());
  env.ErrorMessage = std::move(*msg);
  if (auto it = j.find("form_errors"); it != j.end()) {
    auto fe = decodeFormErrors(*it);
    if (!fe) return fail(fe.error());
    env.formErrors = std::move(*fe);
  }
  auto data = j.find("data");
  if (dataText) {
    env.DataText = std::move(dataText);
  } else {
    env.Data = data != j.end() ? std::move(*data) : quillora::json::RawBytes("");
  }
  return env;
}

// Gives read errors and shape errors the same prefix, as in "parsing response: form_errors:
// expected an object, got array".
Result<Envelope> wrapped(Result<Envelope> env) {
  if (!env) return fail(wrapf(env.error(), "parsing response: "));
  return env;
}

}  // namespace

// Only the first JSON value counts; whatever follows it is ignored.
Result<Envelope> parseEnvelope(std::string_view body) {
  return wrapped(decode(quillora::json::ReadJSON(body)));
}

Result<Envelope> parseEnvelope(quillora::json::ChunkedText body, bool dataAsText) {
  if (!dataAsText) return wrapped(decode(quillora::json::ReadJSON(std::move(body))));
  json value;
  auto member = quillora::json::ReadJSONSplit(std::move(body), "data", value);
  if (!member) return wrapped(fail(member.error()));
  return wrapped(decode(std::move(value), std::move(*member)));
}

}  // namespace quillora::client
