// A production run over the client: create, upload, start, wait and download, in any subset. It
// reports what happens as typed events and returns a typed outcome; the single commands render
// the events as lines, a spinner and bars, a batch as its live lines and manifest records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "client/client.hpp"
#include "results/name_template.hpp"
#include "workflow/workflow.hpp"

namespace quillora::engine {

using workflow::UploadPlan;

enum class Phase { Creating, Uploading, Starting, Waiting, Downloading };

// How a wait ended.
enum class WaitEnd {
  Done,           // status Done
  Failed,         // status Error
  NotProcessing,  // the first status read said it is not being processed
  Deleted,
  TimedOut,
  Stopped,  // WaitOptions::stop asked for it
};

// What a check of a saved file found (DownloadOptions::verify).
struct Verification {
  nlohmann::json Record;               // the "check" object of the saved file's record
  std::string Line;                    // the verdict for people
  std::optional<std::string> Failure;  // why it failed; none when it passed
};

// A file of the production that is on disk after the download: fetched now or kept.
struct SavedFile {
  std::string Format;  // as the service names the output
  std::string Path;
  std::uint64_t Bytes = 0;
  std::optional<Verification> Check = std::nullopt;  // with DownloadOptions::verify
  std::string Sha256{};                              // hex digits
  std::string Name{};  // the service's name of the file (not in its record)
};

// The record of a saved file: "format", "path", "bytes", "sha256", and "check" when it was
// checked.
nlohmann::json SavedFileJSON(const SavedFile& f);

struct Event {
  enum class Kind {
    Phase,        // phase
    Retry,        // text: the notice before an attempt is repeated; fromClient: the client's own
    WaitStarted,  // uuid
    Status,       // code, name, text, elapsed: a status read while the production goes on
    WaitEnded,    // end, uuid, code, name, text, title, elapsed
    FileStarted,  // name: the name the file is saved under
    FileSaved,    // file
    FileSkipped,  // file: already there with the size the service reports
    FileFailed,   // name, error
    FileChecked,  // name, file: after FileSaved or FileSkipped, with DownloadOptions::verify
  };
  explicit Event(Kind k) : kind(k) {}
  static Event PhaseOf(Phase p) {
    Event e(Kind::Phase);
    e.phase = p;
    return e;
  }
  Kind kind;
  Phase phase = Phase::Creating;
  std::string uuid;
  std::string text;
  bool fromClient = false;
  int code = 0;
  std::string name;
  WaitEnd end = WaitEnd::Done;
  std::string title;
  std::chrono::nanoseconds elapsed{0};
  SavedFile file;
  std::optional<Error> error;
};

// Told each event, on the thread that runs the production.
using Events = std::function<void(const Event&)>;

// The client's notices of its own retries become events while it lasts.
class RetryNotices {
 public:
  RetryNotices(client::Client& c, const Events& events);
  ~RetryNotices();
  RetryNotices(const RetryNotices&) = delete;
  RetryNotices& operator=(const RetryNotices&) = delete;

 private:
  client::Client& c_;
  std::function<void(const std::string&)> saved_;
};

// The line a person is shown for an event; empty for events that have none (phases, statuses,
// a failed file, which its failure reports). Colours follow the output switch.
std::string Line(const Event& e);

// Data fields hold an answer's "data" as the client returns it (client::Envelope::Data).
struct CreateProductionResult {
  std::string UUID;
  nlohmann::json Data;
};

// The production of a failed run that exists on the service all the same (the upload or the
// start failed): shown beside the failure.
struct ProductionLeft : ErrorPayload {
  CreateProductionResult Production;
  explicit ProductionLeft(CreateProductionResult p) : Production(std::move(p)) {}
};

// Creates the production, uploads the plan's files (one immediate retry) and starts it when
// asked. A failure after the production was made carries it (ProductionLeft) and the advice.
Result<CreateProductionResult> CreateProduction(client::Client& c, nlohmann::json body,
                                                const UploadPlan& plan, bool start,
                                                const Events& events);

// Applies the body to an existing production and uploads the plan's files.
Result<nlohmann::json> UpdateProduction(client::Client& c, const std::string& uuid,
                                        const nlohmann::json& body, const UploadPlan& plan,
                                        const Events& events);

// Where a production of this run stands on the service: what an interrupted run tells the user
// about it (how to finish the upload, follow the processing or fetch the files).
enum class Stage { None, Uploading, Processing, Done };
void SetStage(const std::string& uuid, Stage stage);
// What to tell the user about a production left at `stage` ("" for none).
std::string FollowUpLine(const std::string& uuid, Stage stage);
// Replaces what SetStage does (a batch keeps one line for all its productions); set it before
// any production is made, and an empty hook restores the default.
using StageHook = std::function<void(const std::string& uuid, Stage stage)>;
void SetStageHook(StageHook hook);

struct WaitOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(3600)};
  std::chrono::milliseconds interval{std::chrono::seconds(5)};
  // Asked before each poll; true ends the wait as WaitEnd::Stopped.
  std::function<bool()> stop;
};

struct WaitResult {
  WaitEnd End = WaitEnd::Done;
  int StatusCode = 0;
  std::string StatusName;  // the name of StatusCode
  std::string StatusText;  // the service's own words
  nlohmann::json Data;     // the production once it has ended; no bytes otherwise
  std::string Title;
  std::chrono::nanoseconds Elapsed{0};
  // The production was read at the end (Data holds it).
  bool Read() const { return !(Data.is_binary() && Data.get_binary().empty()); }
};

// A wait taken one poll at a time, so that one poller can follow many productions. It begins
// when it is made (WaitStarted).
class Waiter {
 public:
  Waiter(Clock& clock, std::string uuid, WaitOptions opts, Events events);

  // One status poll, or none when the wait was stopped or its deadline passed: the result once
  // the wait has ended, nothing while the production goes on (the pause before the next poll is
  // the caller's). The poll is bounded by the time left; answers that polling again cannot
  // change end the wait with their error.
  Result<std::optional<WaitResult>> poll(client::Client& c);
  // The time until the deadline.
  std::chrono::milliseconds left() const;

 private:
  WaitResult end(WaitEnd how);

  Clock& clock_;
  std::string uuid_;
  WaitOptions opts_;
  Events events_;
  Clock::TimePoint start_, deadline_;
  WaitResult result_;
  bool first_ = true;    // no status read yet
  bool polled_ = false;  // a poll was sent
};

// Polls the status every opts.interval until the production ends, stops processing or the
// deadline passes (Waiter's polls in a row).
Result<WaitResult> Wait(client::Client& c, Clock& clock, const std::string& uuid,
                        const WaitOptions& opts, const Events& events);

// The failure a wait that did not end in Done stands for; the exit status rides along (1, or 3
// for a timeout), and the text form was the wait's last line.
Error WaitFailure(const WaitResult& w);

// Status code and text of a status answer; -1 and "unknown" when it cannot be read.
std::pair<int, std::string> extractStatus(const nlohmann::json& data);

// A file saved before, to be fetched again.
struct Refetch {
  std::string format;  // the service's output format and file name; an empty format: any
  std::string name;
  std::string path;  // where it was saved, relative to the download folder
  std::string sha256;
};

struct DownloadOptions {
  std::string dir = ".";
  std::string format;  // empty: every format
  bool all = false;
  bool overwrite = false;
  // A file already there under its name with the size the service reports is kept as it is.
  bool skipExisting = false;
  // Checks each file on disk (saved or kept) against the production as read (none: a file it
  // does not check); a failed check counts as a failed file, and the file stays.
  std::function<std::optional<Verification>(const SavedFile&, const nlohmann::json& production)>
      verify;
  // Names the files in place of the service's names, folders included.
  std::shared_ptr<const results::NameTemplate> nameTemplate;
  std::string inputStem;  // {stem}; empty: from the production's input file
  // Productions whose files are fetched again (by UUID): only the files listed, each to the
  // path it was saved under, replacing what is there, and kept only when its bytes are the
  // ones saved then. Other productions download as usual.
  std::shared_ptr<const std::map<std::string, std::vector<Refetch>>> refetch;
};

// None of the chosen output files has a download address yet (not started, still processing).
struct FilesNotReady : ErrorPayload {};

// The files that failed, one "NAME: REASON" each, carried by the "download errors:" failure so
// that a caller fetching several productions lists them under its own heading.
struct DownloadFailures : ErrorPayload {
  std::vector<std::string> Items;
  explicit DownloadFailures(std::vector<std::string> items) : Items(std::move(items)) {}
};

// What the production says of itself, empty where it does not: its title (in "metadata") and
// its input file as the service names it.
std::string ProductionTitle(const nlohmann::json& production);
std::string ProductionInput(const nlohmann::json& production);

// Reads the production; a failure says so ("getting production: ...").
Result<nlohmann::json> ReadProduction(client::Client& c, const std::string& uuid);

// Saves the production's output files into opts.dir; every file on disk afterwards (saved or
// skipped) is appended to `saved`, also when others failed. `production`: the production as
// just read, which spares reading it again.
Status DownloadOutputFiles(client::Client& c, const std::string& uuid, const DownloadOptions& opts,
                           std::vector<SavedFile>& saved, const Events& events,
                           const nlohmann::json* production = nullptr);

// The name a file of the service is saved under, from the name it gives: control characters
// become "_" and leading dots go; with `windows` also what Windows refuses or changes: a device
// name (CON, NUL, COM1, ...) with any extension gets a leading "_", each of <>:"/\|?* becomes
// "_", trailing dots and spaces go, and the name is cut to 255 UTF-16 units, its extension kept.
// Empty when nothing is left.
std::string SafeFileName(std::string_view name, bool windows = kWindows);

// The path itself when free, else "stem (N)ext" for the first free N up to 100. A lookup that
// fails for another reason than a missing entry fails with the system's message.
Result<std::string> uniquePath(const std::string& path);

// What a run does: a new production (body and plan) or an existing one (uuid), then the steps
// asked for.
struct RunSpec {
  std::string uuid;  // empty: create one from body and plan
  nlohmann::json body;
  UploadPlan plan;
  bool start = false;  // start the production made
  bool wait = false;
  bool download = false;  // after a wait that ended in Done, or at once without a wait
  WaitOptions waitOptions;
  DownloadOptions downloadOptions;
};

struct Outcome {
  std::string UUID;
  Phase Reached = Phase::Creating;
  nlohmann::json Production;         // the last answer about it (created, started, or the wait's)
  std::optional<WaitResult> Waited;  // when it waited
  std::vector<SavedFile> Saved;
  // Some files of the download failed ("download errors:", DownloadFailures); Saved holds the
  // others.
  std::optional<Error> DownloadError;
  bool timedOut() const { return Waited && Waited->End == WaitEnd::TimedOut; }
  bool stopped() const { return Waited && Waited->End == WaitEnd::Stopped; }
  // Waited and ended in Done, or no wait was asked for.
  bool done() const { return !Waited || Waited->End == WaitEnd::Done; }
};

// Runs the steps. A wait that did not end in Done is an outcome, not an error (see done()), and
// so are failed files of the download (DownloadError). A failure of a step after creation
// carries ProductionLeft. The client's retry notices come as Retry events while it runs.
Result<Outcome> Run(client::Client& c, Clock& clock, const RunSpec& spec, const Events& events);

// Run one step at a time, for a caller that takes the waits of many runs in one place (a
// batch's poller): begin() is what comes before the wait, poll() one poll of it, finish() what
// comes after. Each step may go through another client; its retry notices come as events.
class Runner {
 public:
  Runner(Clock& clock, RunSpec spec, Events events);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Creates, uploads and starts as the run asks, then begins the wait when one is asked for.
  Status begin(client::Client& c);
  // The wait goes on (begun and not ended).
  bool waiting() const { return waiter_.has_value(); }
  // One poll of the wait (Waiter::poll); the outcome has the wait once it ended.
  Status poll(client::Client& c);
  // The time until the wait's deadline.
  std::chrono::milliseconds left() const { return waiter_ ? waiter_->left() : kNoTime; }
  // The download, when asked for and the wait, if any, ended in Done.
  void finish(client::Client& c);
  Outcome& outcome() { return out_; }
  const RunSpec& spec() const { return spec_; }

 private:
  static constexpr std::chrono::milliseconds kNoTime{0};
  Clock& clock_;
  RunSpec spec_;
  Events events_;
  Events tracked_;
  Outcome out_;
  std::optional<Waiter> waiter_;
};

}  // namespace quillora::engine
