// The production workflow: local inputs, standard input, create/update with uploads, waiting,
// and downloading the results.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "error.hpp"
#include "io.hpp"

namespace quillora::workflow {

// Which local files are uploaded once the production exists.
struct UploadPlan {
  std::string MainInput;
  std::map<std::string, std::string> TrackFiles;       // track id -> path
  std::map<std::string, std::string> MultiInputFiles;  // field name -> path
  std::string ImageFile;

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
Result<std::string> ReadStdinToTempFile(const IO& io, const std::string& format);

// Data fields hold an answer's "data" as the client returns it (client::Envelope::Data).
struct CreateProductionResult {
  std::string UUID;
  nlohmann::json Data;
};

// Creates the production, uploads the plan's files and starts it when asked. A result comes
// back whenever the production exists, also together with an error.
std::pair<std::optional<CreateProductionResult>, std::optional<Error>> CreateProduction(
    client::Client& c, const IO& io, nlohmann::json body, const UploadPlan& plan, bool start);

// Applies the body to an existing production and uploads the plan's files.
std::pair<nlohmann::json, std::optional<Error>> UpdateProduction(client::Client& c, const IO& io,
                                                                 const std::string& uuid,
                                                                 const nlohmann::json& body,
                                                                 const UploadPlan& plan);

// One upload and, on failure, one immediate retry.
Status uploadWithRetry(client::Client& c, const IO& io, const std::string& path,
                       const std::vector<client::UploadFile>& files, const std::string& uuid);

struct WaitResult {
  int StatusCode = 0;
  std::string StatusText;
  nlohmann::json Data;  // the production once it has ended; no bytes otherwise
};

struct WaitOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(3600)};
  std::chrono::milliseconds interval{std::chrono::seconds(5)};
  bool verbose = false;
};

// Polls the status until the production ends, stops processing or the deadline passes.
// The code is 0 done, 1 failed or not processing, 3 timed out.
std::pair<std::optional<WaitResult>, int> Wait(client::Client& c, const IO& io, Clock& clock,
                                               const std::string& uuid, const WaitOptions& opts);

// Status code and text of a status answer; -1 and "unknown" when it cannot be read.
std::pair<int, std::string> extractStatus(const nlohmann::json& data);

struct DownloadOptions {
  std::string dir = ".";
  std::string format;  // empty: every format
  bool all = false;
  bool overwrite = false;
};

Status DownloadOutputFiles(client::Client& c, const IO& io, const std::string& uuid,
                           const DownloadOptions& opts);

// The path itself when free, else "stem (N)ext" for the first free N up to 100.
Result<std::string> uniquePath(const std::string& path);

}  // namespace quillora::workflow
