// Merging the options' body into a JSON document given with --from-json.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"

namespace quillora::builder {

// Keys whose arrays are concatenated: the document's entries first, then the options'.
inline constexpr std::array<std::string_view, 5> kListKeys{"output_files", "outgoing_services",
                                                           "multi_input_files", "chapters", "cuts"};
// Keys whose objects are merged key by key, the options winning.
inline constexpr std::array<std::string_view, 3> kSectionKeys{"metadata", "algorithms",
                                                              "speech_recognition"};

// Reads the document from the file `source`, or from io.in when it is "-", and returns it with
// `body` merged in. The document must be a JSON object; integers in it stay exact.
Result<nlohmann::json> MergeFromJSON(const std::string& source, const nlohmann::json& body,
                                     const IO& io);

// The merge alone, on a document already read.
nlohmann::json mergeBody(nlohmann::json document, const nlohmann::json& body);

// The value if it is an object (array), else an empty one.
nlohmann::json toMap(const nlohmann::json& v);
nlohmann::json toSlice(const nlohmann::json& v);
// Drops every repetition after the first, by JSON equality, keeping the order.
nlohmann::json deduplicateSlice(const nlohmann::json& arr);

}  // namespace quillora::builder
