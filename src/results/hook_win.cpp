#include "results/hook.hpp"

namespace quillora::results {

Result<HookEnd> RunHook(const std::string&, const HookValues&, std::chrono::milliseconds,
                        const std::function<void(std::string_view)>&) {
  return fail(usageError(Error("--exec is not supported on Windows yet")));
}

}  // namespace quillora::results
