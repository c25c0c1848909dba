/*
 * Turns a numeric status code into its display name through a fixed table indexed by the code,
 * with a formatted fallback for numbers the table does not cover.
 */
#include "status/status.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace quillora::status {

std::string Name(int code) {
  // The position is the code, so the order matters: inserting or removing an entry in the middle
  // would rename every status after it.
  static constexpr std::array<std::string_view, 16> kNames = {"File Upload",
                                                              "Waiting",
                                                              "Error",
                                                              "Done",
                                                              "Audio Processing",
                                                              "Audio Encoding",
                                                              "Outgoing File Transfer",
                                                              "Audio Mono Mixdown",
                                                              "Split Audio On Chapter Marks",
                                                              "Incomplete",
                                                              "Production Not Started Yet",
                                                              "Production Outdated",
                                                              "Incoming File Transfer",
                                                              "Stopping the Production",
                                                              "Speech Recognition",
                                                              "Production Changed"};
  // Both bounds are checked before indexing: 3 gives "Done", while -1 and 16 fall through to
  // "Unknown (-1)" and "Unknown (16)".
  if (code >= 0 && code < static_cast<int>(kNames.size())) return std::string(kNames[code]);
  return fmt::format("Unknown ({})", code);
}

}  // namespace quillora::status
