// The response envelope and service errors.
#include <fmt/format.h>

#include <climits>
#include <sstream>

#include "client/client.hpp"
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

Error makeAPIError(const APIError& e) {
  return Error::typed(e.message(), std::make_shared<const APIError>(e));
}

std::optional<Error> envelopeError(Envelope& env) {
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
    default:
      return "number";
  }
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Index just past the string literal starting at s[i] == '"'.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Index just past the JSON value starting at s[i]; the text is known to be valid JSON.
std::size_t skipValue(std::string_view s, std::size_t i) {
  int depth = 0;
  do {
    if (i >= s.size()) return s.size();
    char c = s[i];
    if (c == '"') {
      i = skipString(s, i);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (depth == 0) {
      while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) {
        ++i;
      }
      return i;
    } else {
      ++i;
    }
  } while (depth > 0);
  return i;
}

// The raw text of the last top-level member "data" of the object starting at s[i] == '{'.
std::string rawData(std::string_view s, std::size_t i) {
  std::string data;
  ++i;
  while (true) {
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') break;
    std::size_t keyEnd = skipString(s, i);
    std::string_view rawKey = s.substr(i, keyEnd - i);
    bool isData = rawKey == "\"data\"";
    if (!isData && rawKey.find('\\') != std::string_view::npos) {
      isData = json::parse(rawKey).get<std::string>() == "data";
    }
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') break;
    i = skipSpace(s, i + 1);
    std::size_t valueEnd = skipValue(s, i);
    if (isData) data.assign(s.substr(i, valueEnd - i));
    i = skipSpace(s, valueEnd);
    if (i >= s.size() || s[i] != ',') break;
    ++i;
  }
  return data;
}

Result<FormErrors> decodeFormErrors(const json& v) {
  FormErrors out;
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return fail(errorf("form_errors: expected an object, got {}", typeName(v)));
  }
  for (const auto& [field, value] : v.items()) {
    std::vector<std::string>& list = out[field];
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

Result<std::string> optionalString(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(errorf("{}: expected a string, got {}", key, typeName(*it)));
  return it->get<std::string>();
}

Result<Envelope> decode(std::string_view body) {
  json j;
  std::size_t start = skipSpace(body, 0);
  try {
    // Reads the first JSON value only; whatever follows it is ignored.
    std::istringstream in{std::string(body.substr(start))};
    in >> j;
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    if (auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != what.npos) {
      what.remove_prefix(pos + 2);
    }
    return fail(Error(std::string(what)));
  }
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
  if (j.contains("data")) env.Data = rawData(body, start);
  return env;
}

}  // namespace

Result<Envelope> parseEnvelope(std::string_view body) {
  auto env = decode(body);
  if (!env) return fail(wrapf(env.error(), "parsing response: "));
  return env;
}

}  // namespace quillora::client
