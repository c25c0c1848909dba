// jq programs that are only a path (`.`, `.a.b`, `.["k"]`, `.[2]`, `.[]`, `.a[]?`, pipes of
// those), run on our own value without libjq: no library to load and no builtins to compile.
// Their output is byte for byte what libjq prints for the same value.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"

namespace quillora::output {

struct PathStep {
  enum class Kind { Key, Index, Each };
  Kind kind = Kind::Each;
  std::string key;        // Kind::Key
  int index = 0;          // Kind::Index; negative counts from the end
  bool optional = false;  // `?`: this step's own type error gives nothing instead
};

// The steps of `program` when it is a path and nothing more; nullopt for anything else (which
// libjq then runs), including paths written in forms this reader does not take.
std::optional<std::vector<PathStep>> ParsePath(std::string_view program);

// The deepest nesting of arrays and objects libjq's reader takes.
inline constexpr int kJqMaxDepth = 256;

// Whether libjq would read `v`, once written by our writer, as the same value: text valid
// UTF-8, numbers finite, no bytes that are not JSON, nesting within kJqMaxDepth. Values that
// are not keep to libjq, so its replacements and its errors stay its own.
bool PathReady(const nlohmann::json& v);

// Runs the path on `v` (PathReady) and writes every result on its own line as libjq's filter
// prints it: strings raw, anything else compact JSON in jq's form. Fails with libjq's message
// at the first run-time error, after writing the results before it.
Status RunPath(const std::vector<PathStep>& steps, const nlohmann::json& v, std::ostream& out);

// What of a value the path reaches (json::ReadJSONPruned): the member `key` or element
// `index` at nesting `depth` is needed when the step there takes it, whole after the last step.
quillora::json::Need PathNeed(const std::vector<PathStep>& steps, std::size_t depth,
                              std::string_view key, long long index);

// A value as libjq's compact dump writes it (numbers as 64-bit reals, keys in our order).
void AppendJqJSON(std::string& out, const nlohmann::json& v);

}  // namespace quillora::output
