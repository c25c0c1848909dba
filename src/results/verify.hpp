// The files a record of saved results lists, for verify-files.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "results/checksums.hpp"

namespace quillora::results {

// The files named by a JSON-lines record: a batch manifest (each line's "files"). Lines that
// cannot be read (a torn last one) are passed over; a file named again takes its last entry. A
// record with no line of a known kind fails.
Result<std::vector<ExpectedFile>> ReadExpectedFiles(const std::string& path);

}  // namespace quillora::results
