// Private to the client module: one libcurl request at a time on a reused easy handle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/interrupt.hpp"
#include "base/sha256.hpp"
#include "client/client.hpp"
#include "client/curl_api.hpp"
#include "client/writeback.hpp"
#include "fs/fs.hpp"
#include "json/json.hpp"
#include "progress/progress.hpp"

namespace quillora::client {

using SteadyTime = std::chrono::steady_clock::time_point;

// How a connection was lost before any answer, in words for the retry notice; empty for other
// failures (a refused connection, a timeout, an unknown host, TLS), which another attempt would
// not cure or would make longer.
std::string LostConnection(CURLcode rc);

enum class Kind { Api, Upload, Download };

struct Request {
  std::string method;  // GET, POST, DELETE
  std::string url;
  std::optional<std::string> body;  // JSON body of POST and DELETE
  curl_mime* mime = nullptr;        // multipart body of an upload
  Kind kind = Kind::Api;
  bool auth = true;                  // send the API key
  std::vector<std::string> headers;  // more header lines ("Range: bytes=10-")
};

class DownloadTarget;

// State of one attempt, shared with the libcurl callbacks.
struct Transfer {
  Kind kind = Kind::Api;
  CURL* curl = nullptr;
  const CurlApi* lib = nullptr;
  const Client* limits = nullptr;        // the timeouts and the minimum rate
  std::string body;                      // response body of an upload
  std::string reason;                    // reason phrase of the last status line
  std::string statusLine;                // the last status line, without its line break
  std::vector<std::string> headerLines;  // the header lines that followed it, as received
  std::string retryAfter;                // Retry-After of the last answer
  bool webPage = false;                  // the last answer's Content-Type is HTML
  std::string lost;                    // "Connection reset", ...: it failed before any answer came
  quillora::json::ChunkedText answer;  // response body of an API call, decoded
  SteadyTime lastActivity;             // the last byte sent or received
  SteadyTime requestSent;              // the header deadline runs from here
  bool sentAll = false;                // upload: the whole body is out
  bool answered = false;               // a status line arrived
  bool headersEnded = false;           // the header block of the last answer ended
  bool bodyPhase = false;              // the headers of the answer whose body is kept are in
  bool rejected = false;               // download: the body of a non-200 answer was refused
  curl_off_t received = 0;             // body bytes kept
  // The minimum-rate window: where it started and the bytes received by then.
  SteadyTime windowStart;
  curl_off_t windowBytes = 0;
  // An error raised in a callback; it replaces libcurl's own report of the abort.
  std::optional<Error> callbackError;
  bool wrapCallbackError = false;  // prefix it with method and URL like a transport error
  DownloadTarget* target = nullptr;
  TransferBudget* budget = nullptr;  // download: the pace the body is read at
  // Download: what the last answer says about continuing it, and where this request starts.
  std::string etag, lastModified, contentRange;
  bool acceptsRanges = false;
  std::uint64_t rangeFrom = 0;  // 0: the whole file was asked for
  std::string ifRange;          // the validator the continuation asked for
  bool otherFile = false;       // a 206 named another validator than the one asked for
  bool begun = false;           // the body of this answer reached the file
  bool stalled = false;         // the body stopped or slowed below the minimum rate
  bool fatal = false;           // the file cannot be continued (disk error, wrong range)
  // Upload progress.
  const IO* io = nullptr;
  Clock* clock = nullptr;
  std::string barDescription;
  std::unique_ptr<progress::ProgressBar> bar;
  curl_off_t sent = 0;

  void touch() { lastActivity = std::chrono::steady_clock::now(); }
};

// A download's file beside the destination until it is complete: ".NAME.quillora-part", kept
// with a record of its key, address and validator when a failure leaves it so that a later run
// can continue it, or a private temporary file when another download holds that one.
class DownloadTarget {
 public:
  // `keepForLaterRuns` off, or no key: the file is never kept nor taken up
  // (Client::keepPartialDownloads).
  DownloadTarget(std::string dest, bool progress, const IO& io, Clock& clock,
                 WriteBackOps writeBackOps, bool keepForLaterRuns = true, PartKey part = {});
  ~DownloadTarget();

  bool opened() const { return file_.open(); }
  // Takes up the partial file an earlier run left when its record names the same key; `address`
  // goes into the record.
  void adopt(const std::string& address);
  // Creates the file; `length` (or -1) sizes the progress bar.
  Status open(curl_off_t length);
  // The body of an answer starts: a 206 appends, anything else starts the file over. `validator`
  // (empty: none) and `total` (-1: unknown) describe the whole file.
  Status begin(long status, const std::string& validator, curl_off_t total);
  Status write(const char* data, std::size_t n);
  // Syncs, closes and renames into place.
  Status commit(Existing existing);
  // Closes and removes the file and its record.
  void discard();
  // Closes; a file that can be continued stays for a later run, anything else goes.
  void abandon();
  // Empties the file: what is there is of no use.
  Status restart();
  // The progress bar stops where it is (a connection was lost).
  void pause();
  // Gives the finished file the usual permissions before it is renamed into place.
  void publish();

  std::uint64_t size() const;
  // The ETag or Last-Modified that a continuation must match; empty: it cannot be continued.
  const std::string& validator() const { return validator_; }
  // The SHA-256 of the file committed.
  const std::string& sha256() const { return digest_; }

 private:
  bool openPart(bool keepBytes);
  void writeRecord(curl_off_t total);
  // The hash covers the bytes already in the file (an earlier run's part is read once).
  Status catchUpHash();
  // The write-back and the bar end; the file is left to the caller.
  void stopWriting();

  std::string dest_;
  std::string part_, record_;  // the stable names beside the destination
  std::string address_;
  PartKey partKey_;
  bool adopted_ = false;  // holds an earlier run's bytes that no answer has confirmed yet
  std::string validator_;
  fs::PartFile file_;      // the part (locked) or a private temporary file; gone unless kept
  bool recorded_ = false;  // record_ describes file_
  bool progress_;
  const IO& io_;
  Clock& clock_;
  std::unique_ptr<progress::ProgressBar> bar_;
  WriteBackOps writeBackOps_;
  bool keepForLaterRuns_;
  std::optional<WriteBack> writeBack_;  // follows file_ from its first use
  Sha256Behind hash_;                   // of the file's first hashed_ bytes
  std::uint64_t hashed_ = 0;
  std::string digest_;
  WriteBack& writeBack();
};

struct Client::Impl {
  Impl(Client& self, const IO& io, Clock& clock) : self(self), io(io), clock(clock) {}
  ~Impl();

  Client& self;
  IO io;
  Clock& clock;
  const CurlApi* lib = nullptr;  // set with the handle
  CURL* curl = nullptr;

  // The easy handle, made (and libcurl initialised) on first use.
  Result<CURL*> handle();
  // Sends once; the status of the final answer or the transport error.
  Result<long> send(const Request& r, Transfer& t);
  // Repeats `attempt` (each time with a fresh Transfer) while it answers 429, or for a GET 502,
  // 503, 504 or a connection lost before any answer; at most four times, sleeping in between.
  Result<long> withRetry(const std::string& method, const std::string& url,
                         const std::function<Result<long>(Transfer&)>& attempt);
  // An API call with retries; `body` gives the request body for each attempt. The envelope
  // with "data" as its text when `dataAsText` (parseEnvelope), already checked for an error.
  Result<Envelope> call(const std::string& method, const std::string& path,
                        const std::function<Result<std::optional<std::string>>()>& body,
                        bool dataAsText = false);
  Result<std::string> upload(const std::string& path, const std::vector<UploadFile>& files);
  Status download(const std::string& url, const std::string& dest, bool progress, Existing existing,
                  const PartKey& part, std::string* sha256 = nullptr);
  // The wait before the next attempt: Retry-After of a 429 or 503, else the fixed delay.
  std::chrono::milliseconds backoffFor(const std::string& url, const Result<long>& status,
                                       const Transfer& t) const;
  void trace(std::string_view text) const;
};

// The scheme, host and port of an address.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> originOf(const CurlApi& lib, const std::string& url);

std::string maskAuthorization(const std::string& value);
std::string reasonedStatus(long code, const std::string& reason);
std::string baseName(const std::string& path);

}  // namespace quillora::client
