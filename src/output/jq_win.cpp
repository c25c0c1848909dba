/*
 * Stands in for the jq filter in builds without libjq: loading and compiling fail with one shared
 * message, so no filter is ever made and the remaining members just complete the class.
 */
#include "output/jq.hpp"

namespace quillora::output {

namespace {

Error missing() { return Error("--jq needs libjq, which this build does not have"); }

}  // namespace

Result<std::shared_ptr<const JqApi>> LoadJq(const char*) { return fail(missing()); }

Result<std::unique_ptr<JqFilter>> JqFilter::Compile(std::string_view) { return fail(missing()); }

JqFilter::~JqFilter() = default;

Status JqFilter::Print(std::ostream&, std::string_view) { return fail(missing()); }

Status JqFilter::run(std::ostream&, std::string_view) { return fail(missing()); }

}  // namespace quillora::output
