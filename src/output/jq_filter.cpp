/*
 * Sends JSON either through the path interpreter or through libjq. Compile settles whether the
 * program is a path; the print calls then try the path first and fall through to libjq for input
 * the path side declines, so libjq may be loaded long after Compile. A run-time or loading error
 * is kept, and later print calls return it without writing.
 */
#include <nlohmann/json.hpp>

#include "output/jq.hpp"

namespace quillora::output {

namespace {

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<std::unique_ptr<JqFilter>> JqFilter::Compile(std::string_view program, bool withoutLibjq) {
  std::unique_ptr<JqFilter> filter(new JqFilter());
  filter->program_ = program;
  if (withoutLibjq) filter->path_ = ParsePath(program);
  if (!filter->path_) {
    // Compiling at once makes a refused program fail here, before any value is read.
    auto compiled = filter->libjq();
    if (!compiled) return fail(compiled.error());
  }
  return filter;
}

JqFilter::~JqFilter() = default;

Result<JqProgram*> JqFilter::libjq() {
  if (!compiled_) {
    auto compiled = CompileJq(program_);
    if (!compiled) return fail(compiled.error());
    compiled_ = std::move(*compiled);
  }
  return compiled_.get();
}

Status JqFilter::keep(Status st) {
  if (!st) failure_ = st.error();
  return st;
}

Status JqFilter::Print(std::ostream& out, std::string_view jsonText) {
  if (failure_) return fail(*failure_);
  if (blank(jsonText)) return {};
  if (path_) {
    // Text our reader refuses gets libjq's own verdict.
    if (auto v = quillora::json::ParseJSON(jsonText); v && PathReady(*v))
      return keep(RunPath(*path_, *v, out));
  }
  auto jq = libjq();
  if (!jq) return keep(fail(jq.error()));
  return keep(RunJq(**jq, out, jsonText));
}

Status JqFilter::PrintValue(std::ostream& out, const nlohmann::json& value) {
  if (failure_) return fail(*failure_);
  if (path_ && PathReady(value)) return keep(RunPath(*path_, value, out));
  auto text = quillora::json::WriteJSON(value, false);
  // Not passed to keep(): failure() stays empty, which is how the caller tells a value the writer
  // refuses from an error of the program.
  if (!text) return fail(wrapf(text.error(), "marshaling JSON: "));
  return Print(out, *text);
}

Status JqFilter::PrintChunks(std::ostream& out, quillora::json::ChunkedText jsonText) {
  if (failure_) return fail(*failure_);
  if (jsonText.size() == 0) return {};
  if (path_) {
    // Only what the path reaches is built; text too deep for libjq gets its verdict.
    int depth = 0;
    // The text is passed as an lvalue because libjq still needs it if this read fails or finds it
    // too deep.
    auto v = quillora::json::ReadJSONPruned(
        jsonText, path_->empty() ? quillora::json::Need::Whole : quillora::json::Need::Part,
        [&](std::size_t at, std::string_view key, long long index) {
          return PathNeed(*path_, at, key, index);
        },
        depth);
    if (v && depth <= kJqMaxDepth) return keep(RunPath(*path_, *v, out));
  }
  auto jq = libjq();
  if (!jq) return keep(fail(jq.error()));
  return keep(RunJq(**jq, out, std::move(jsonText)));
}

}  // namespace quillora::output
