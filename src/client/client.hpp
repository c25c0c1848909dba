// The one API client of a run: requests, the response envelope, service errors, retries,
// and file transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "client/budget.hpp"
#include "client/rate_gate.hpp"
#include "client/retry.hpp"
#include "client/writeback.hpp"
#include "json/json.hpp"

namespace quillora::client {

using FormErrors = std::map<std::string, std::vector<std::string>>;

// Connections that several clients share (see Client::connections).
class ConnectionShare;
std::shared_ptr<ConnectionShare> NewConnectionShare();

// An error reported by the service in its envelope.
struct APIError : ErrorPayload {
  int StatusCode = 0;
  std::string ErrorType;
  std::string ErrorMessage;
  FormErrors formErrors;
  std::string Hint;

  // "%d %s: %s", or "%d %s" without a message.
  std::string message() const;
  APIError WithHint(std::string hint) const;
};

// A request that brought no answer of the service: what went wrong, and where it was sent.
struct TransportError : ErrorPayload {
  // WebPage: an answer came, but as a web page rather than the service's JSON.
  enum class Kind { Resolve, Connect, TLS, Timeout, WebPage, Other };
  Kind What = Kind::Other;
  std::string URL;  // "" when not known
};

// An Error whose payload is `e` and whose text is e.message().
Error makeAPIError(const APIError& e);

struct Envelope {
  int StatusCode = 0;
  std::string ErrorType;
  std::string ErrorMessage;
  FormErrors formErrors;
  // "data" as read; no bytes (json::RawBytes("")) when absent, null when in DataText.
  nlohmann::json Data;
  // "data" as the text it came in, when that was asked for and it is an array or an object.
  std::optional<quillora::json::ChunkedText> DataText;
};

// "data" for a printer to take as it came: its text when it is an array or an object, else
// its value.
struct DataText {
  nlohmann::json value;
  std::optional<quillora::json::ChunkedText> text;
};

// Decodes the first JSON value of a body; "parsing response: ..." on failure. The chunked form
// lets go of each chunk once read; with `dataAsText` it keeps "data" as text (Envelope).
Result<Envelope> parseEnvelope(std::string_view body);
Result<Envelope> parseEnvelope(quillora::json::ChunkedText body, bool dataAsText = false);

// The service error an envelope reports (status 400 or more, or an error type), if any.
std::optional<Error> envelopeError(Envelope& env);

struct UploadFile {
  std::string FieldName;
  std::string FilePath;
};

// A file opened for reading by an upload.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the file.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// The only ways an upload reaches the file system, so they can be replaced.
struct FileOps {
  std::function<Result<std::uint64_t>(const std::string& path)> size;
  std::function<Result<std::unique_ptr<ReadableFile>>(const std::string& path)> open;
};

// stat() and open() of the operating system.
FileOps osFileOps();

// The largest total size of the files of one upload (5 GiB).
inline constexpr std::uint64_t kMaxUploadSize = 5ULL * 1024 * 1024 * 1024;

// The largest API answer, after its content encoding is undone (64 MiB).
inline constexpr std::size_t kMaxAnswerSize = 64ULL * 1024 * 1024;

// What a download does when its destination already exists.
enum class Existing {
  Replace,  // the finished download replaces it
  Keep,     // the download fails with a FileExistsError and the existing file stays
};

// An unfinished download of DEST waits beside it as ".NAME.quillora-part" (0600), with a record
// of its key, address and validator in the same name plus ".json"; both go once the file is
// complete.
inline constexpr std::string_view kPartSuffix = ".quillora-part";
std::string PartPath(const std::string& dest);

// How long an unfinished download is kept for a later run to continue.
inline constexpr std::chrono::seconds kPartLifetime{7 * 24 * 3600};

// Removes the unfinished downloads in `dir` (and their records) last written more than `age`
// ago, except those a running download holds.
void RemoveStaleParts(const std::string& dir, std::chrono::seconds age = kPartLifetime);

// Which file a download is, whatever address it comes from (signed addresses change from one
// request to the next): a later run continues a part only under the same key.
struct PartKey {
  std::string key;  // empty: the part is of no use to a later run and is not kept
  // Told of the bytes taken up when a part an earlier run left is continued.
  std::function<void(std::uint64_t from)> continued;
  // When set, the file is put in place only when its bytes have this SHA-256 (a file saved
  // before, fetched again); otherwise the download fails with DigestMismatch and what is at the
  // destination stays as it is.
  std::string sha256{};
};

// The bytes that came are not those of the file asked for again.
struct DigestMismatch : ErrorPayload {};

// A request as a script words it: any method, any body, more header lines.
struct RawRequest {
  std::string method;
  // A path under the base URL ("/api/user.json"), or an address of the base URL's own origin.
  // Anything that does not start with "/" counts as an address.
  std::string target;
  std::optional<std::string> body;
  std::vector<std::string> headers;  // "Name: value"
};

// The final answer to a RawRequest, after any retries.
struct RawAnswer {
  long status = 0;
  std::string statusLine;            // "HTTP/1.1 200 OK"
  std::vector<std::string> headers;  // as received, without line breaks
  Result<Envelope> envelope;         // the body read as an envelope
};

// The destination of a download with Existing::Keep was taken.
struct FileExistsError : ErrorPayload {
  std::string Path;
};

// "200 OK", "404 Not Found", ...: the code and its standard reason phrase.
std::string StatusText(long code);

// The URL as it may be shown: a password in it becomes "****" (http://ann:****@host/...).
std::string maskURL(std::string_view url);

class Client {
 public:
  // The --debug trace and progress bars go to io.err (bars only when it is a terminal);
  // `clock` sleeps between retries.
  Client(std::string baseURL, std::string apiKey, bool debug, const IO& io,
         Clock& clock = systemClock());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string BaseURL;
  std::string APIKey;
  bool Debug = false;
  std::string UserAgent;
  std::chrono::milliseconds RetryBackoff{0};
  // Told of each wait before a retry, as one line without its newline ("Rate limited; retrying
  // in 4s (attempt 1/3)"); unset, only the --debug trace mentions it.
  std::function<void(const std::string&)> retryNotice;
  // Takes the --debug trace line by line in place of io.err (a batch job shows it in its view).
  std::function<void(const std::string&)> traceLine;
  // No body data for this long aborts a download (or an upload's answer); no bytes sent for this
  // long aborts an upload.
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(120)};
  // No wait before a retry runs past this time (the end of a --wait-timeout): a retry that would
  // have to wait longer is not made, and the failure stands.
  std::optional<Clock::TimePoint> retryDeadline;
  // Overall limit of an ordinary API call.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(120)};
  // A transfer's whole header block must arrive within this long of the request being sent
  // (for an upload: of its last byte); header lines that trickle in do not extend it.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(120)};
  // After an upload's last byte the answer must start within this long.
  std::chrono::milliseconds answerTimeout{std::chrono::seconds(120)};
  // A body that brings fewer than minRate bytes per second over rateWindow has stalled.
  std::int64_t minRate = 1024;
  std::chrono::milliseconds rateWindow{std::chrono::seconds(120)};
  FileOps fileOps = osFileOps();
  // How a download's data reaches the disk before the file is renamed into place.
  WriteBackOps writeBackOps = osWriteBackOps();
  // Shared with other clients: every request waits while a 429 answer to any of them asks for a
  // pause.
  std::shared_ptr<RateGate> rateGate;
  // Paces of the uploads and downloads (--limit-rate), shared with other clients; unset: as fast
  // as they go.
  std::shared_ptr<TransferBudget> uploadBudget, downloadBudget;
  // Shared with other clients: their connections (and DNS answers, TLS sessions) serve this
  // one too. Unset, the client keeps its own.
  std::shared_ptr<ConnectionShare> connections;
  // A download cut short leaves its partial file with a record for a later run to continue.
  // Off, the partial file goes like any temporary file: a batch run again makes new productions,
  // whose files no old part matches.
  bool keepPartialDownloads = true;

  // The envelope's "data" (Envelope::Data).
  Result<nlohmann::json> Get(const std::string& path);
  // The same, as text where it can be (DataText): for a printer, with no value built for it.
  Result<DataText> GetDataText(const std::string& path);
  Result<nlohmann::json> Post(const std::string& path,
                              const std::optional<nlohmann::json>& body = std::nullopt);
  Status Delete(const std::string& path);
  Status DeleteWithBody(const std::string& path, const nlohmann::json& body);

  // Sends a request with the usual retries; the key goes only with a path or an address of the
  // base URL's origin (SameOrigin), which the caller checks first.
  Result<RawAnswer> Send(const RawRequest& request);
  // Whether an absolute address has the base URL's scheme, host and port.
  Result<bool> SameOrigin(const std::string& url);

  // Streams the files as one multipart POST; returns the whole response body.
  Result<std::string> Upload(const std::string& path, const std::vector<UploadFile>& files);
  // The file is written beside `destPath` under a temporary name and renamed into place only
  // when complete; any existing file stays untouched until then. A connection lost mid-body is
  // continued where it stopped (up to five times) when the server allows ranges; a failure
  // leaves a partial file that can be continued (see PartPath) and nothing else. `sha256`, when
  // given, receives the SHA-256 of the file saved, computed as it was written.
  Status Download(const std::string& url, const std::string& destPath,
                  Existing existing = Existing::Replace, const PartKey& part = {},
                  std::string* sha256 = nullptr);
  // The same with a progress bar on io.err when it is a terminal and the length is known.
  Status DownloadWithProgress(const std::string& url, const std::string& destPath,
                              Existing existing = Existing::Replace, const PartKey& part = {},
                              std::string* sha256 = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::client
