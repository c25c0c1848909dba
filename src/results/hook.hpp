// --exec: a command of the user's run after each production ends, told about it only through
// its environment.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillora::results {

// What a hook is told: QUILLORA_UUID, QUILLORA_STATUS, QUILLORA_INPUT, QUILLORA_TITLE and
// QUILLORA_FILES (the saved paths, one per line).
struct HookValues {
  std::string uuid, status, input, title;
  std::vector<std::string> files;
};

struct HookEnd {
  bool ok = false;
  // "exit status N", "killed by signal N" (not on Windows), "timed out after Ns", "interrupted"
  std::string status;
};

// Runs `command` through /bin/sh -c in a process group of its own (on Windows through
// cmd /d /s /c in a job object of its own), its standard output handed to `line` line by line,
// its standard error ours (on Windows its standard input NUL). The values go only in the
// environment, never into the command text. After `timeout`, or when the program is asked to stop,
// the group is ended (SIGTERM, SIGKILL two seconds later; the job at once). Fails only when the
// command cannot be started.
Result<HookEnd> RunHook(const std::string& command, const HookValues& values,
                        std::chrono::milliseconds timeout,
                        const std::function<void(std::string_view)>& line);

}  // namespace quillora::results
