// The inputs of a production: which names are local files to upload, which go to the service as
// they are, and the capture of standard input and other streams into private files.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/io.hpp"
#include "client/client.hpp"

namespace quillora::workflow {

// What an input name stands for. Remote: none of the others, so the service looks the path up
// on the user's default external storage.
enum class InputKind { None, Stdin, URL, OnService, Local, Remote };
InputKind KindOfInput(const std::string& path, bool onService);

// An input sent as a path on the user's default storage: the main input (empty type) or a
// "multi_input_files" entry of that type.
struct RemotePath {
  std::string Path, Type;
  bool operator==(const RemotePath&) const = default;
};

// Which local files are uploaded once the production exists.
struct UploadPlan {
  std::string MainInput;
  std::map<std::string, std::string> TrackFiles;       // track id -> path
  std::map<std::string, std::string> MultiInputFiles;  // field name -> path
  std::string ImageFile;
  // Not uploaded, but likely a mistyped local name: the user is told before anything is sent.
  std::vector<RemotePath> RemotePaths;

  bool HasUploads() const {
    return !MainInput.empty() || !TrackFiles.empty() || !MultiInputFiles.empty() ||
           !ImageFile.empty();
  }
  // The multipart fields in upload order.
  std::vector<client::UploadFile> Files() const;
};

// True for an existing path on this machine; URLs, "-" and paths on an external service are not.
bool IsLocalFile(const std::string& path, bool onService);

// Takes every local path out of the body and records it in the plan.
UploadPlan ClassifyInputs(nlohmann::json& body, const std::string& mainInput, bool onService);

// Copies standard input into a private temporary file named quillora-stdin-*.<format>.
Result<interrupt::OwnedFile> ReadStdinToTempFile(const IO& io, const std::string& format);

// Refuses directories among the plan's files; a file that is not a regular one (a pipe,
// process substitution, a device) is copied into a private temporary file quillora-input-*
// (its own extension, else `defaultExt`) that the plan then names, since an upload needs the
// size first.
Result<std::vector<interrupt::OwnedFile>> CaptureSpecialInputs(UploadPlan& plan,
                                                               const std::string& defaultExt);

}  // namespace quillora::workflow
