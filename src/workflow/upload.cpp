/*
 * Sorts the inputs of a request body into local files to upload and paths the service resolves
 * itself. ClassifyInputs moves local paths from the body into an UploadPlan, and UploadPlan::Files
 * later turns that plan into multipart fields. An insert or multitrack entry stays in the body and
 * is tied to its upload by its id, which doubles as the field name.
 */
#include <sys/stat.h>

#include <set>

#include "workflow/workflow.hpp"

namespace quillora::workflow {

namespace {

std::string stringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Looks at the ids of all entries, whatever their type, since they share one set of names: with
// "insert-1" taken the result is "insert-2".
std::string unusedInsertID(const nlohmann::json& entries) {
  std::set<std::string> used;
  for (auto& e : entries)
    if (e.is_object()) {
      auto it = e.find("id");
      if (it != e.end() && it->is_string()) used.insert(it->get<std::string>());
    }
  for (int n = 1;; ++n) {
    std::string id = "insert-" + std::to_string(n);
    if (!used.contains(id)) return id;
  }
}

}  // namespace

// Tracks and multi inputs come in the sorted order of their map keys, not in the order of the
// body.
std::vector<client::UploadFile> UploadPlan::Files() const {
  std::vector<client::UploadFile> files;
  if (!MainInput.empty()) files.push_back({"input_file", MainInput});
  for (auto& [id, path] : TrackFiles) files.push_back({id, path});
  for (auto& [field, path] : MultiInputFiles) files.push_back({field, path});
  if (!ImageFile.empty()) files.push_back({"image", ImageFile});
  return files;
}

// The order of the tests decides: "-" and URLs win even with onService set, and onService wins
// over a local file of the same name. The disk is consulted last, and there any existing entry
// counts as Local, directories and pipes included.
InputKind KindOfInput(const std::string& path, bool onService) {
  if (path.empty()) return InputKind::None;
  if (path == "-") return InputKind::Stdin;
  if (path.starts_with("http://") || path.starts_with("https://")) return InputKind::URL;
  if (onService) return InputKind::OnService;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? InputKind::Local : InputKind::Remote;
}

bool IsLocalFile(const std::string& path, bool onService) {
  return KindOfInput(path, onService) == InputKind::Local;
}

UploadPlan ClassifyInputs(nlohmann::json& body, const std::string& mainInput, bool onService) {
  UploadPlan plan;
  const InputKind main = KindOfInput(mainInput, onService);
  if (main == InputKind::Local) {
    plan.MainInput = mainInput;
    // The file arrives through the upload instead, so its local path must not go to the service.
    body.erase("input_file");
  } else if (main == InputKind::Remote) {
    plan.RemotePaths.push_back({mainInput, ""});
  }
  std::string image = stringMember(body, "image");
  // An image that is not found locally stays in the body and is not listed in RemotePaths.
  if (!image.empty() && IsLocalFile(image, false)) {
    plan.ImageFile = image;
    body.erase("image");
  }
  auto list = body.find("multi_input_files");
  if (list == body.end() || !list->is_array()) return plan;
  for (auto& entry : *list) {
    if (!entry.is_object()) continue;
    std::string type = stringMember(entry, "type");
    std::string file = stringMember(entry, "input_file");
    std::string service = stringMember(entry, "service");
    const bool known =
        type == "intro" || type == "outro" || type == "insert" || type == "multitrack";
    // An entry that names a service has its path there, so it is neither uploaded nor reported as
    // a possible typing mistake.
    InputKind kind = KindOfInput(file, !service.empty());
    if (known && kind == InputKind::Remote) plan.RemotePaths.push_back({file, type});
    if (kind != InputKind::Local) continue;
    if (type == "intro" || type == "outro") {
      // The field name comes from the type, "intro_file" or "outro_file", so no id is needed here.
      plan.MultiInputFiles[type + "_file"] = file;
      entry.erase("input_file");
    } else if (type == "insert") {
      std::string id = stringMember(entry, "id");
      if (id.empty()) {
        id = unusedInsertID(*list);
        // Written into the list at once, so that the next insert without an id sees this one as
        // used and gets another number.
        entry["id"] = id;
      }
      plan.MultiInputFiles[id] = file;
      entry.erase("input_file");
    } else if (type == "multitrack") {
      std::string id = stringMember(entry, "id");
      if (id.empty()) continue;
      plan.TrackFiles[id] = file;
      entry.erase("input_file");
    }
  }
  return plan;
}

}  // namespace quillora::workflow
