// Loads the text-form vector files of tests/data/vectors for parameterised tests.
//
//   INSTANTIATE_TEST_SUITE_P(Vectors, MyTest,
//                            testing::ValuesIn(quillora::vectors::Load("quote.json")),
//                            quillora::vectors::Name);
//
// A file that cannot be read gives one case whose LoadError says why, so the test fails
// visibly instead of running no cases.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::vectors {

inline std::string FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  }
  return out;
}

struct Case {
  std::string File;
  std::size_t Index = 0;
  nlohmann::json Raw;
  std::string LoadError;

  // The input text: the bytes of "in_hex" when present, else the string "in".
  std::string In() const {
    if (Raw.contains("in_hex")) return FromHex(Raw["in_hex"].get<std::string>());
    return Raw["in"].get<std::string>();
  }
  // The expected text: the bytes of "out_hex" when present, else the string "out".
  std::string Out() const {
    if (Raw.contains("out_hex")) return FromHex(Raw["out_hex"].get<std::string>());
    return Raw["out"].get<std::string>();
  }
  // The "error" kind (syntax, range, unsupported value), empty for a successful case.
  std::string Error() const { return Raw.value("error", std::string()); }
  std::string Note() const { return Raw.value("note", std::string()); }
};

inline std::vector<Case> Load(const std::string& file) {
  const std::string path = std::string(QUILLORA_TEST_DATA) + "/vectors/" + file;
  std::ifstream in(path, std::ios::binary);
  if (!in) return {Case{file, 0, nullptr, "cannot open " + path}};
  std::stringstream buf;
  buf << in.rdbuf();
  auto doc = nlohmann::json::parse(buf.str(), nullptr, false);
  if (!doc.is_array() || doc.empty())
    return {Case{file, 0, nullptr, "not a list of cases: " + path}};
  std::vector<Case> cases;
  for (std::size_t i = 0; i < doc.size(); ++i) cases.push_back(Case{file, i, doc[i], ""});
  return cases;
}

inline std::string Name(const testing::TestParamInfo<Case>& info) {
  return "case" + std::to_string(info.param.Index);
}

// What gtest shows for a failing case: the file, the index and the case itself.
inline void PrintTo(const Case& c, std::ostream* os) {
  *os << c.File << "#" << c.Index << " " << (c.LoadError.empty() ? c.Raw.dump() : c.LoadError);
}

}  // namespace quillora::vectors
