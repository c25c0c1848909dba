#pragma once

#include <string>

namespace quillora::status {

// Display name of a production status code.
std::string Name(int code);

}  // namespace quillora::status
