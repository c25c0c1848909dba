// The value of one command-line option inside a command's options struct.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace quillora::flags {

// The option's value (its default until given) and whether the user gave it.
template <class T>
struct Flag {
  T value{};
  bool set = false;
  std::string text;  // the value as typed (scalars), for messages

  const T& operator*() const { return value; }
  const T* operator->() const { return &value; }
  bool Changed() const { return set; }
};

using Strings = std::vector<std::string>;

// An option of a table of options (one type per row).
using AnyFlag =
    std::variant<Flag<std::string>, Flag<bool>, Flag<long long>, Flag<double>, Flag<Strings>>;

inline bool Changed(const AnyFlag& f) {
  return std::visit([](const auto& v) { return v.set; }, f);
}

}  // namespace quillora::flags
