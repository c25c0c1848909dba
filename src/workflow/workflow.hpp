// The production workflow: local inputs, standard input, create/update with uploads, waiting,
// and downloading the results.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/io.hpp"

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

// Data fields hold an answer's "data" as the client returns it (client::Envelope::Data).
struct CreateProductionResult {
  std::string UUID;
  nlohmann::json Data;
};

// The production of a failed CreateProduction that exists on the service all the same (the
// upload or the start failed).
struct ProductionLeft : ErrorPayload {
  CreateProductionResult Production;
  explicit ProductionLeft(CreateProductionResult p) : Production(std::move(p)) {}
};

// Creates the production, uploads the plan's files and starts it when asked. A failure after
// the production was made carries it (ProductionLeft).
Result<CreateProductionResult> CreateProduction(client::Client& c, const IO& io,
                                                nlohmann::json body, const UploadPlan& plan,
                                                bool start);

// Applies the body to an existing production and uploads the plan's files.
Result<nlohmann::json> UpdateProduction(client::Client& c, const IO& io, const std::string& uuid,
                                        const nlohmann::json& body, const UploadPlan& plan);

// Where a production of this run stands on the service: what an interrupted run tells the user
// about it (how to finish the upload, follow the processing or fetch the files).
enum class Stage { None, Uploading, Processing, Done };
void SetStage(const std::string& uuid, Stage stage);
// Replaces what SetStage does (a batch keeps one line for all its productions); set it before
// any production is made, and an empty hook restores the default.
// What to tell the user about a production left at `stage` ("" for none).
std::string FollowUpLine(const std::string& uuid, Stage stage);
using StageHook = std::function<void(const std::string& uuid, Stage stage)>;
void SetStageHook(StageHook hook);

// One upload and, on failure, one immediate retry.
Status uploadWithRetry(client::Client& c, const IO& io, const std::string& path,
                       const std::vector<client::UploadFile>& files, const std::string& uuid);

struct WaitResult {
  int Code = 0;  // 0 done, 1 failed or not processing, 3 timed out
  int StatusCode = 0;
  std::string StatusText;
  nlohmann::json Data;   // the production once it has ended; no bytes otherwise
  bool Stopped = false;  // WaitOptions::stop ended it
};

struct WaitOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(3600)};
  std::chrono::milliseconds interval{std::chrono::seconds(5)};
  bool verbose = false;
  // Told of each status read (code and its name).
  std::function<void(int code, const std::string& name)> onStatus;
  // Asked before each poll; true ends the wait with WaitResult::Stopped.
  std::function<bool()> stop;
};

// Polls the status until the production ends, stops processing or the deadline passes; each
// poll is bounded by the time left. Answers that polling again cannot change (401, 403, 404)
// end the wait with their error.
Result<WaitResult> Wait(client::Client& c, const IO& io, Clock& clock, const std::string& uuid,
                        const WaitOptions& opts);

// Status code and text of a status answer; -1 and "unknown" when it cannot be read.
std::pair<int, std::string> extractStatus(const nlohmann::json& data);

struct DownloadOptions {
  std::string dir = ".";
  std::string format;  // empty: every format
  bool all = false;
  bool overwrite = false;
  // A file already there under its name with the size the service reports is kept as it is.
  bool skipExisting = false;
};

// A file of the production that is on disk after the download: fetched now or kept.
struct SavedFile {
  std::string Format;  // as the service names the output
  std::string Path;
  std::uint64_t Bytes = 0;
};

// None of the chosen output files has a download address yet (not started, still processing).
struct FilesNotReady : ErrorPayload {};

// The files that failed, one "NAME: REASON" each, carried by the "download errors:" failure so
// that a caller fetching several productions lists them under its own heading.
struct DownloadFailures : ErrorPayload {
  std::vector<std::string> Items;
  explicit DownloadFailures(std::vector<std::string> items) : Items(std::move(items)) {}
};

// Saves the production's output files into opts.dir; every file on disk afterwards (saved or
// skipped) is appended to `saved`, also when others failed.
Status DownloadOutputFiles(client::Client& c, const IO& io, const std::string& uuid,
                           const DownloadOptions& opts, std::vector<SavedFile>& saved);

// The path itself when free, else "stem (N)ext" for the first free N up to 100. A lookup that
// fails for another reason than a missing entry fails with the system's message.
Result<std::string> uniquePath(const std::string& path);

}  // namespace quillora::workflow
