// This build has no libjq: path programs still run (jq_filter.cpp), any other fails.
#include "output/jq.hpp"

namespace quillora::output {

namespace {

Error missing() { return Error("--jq needs libjq, which this build does not have"); }

}  // namespace

struct JqProgram {};

void JqProgramDeleter::operator()(JqProgram* p) const { delete p; }

Result<std::shared_ptr<const JqApi>> LoadJq(const char*) { return fail(missing()); }

Result<std::unique_ptr<JqProgram, JqProgramDeleter>> CompileJq(std::string_view) {
  return fail(missing());
}

Status RunJq(JqProgram&, std::ostream&, std::string_view) { return fail(missing()); }

Status RunJq(JqProgram&, std::ostream&, json::ChunkedText) { return fail(missing()); }

}  // namespace quillora::output
