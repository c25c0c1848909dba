// How a running batch looks: live lines on a terminal, one line per event otherwise.
#pragma once

#include <memory>

#include "base/io.hpp"
#include "batch/pool.hpp"

namespace quillora::batch {

// On a terminal (io.errIsTerminal): a line per running job (input, phase, percent of a transfer)
// and a total line (done, failed, left, elapsed), redrawn in place on standard error. Otherwise
// "INPUT: EVENT" lines on standard error. `total`: the number of inputs (0 while unknown).
std::unique_ptr<Reporter> NewView(const IO& io, Clock& clock, int total);

}  // namespace quillora::batch
