// The values of the algorithm options and the body's "algorithms" object built from them.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/error.hpp"
#include "flagdefs/algo.hpp"
#include "flags/flag.hpp"

namespace quillora::builder {

// The value of every row of flagdefs::AlgoFlagDefs, in table order.
using AlgoValues = std::array<flags::AnyFlag, flagdefs::AlgoFlagDefs.size()>;

// Every row unset, holding a value of its row's type.
AlgoValues NewAlgoValues();

// The row of an option name; a name that is not in the table does not compile.
consteval std::size_t AlgoRow(std::string_view name) {
  for (std::size_t i = 0; i < flagdefs::AlgoFlagDefs.size(); ++i)
    if (flagdefs::AlgoFlagDefs[i].Name == name) return i;
  throw "no such option in AlgoFlagDefs";
}

// The "algorithms" object of the set options; may be empty.
nlohmann::json BuildAlgoJSON(const AlgoValues& values);

// Refuses a set option whose scope does not fit the kind of production.
Status ValidateAlgoMode(const AlgoValues& values, bool multitrack);

}  // namespace quillora::builder
