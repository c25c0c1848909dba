// Printers of production results and lists, shared by the production, preset and service
// commands.
#pragma once

#include <functional>
#include <string_view>

#include "cmd/run.hpp"

namespace quillora::cmd {

using TextPrinter = std::function<void(std::string_view data)>;

// A list in the run's output mode; `text` prints it in text mode.
void outputListResult(const Run& run, std::string_view data, const TextPrinter& text);

}  // namespace quillora::cmd
