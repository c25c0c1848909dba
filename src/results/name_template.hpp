// --name-template: the name a saved file takes, from the production's and the file's fields.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillora::results {

// What a template can name, for one output file.
struct NameFields {
  std::string title;               // the production's title
  std::string stem;                // the input's name without its extension
  std::string uuid;                // the production's
  std::string format;              // the output's format
  std::string ext;                 // the output's ending, without a dot
  std::string suffix;              // the output's suffix
  std::string name;                // the file name the service gives
  std::tm date{};                  // now
  std::optional<std::tm> created;  // the production's creation time
};

// Cleans one part of a rendered name (a folder or the file's name) by the rules of every
// platform; "" when nothing is left.
using CleanPart = std::function<std::string(std::string_view)>;

class NameTemplate {
 public:
  // "{field}" or, for date and created, "{field:STRFTIME}"; "{{" and "}}" stand for braces;
  // "/" (or "\") separates folders. Unknown fields, bad syntax, absolute names, and "." or ".."
  // as a folder are refused with a message for the user.
  static Result<NameTemplate> Parse(std::string_view text);

  // The parts of the relative path, each cleaned; fails when a part is left empty.
  Result<std::vector<std::string>> render(const NameFields& fields, const CleanPart& clean) const;

  const std::string& text() const { return text_; }

 private:
  struct Piece {
    std::string literal;  // when field is empty
    std::string field;
    std::string form;  // strftime form of date and created
  };
  std::string text_;
  std::vector<std::vector<Piece>> parts_;
};

// A time as the service writes it ("2026-01-02T14:30:00Z", fractions and offsets ignored).
std::optional<std::tm> ParseServiceTime(std::string_view text);

}  // namespace quillora::results
