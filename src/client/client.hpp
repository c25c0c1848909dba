// The one API client of a run: requests, the response envelope, service errors, retries,
// and file transfers.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "error.hpp"
#include "io.hpp"

namespace quillora::client {

using FormErrors = std::map<std::string, std::vector<std::string>>;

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

// An Error whose payload is `e` and whose text is e.message().
Error makeAPIError(const APIError& e);

struct Envelope {
  int StatusCode = 0;
  std::string ErrorType;
  std::string ErrorMessage;
  FormErrors formErrors;
  std::string Data;  // raw JSON text of "data"; empty when absent
};

// Decodes the first JSON value of a body; "parsing response: ..." on failure.
Result<Envelope> parseEnvelope(std::string_view body);

struct UploadFile {
  std::string FieldName;
  std::string FilePath;
};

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
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(120)};

  // The envelope's "data" as raw JSON text.
  Result<std::string> Get(const std::string& path);
  Result<std::string> Post(const std::string& path,
                           const std::optional<nlohmann::json>& body = std::nullopt);
  Status Delete(const std::string& path);
  Status DeleteWithBody(const std::string& path, const nlohmann::json& body);

  // Streams the files as one multipart POST; returns the whole response body.
  Result<std::string> Upload(const std::string& path, const std::vector<UploadFile>& files);
  Status Download(const std::string& url, const std::string& destPath);
  Status DownloadWithProgress(const std::string& url, const std::string& destPath);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::client
