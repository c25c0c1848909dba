/*
 * Creates or updates a production through the service's HTTP API, sends its local files and
 * records how far it got. Creation runs in a fixed order: post the body, read the UUID from the
 * answer, upload, then start, because the later requests carry that UUID in their path. SetStage
 * is called between the steps, so an interrupted run can name the command that picks up from
 * there.
 */
#include <ostream>

#include "json/json.hpp"
#include "text/text.hpp"
#include "workflow/workflow.hpp"

namespace quillora::workflow {

namespace {

// The UUID is built into request paths, so a missing, non-text or empty one fails here instead of
// giving a path such as /api/production//upload.json later.
Result<std::string> extractUUID(const nlohmann::json& data) {
  if (!data.is_object()) return fail("invalid production data");
  auto it = data.find("uuid");
  if (it == data.end() || !it->is_string() || it->get<std::string>().empty())
    return fail("no UUID in response");
  return it->get<std::string>();
}

std::string uploadPath(const std::string& uuid) {
  return "/api/production/" + uuid + "/upload.json";
}

}  // namespace

namespace {
// One hook for the whole process; while it is empty, SetStage falls back to the interrupt
// follow-up line.
StageHook gStageHook;
}  // namespace

void SetStageHook(StageHook hook) { gStageHook = std::move(hook); }

void SetStage(const std::string& rawUUID, Stage stage) {
  if (gStageHook) {
    // The hook gets the UUID unescaped. Escaping happens in FollowUpLine, so a hook that prints
    // should build its text there.
    gStageHook(rawUUID, stage);
    return;
  }
  interrupt::SetFollowUp(FollowUpLine(rawUUID, stage));
}

std::string FollowUpLine(const std::string& rawUUID, Stage stage) {
  // Written to the terminal: the UUID came from the service.
  const std::string uuid = text::Printable(rawUUID);
  switch (stage) {
    case Stage::None:
      return "";
    case Stage::Uploading:
      return fmt::format(
          "Production {} is on the service without its files; retry with: quillora update {} "
          "<file>",
          uuid, uuid);
    case Stage::Processing:
      return fmt::format(
          "Production {} goes on processing on the service; follow it with: quillora wait {}", uuid,
          uuid);
    case Stage::Done:
      return fmt::format(
          "Production {} is done on the service; fetch its files with: quillora download {}", uuid,
          uuid);
  }
  // Reached just for a value outside the enum. With no default in the switch, a compiler can warn
  // when a new Stage has no case.
  return "";
}

Status uploadWithRetry(client::Client& c, const IO& io, const std::string& path,
                       const std::vector<client::UploadFile>& files, const std::string& uuid) {
  auto first = c.Upload(path, files);
  if (first) return {};
  // A service's error text often ends in a line break; the line goes on after it.
  *io.err << "Upload failed: " << text::Printable(text::TrimSpace(first.error().message()))
          << "; retrying once...\n";
  // Sends the complete list again, so every path must still give its full content; a pipe already
  // read could not.
  auto second = c.Upload(path, files);
  if (second) return {};
  *io.err << "Upload failed after retry. Production UUID: " << text::Printable(uuid) << "\n";
  // The caller gets the second error; the first was just printed.
  return fail(wrapf(second.error(), "upload failed: "));
}

namespace {

// A later step failed; the production exists and goes along with the error.
Error withProduction(const Error& err, const CreateProductionResult& production) {
  return Error::typed(err.message(), std::make_shared<const ProductionLeft>(production), &err);
}

}  // namespace

Result<CreateProductionResult> CreateProduction(client::Client& c, const IO& io,
                                                nlohmann::json body, const UploadPlan& plan,
                                                bool start) {
  const bool uploads = plan.HasUploads();
  // A start at creation would come before the files have arrived. With uploads the body therefore
  // says "save" and a separate start request follows the upload; without uploads the caller's
  // action goes out unchanged.
  if (uploads && start) body["action"] = "save";
  auto created = c.Post("/api/productions.json", body);
  if (!created) return fail(wrapf(created.error(), "creating production: "));
  auto uuid = extractUUID(*created);
  if (!uuid) return fail(wrapf(uuid.error(), "extracting UUID from response: "));
  // extractUUID returned its own copy of the text, so the answer can be moved away here while
  // *uuid stays usable.
  CreateProductionResult result{*uuid, std::move(*created)};
  if (!uploads) return result;

  SetStage(*uuid, Stage::Uploading);
  if (auto st = uploadWithRetry(c, io, uploadPath(*uuid), plan.Files(), *uuid); !st) {
    *io.err << "You can retry manually with: quillora update " << text::Printable(*uuid)
            << " <file>\n";
    return fail(withProduction(st.error(), result));
  }
  if (start) {
    auto started = c.Post("/api/production/" + *uuid + "/start.json");
    if (!started)
      return fail(withProduction(wrapf(started.error(), "starting production: "), result));
    // The start answer is newer than the creation answer and replaces it as the returned data.
    result.Data = std::move(*started);
  }
  // A production that was not started needs no follow-up: Stage::None gives an empty line and
  // clears the upload hint.
  SetStage(*uuid, start ? Stage::Processing : Stage::None);
  return result;
}

Result<nlohmann::json> UpdateProduction(client::Client& c, const IO& io, const std::string& uuid,
                                        const nlohmann::json& body, const UploadPlan& plan) {
  auto updated = c.Post("/api/production/" + uuid + ".json", body);
  if (!updated) return fail(wrapf(updated.error(), "updating production: "));
  if (!plan.HasUploads()) return std::move(*updated);
  SetStage(uuid, Stage::Uploading);
  if (auto st = uploadWithRetry(c, io, uploadPath(uuid), plan.Files(), uuid); !st)
    return fail(st.error());
  SetStage(uuid, Stage::None);
  // The first answer was made before the upload, so read the production again. If that read fails,
  // the update and upload have still succeeded, and the older answer is returned instead of an
  // error.
  auto reread = c.Get("/api/production/" + uuid + ".json");
  return reread ? std::move(*reread) : std::move(*updated);
}

}  // namespace quillora::workflow
