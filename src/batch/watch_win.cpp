/*
 * Answers each request to watch a folder with an error, touching nothing.
 */
#include "batch/watch.hpp"

namespace quillora::batch {

Status Watch(const std::string&, Pool&, Reporter&, const std::string&, const WatchOptions&) {
  return fail("watching a folder is not supported on Windows");
}

}  // namespace quillora::batch
