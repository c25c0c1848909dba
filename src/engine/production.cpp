/*
 * Creates and updates productions through the service's JSON API and keeps a note of how to carry
 * on if the run is cut short. CreateProduction posts the body, takes the UUID from the answer,
 * uploads the plan's files and then asks for the start; UpdateProduction posts the changes,
 * uploads, and reads the production back. Both move the stage as they go, and SetStage hands it to
 * the installed hook or else to the interrupt follow-up. The hook is shared by the whole process,
 * so it has to be installed before the work whose stages it should receive.
 */
#include "engine/engine.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace quillora::engine {

namespace {

// An empty UUID is refused like a missing one, because the value is spliced into request paths: ""
// would turn the upload path into "/api/production//upload.json".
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

StageHook gStageHook;

}  // namespace

std::string ProductionTitle(const nlohmann::json& production) {
  if (!production.is_object()) return "";
  auto meta = production.find("metadata");
  if (meta == production.end() || !meta->is_object()) return "";
  auto t = meta->find("title");
  return t != meta->end() && t->is_string() ? t->get<std::string>() : "";
}

std::string ProductionInput(const nlohmann::json& production) {
  if (!production.is_object()) return "";
  auto it = production.find("input_file");
  return it != production.end() && it->is_string() ? it->get<std::string>() : "";
}

Result<nlohmann::json> ReadProduction(client::Client& c, const std::string& uuid) {
  auto data = c.Get("/api/production/" + uuid + ".json");
  if (!data) return fail(wrapf(data.error(), "getting production: "));
  return data;
}

void SetStageHook(StageHook hook) { gStageHook = std::move(hook); }

// A hook replaces the follow-up line altogether and gets the UUID unfiltered; without one,
// Stage::None stores an empty line and so clears the earlier follow-up.
void SetStage(const std::string& rawUUID, Stage stage) {
  if (gStageHook) {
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
  return "";
}

namespace {

// The upload, and its retries as the client's policy has them.
Status uploadWithRetry(client::Client& c, const std::string& path,
                       const std::vector<client::UploadFile>& files, const Events& events) {
  // The loop has no condition of its own: it leaves on success or on the last allowed failure.
  // kUploadAttempts counts tries, not retries, so a value of 2 means one Retry event and then the
  // error. Each try sends the full file list again.
  for (int attempt = 1;; ++attempt) {
    auto sent = c.Upload(path, files);
    if (sent) return {};
    if (attempt == client::kUploadAttempts) return fail(wrapf(sent.error(), "upload failed: "));
    Event retry{Event::Kind::Retry};
    // A service's error text often ends in a line break; the line goes on after it.
    retry.text = "Upload failed: " + text::TrimSpace(sent.error().message()) + "; retrying once...";
    events(retry);
  }
}

// A later step failed; the production exists and goes along with the error.
Error withProduction(const Error& err, const CreateProductionResult& production) {
  // The message stays as it was; the ProductionLeft payload holds a copy of the result, so the
  // caller can still find the UUID of a production that was created but not finished.
  return Error::typed(err.message(), std::make_shared<const ProductionLeft>(production), &err);
}

std::string retryByHand(const std::string& uuid) {
  return "You can retry manually with: quillora update " + uuid + " <file>";
}

}  // namespace

Result<CreateProductionResult> CreateProduction(client::Client& c, nlohmann::json body,
                                                const UploadPlan& plan, bool start,
                                                const Events& events) {
  const bool uploads = plan.HasUploads();
  events(Event::PhaseOf(Phase::Creating));
  // With files still to come, the create request must not start processing, so the action is
  // overwritten with "save" and the start is asked for separately after the upload. The body is a
  // by-value copy, so the caller's JSON keeps its own action.
  if (uploads && start) body["action"] = "save";
  auto created = c.Post("/api/productions.json", body);
  if (!created) return fail(wrapf(created.error(), "creating production: "));
  auto uuid = extractUUID(*created);
  if (!uuid) return fail(wrapf(uuid.error(), "extracting UUID from response: "));
  // extractUUID returned its own string, so the response can be moved into the result without
  // affecting uuid.
  CreateProductionResult result{*uuid, std::move(*created)};
  if (!uploads) return result;

  // The production now exists on the service, so the stage is set before the first byte goes out;
  // an interrupt or a failed upload leaves the retry line in place.
  SetStage(*uuid, Stage::Uploading);
  events(Event::PhaseOf(Phase::Uploading));
  if (auto st = uploadWithRetry(c, uploadPath(*uuid), plan.Files(), events); !st)
    return fail(withProduction(attachHint(st.error(), retryByHand(*uuid)), result));
  if (start) {
    events(Event::PhaseOf(Phase::Starting));
    auto started = c.Post("/api/production/" + *uuid + "/start.json");
    if (!started)
      return fail(withProduction(wrapf(started.error(), "starting production: "), result));
    // The start response replaces the creation response, so Data shows the later state.
    result.Data = std::move(*started);
  }
  // A started production keeps running on the service and needs the wait hint; one that was just
  // saved needs no follow-up.
  SetStage(*uuid, start ? Stage::Processing : Stage::None);
  return result;
}

Result<nlohmann::json> UpdateProduction(client::Client& c, const std::string& uuid,
                                        const nlohmann::json& body, const UploadPlan& plan,
                                        const Events& events) {
  auto updated = c.Post("/api/production/" + uuid + ".json", body);
  if (!updated) return fail(wrapf(updated.error(), "updating production: "));
  if (!plan.HasUploads()) return std::move(*updated);
  SetStage(uuid, Stage::Uploading);
  events(Event::PhaseOf(Phase::Uploading));
  if (auto st = uploadWithRetry(c, uploadPath(uuid), plan.Files(), events); !st)
    return fail(attachHint(st.error(), retryByHand(uuid)));
  SetStage(uuid, Stage::None);
  // The first response predates the upload, hence the second read. If that read fails, the update
  // itself has still succeeded, so the older response is returned instead of an error.
  auto reread = c.Get("/api/production/" + uuid + ".json");
  return reread ? std::move(*reread) : std::move(*updated);
}

}  // namespace quillora::engine
