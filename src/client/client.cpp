// API calls over libcurl: headers, trace, retries (rate limiting, a busy or unreachable service),
// envelope evaluation.
#include "client/client.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ostream>
#include <utility>

#include "client/http.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace quillora::client {

namespace {

// What a failed transfer says about the address, for the message that names it.
std::shared_ptr<const TransportError> transportError(CURLcode rc, const std::string& url) {
  // The kind reaches the message only through this typed error. Codes not listed below leave What
  // at the default that TransportError gives it.
  auto e = std::make_shared<TransportError>();
  e->URL = url;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      e->What = TransportError::Kind::Resolve;
      break;
    case CURLE_COULDNT_CONNECT:
      e->What = TransportError::Kind::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e->What = TransportError::Kind::Timeout;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      e->What = TransportError::Kind::TLS;
      break;
    default:
      break;
  }
  return e;
}

// Codes outside the table get an empty phrase, and callers test for that: StatusText then prints
// the bare number, and reasonedStatus falls back on the server's own words.
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// An unset variable and one set to nothing look the same to callers, which all test with empty().
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// libcurl takes its CA bundle from the build unless told otherwise; honour the variables that
// users set to trust a private CA, as the curl tool and OpenSSL do.
std::string caBundle() {
  // The order is the precedence: CURL_CA_BUNDLE wins when both are set, and a variable set to
  // nothing is passed over rather than taken as a path.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    if (std::string v = envValue(name); !v.empty()) return v;
  }
  return "";
}

// libcurl reads only the lower-case http_proxy; HTTP_PROXY is as usual outside CGI programs
// (where a request header could set it). NO_PROXY still applies to it.
std::string upperHTTPProxy(const std::string& url) {
  if (!text::ToLower(url.substr(0, 7)).starts_with("http://")) return "";
  if (!envValue("http_proxy").empty() || !envValue("REQUEST_METHOD").empty()) return "";
  return envValue("HTTP_PROXY");
}

// Parses with libcurl's URL API and returns only the path. If the parser can't be created or
// rejects the URL, the whole URL comes back instead, so callers must not count on a leading slash.
std::string urlPath(const CurlApi& lib, const std::string& url) {
  std::string path = url;
  if (CURLU* u = lib.url()) {
    char* p = nullptr;
    if (lib.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        lib.url_get(u, CURLUPART_PATH, &p, 0) == CURLUE_OK) {
      path = p;
      // The path string was allocated by libcurl and has to go back through its own free, after
      // the copy into `path`. The handle is released separately below, on success and failure
      // alike.
      lib.free(p);
    }
    lib.url_cleanup(u);
  }
  return path;
}

// The value of a header line of this name ("etag:"), without surrounding white space.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  // `name` must be lower case and include the colon, since only the line is lowered. Including the
  // colon keeps "etag:" from matching a longer header name. A line with nothing after the colon,
  // not even a line ending, counts as no match.
  if (line.size() <= name.size() || text::ToLower(line.substr(0, name.size())) != name)
    return std::nullopt;
  std::string_view value = line.substr(name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // Header lines arrive from libcurl with their line ending, so this loop strips the CR and LF
  // along with trailing blanks.
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  return value;
}

// Both ends are inclusive, as in the header: "bytes 500-999/1000" gives first 500, last 999 and
// total 1000, which is 500 bytes.
struct ByteRange {
  std::uint64_t first = 0, last = 0, total = 0;
};

// "bytes FIRST-LAST/TOTAL", with first <= last < total.
std::optional<ByteRange> contentRange(std::string_view v) {
  // The unit must be spelled exactly so, in lower case and with one space. Forms with an asterisk
  // for the range or the total fail later, because the number parser finds no digit there.
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  ByteRange r;
  // Reads one number from the front of `v` and consumes the separator after it, so the three calls
  // below depend on their order. An `end` of '\0' demands that nothing follows. A number too large
  // for 64 bits is refused through `ec`.
  auto number = [&](std::uint64_t& into, char end) {
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), into);
    if (ec != std::errc() || p == v.data()) return false;
    v.remove_prefix(static_cast<std::size_t>(p - v.data()));
    if (end == '\0') return v.empty();
    if (v.empty() || v.front() != end) return false;
    v.remove_prefix(1);
    return true;
  };
  if (!number(r.first, '-') || !number(r.last, '/') || !number(r.total, '\0')) return std::nullopt;
  if (r.first > r.last || r.last >= r.total) return std::nullopt;
  return r;
}

// Only a validator lets a continuation be sure it asks for the same file; a weak ETag never
// matches an If-Range, so the date serves instead.
std::string validatorOf(const Transfer& t) {
  // With ETag W/"a" and a Last-Modified date the result is the date; with ETag "a" it is the tag,
  // quotes included. With a weak tag and no date the result is empty, meaning there is no
  // validator.
  bool strongTag = !t.etag.empty() && !t.etag.starts_with("W/");
  return strongTag ? t.etag : t.lastModified;
}

// Receives body bytes from libcurl. API and upload answers are collected in memory, while a
// download goes straight to its target. Returning anything but `n` makes libcurl end the transfer,
// and the fields set just before tell send why.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t.kind != Kind::Download) {
    // The answer is held until it is parsed: past the limit the transfer stops at once.
    std::size_t held = t.kind == Kind::Api ? t.answer.size() : t.body.size();
    // Each earlier append passed this same test, so `held` never exceeds the limit and the
    // subtraction can't wrap. Adding `n` to `held` instead could overflow.
    if (n > kMaxAnswerSize - held) {
      t.callbackError = errorf("parsing response: answer larger than {} MiB", kMaxAnswerSize >> 20);
      return CURL_WRITEFUNC_ERROR;
    }
    if (t.kind == Kind::Api) {
      t.answer.append(data, n);
    } else {
      t.body.append(data, n);
    }
    t.received += static_cast<curl_off_t>(n);
    t.touch();
    return n;
  }
  // bodyPhase was decided by onHeader at the end of the header block, so here it already says
  // whether this status may be written to the target.
  long status = 0;
  t.lib->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (!t.bodyPhase) {
    // Only a 200 answer (or the 206 that continues the file) reaches the disk; the rest is
    // judged by its status alone.
    t.rejected = true;
    // The write error is deliberate. Because `rejected` is set and callbackError is not, send
    // treats it as an answered request and returns the status instead of a transport failure.
    return CURL_WRITEFUNC_ERROR;
  }
  DownloadTarget& target = *t.target;
  if (!t.begun) {
    // The target is begun on the first piece of the body rather than at the headers, and once per
    // transfer. Setting the flag before the call means a failed begin is not repeated.
    t.begun = true;
    // Minus one stands for an unknown length, which is also what libcurl reports when the server
    // announced none.
    curl_off_t total = -1;
    if (status == 206) {
      // For a 206 the announced content length covers only the missing part, so the full size
      // comes from the range. The dereference relies on onHeader having ended the transfer already
      // if the range did not parse.
      total = static_cast<curl_off_t>(contentRange(t.contentRange)->total);
    } else {
      t.lib->easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    }
    // A 206 shows that ranges work, whatever Accept-Ranges says.
    std::string validator = t.acceptsRanges || status == 206 ? validatorOf(t) : "";
    if (auto st = target.begin(status, validator, total); !st) {
      t.callbackError = st.error();
      t.fatal = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (auto st = target.write(data, n); !st) {
    t.callbackError = st.error();
    t.fatal = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += static_cast<curl_off_t>(n);
  // Sleeping inside the callback is what slows the transfer, since libcurl reads nothing more
  // until it returns. At 100000 bytes per second, a piece of 10000 bytes costs a tenth of a
  // second, shared with any other transfer on the same budget.
  if (t.budget != nullptr) t.budget->take(n, *t.clock);
  // Time spent on the disk (or held back by the pace) does not count as waiting for data.
  t.touch();
  return n;
}

// Called by libcurl once per header line, including the status line and the blank line that ends a
// block. Redirects and interim answers bring several blocks in one transfer, so a status line
// starts afresh and the blank line settles what may follow.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  t.touch();
  // The raw lines are kept for callers that show the headers as received. Status lines are left
  // out because they go to statusLine, and blank lines because they only end the block.
  if (!line.starts_with("HTTP/") && line != "\r\n" && line != "\n")
    t.headerLines.emplace_back(text::TrimSpace(line));
  if (line.starts_with("HTTP/")) {
    // `answered` stays set for the rest of the transfer, while the two flags below belong to one
    // header block. Clearing them keeps a redirect's state from being taken for that of the final
    // answer.
    t.answered = true;
    t.headersEnded = false;
    t.bodyPhase = false;
    // "HTTP/1.1 200 OK\r\n": the reason phrase follows the code.
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto sp = rest.find(' ');
    // Without a second space there is no phrase and the reason becomes empty. For "HTTP/1.1 404
    // Not Found" the rest is "404 Not Found", and cutting after its first space leaves "Not
    // Found".
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t.reason.assign(rest);
    t.statusLine.assign(text::TrimSpace(line));
    // Everything collected from an earlier block is dropped here. Otherwise a redirect's ETag or
    // Retry-After could be taken for one sent by the final answer.
    t.headerLines.clear();
    t.retryAfter.clear();
    t.webPage = false;
    t.etag.clear();
    t.lastModified.clear();
    t.contentRange.clear();
    t.acceptsRanges = false;
  } else if (auto v = headerValue(line, "retry-after:")) {
    t.retryAfter.assign(*v);
  } else if (auto v = headerValue(line, "content-type:")) {
    // Only the start is compared, so parameters such as a charset don't matter. call uses the flag
    // to tell a web page from a broken API answer.
    t.webPage = text::ToLower(*v).starts_with("text/html");
  } else if (auto v = headerValue(line, "etag:")) {
    t.etag.assign(*v);
  } else if (auto v = headerValue(line, "last-modified:")) {
    t.lastModified.assign(*v);
  } else if (auto v = headerValue(line, "content-range:")) {
    t.contentRange.assign(*v);
  } else if (auto v = headerValue(line, "accept-ranges:")) {
    t.acceptsRanges = text::ToLower(*v) == "bytes";
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    t.lib->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    // send checks this flag to notice a connection that closed in the middle of a header block,
    // which libcurl can report as success.
    t.headersEnded = true;
    if (t.kind == Kind::Download && status == 206) {
      // A 206 continues the file only when it starts at the first missing byte and runs to the
      // end; anything else would put wrong bytes into it.
      auto range = contentRange(t.contentRange);
      // A rangeFrom of zero means no continuation was under way, so a 206 has nothing to continue.
      // With rangeFrom 500, "bytes 500-999/1000" passes because 999 + 1 equals 1000, while "bytes
      // 500-899/1000" fails because 900 does not.
      if (t.rangeFrom == 0 || !range || range->first != t.rangeFrom ||
          range->last + 1 != range->total) {
        t.callbackError = errorf("download failed: unexpected Content-Range {} for bytes {}-",
                                 text::Quote(t.contentRange), t.rangeFrom);
        t.fatal = true;
        // Returning a count other than `n` makes libcurl stop before any body byte reaches
        // onWrite, so the part already on disk stays as it was.
        return 0;
      }
      // The range may fit and still belong to a changed file. The validator is derived by the same
      // rule as for a fresh download, so an unchanged file must give exactly the string held in
      // ifRange.
      if (validatorOf(t) != t.ifRange) {
        t.callbackError = errorf("download failed: the continuation names validator {}, not {}",
                                 text::Quote(validatorOf(t)), text::Quote(t.ifRange));
        t.otherFile = true;
        t.fatal = true;
        return 0;
      }
    }
    // A download keeps only the body of a 200 (or 206) answer; a redirect's next request goes
    // out now.
    t.bodyPhase = t.kind == Kind::Download ? status == 200 || status == 206 : status >= 200;
    // These restart the waits from this moment, as lastActivity was set at the top of this call.
    // After a redirect the next answer gets a full header timeout, and the rate window doesn't
    // count time spent before the body.
    t.requestSent = t.lastActivity;
    t.windowStart = t.lastActivity;
    t.windowBytes = t.received;
  }
  return n;
}

std::string formatLimit(std::chrono::milliseconds d) {
  return text::FormatDuration(std::chrono::nanoseconds(d));
}

// Ends the transfer with `e`; `wrap` prefixes it with the method and URL.
int abortWith(Transfer& t, Error e, bool wrap) {
  t.callbackError = std::move(e);
  t.wrapCallbackError = wrap;
  // A non-zero return from the progress callback makes libcurl give up the transfer. send then
  // reports callbackError in place of libcurl's generic message.
  return 1;
}

// Every wait of a transfer is bounded: sending, the start of the answer, the whole header block,
// and the body by silence and by a minimum rate. API calls have an overall timeout instead.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  Transfer& t = *static_cast<Transfer*>(user);
  // send gives API calls CURLOPT_TIMEOUT_MS instead, so none of the limits below apply to them.
  if (t.kind == Kind::Api) return 0;
  const Client& limits = *t.limits;
  auto now = std::chrono::steady_clock::now();
  // An upload passes through three stages here: sending, waiting for the headers, and reading the
  // answer. A download starts at the second.
  if (t.kind == Kind::Upload && !t.sentAll) {
    // The bar can only be made once libcurl knows the total, which is not yet so on the first
    // calls.
    if (ultotal > 0 && !t.bar && t.io != nullptr && ShowsTransfers(*t.io)) {
      progress::Options opts;
      opts.clock = t.clock;
      t.bar = progress::NewProgressBar(*t.io, ultotal, t.barDescription, opts);
    }
    // `ulnow` is a running total, so the bar is given only the difference. Only growth counts as
    // activity; repeated calls with the same number let the stall timer run on.
    if (ulnow > t.sent) {
      if (t.bar) (void)t.bar->Add(ulnow - t.sent);
      t.sent = ulnow;
      t.touch();
    }
    if (ultotal > 0 && ulnow >= ultotal) {
      t.sentAll = true;
      // The wait for an answer is counted from the end of sending. Without this reset a long
      // upload would use up the answer timeout before the server had the whole body.
      t.requestSent = now;
    } else if (now - t.lastActivity > limits.stallTimeout) {
      // Reported as it stands, like a stalled download.
      return abortWith(
          t, errorf("upload stalled: no data sent for {}", formatLimit(limits.stallTimeout)),
          false);
    }
    // Sending has to end before the header limits apply. When it ended in this very call, control
    // goes on to the next stage.
    if (!t.sentAll) return 0;
  }

  if (!t.bodyPhase) {
    // Measured from the end of the request, not from the last activity, so a server that drips
    // header lines can't extend the wait.
    auto waited = now - t.requestSent;
    if (t.kind == Kind::Upload && !t.answered && waited > limits.answerTimeout)
      return abortWith(t, errorf("no answer for {}", formatLimit(limits.answerTimeout)), false);
    if (waited > limits.headerTimeout)
      return abortWith(t, Error("timeout awaiting response headers"), true);
    return 0;
  }
  const char* what = t.kind == Kind::Download ? "download" : "upload";
  // onWrite and onHeader both refresh lastActivity, so this fires only after a full stallTimeout
  // with neither.
  if (now - t.lastActivity > limits.stallTimeout) {
    t.stalled = true;
    return abortWith(
        t, errorf("{} stalled: no data received for {}", what, formatLimit(limits.stallTimeout)),
        false);
  }
  if (now - t.windowStart >= limits.rateWindow) {
    // A body that trickles in resets the silence timer forever; it must also keep a pace.
    curl_off_t got = t.received - t.windowBytes;
    // Both sides are bytes times 1000, because the window is in milliseconds and the rate per
    // second; this avoids a rounding division. With a rate of 1000 and a window of 30000 ms, 29999
    // bytes fail and 30000 pass.
    if (got * 1000 < limits.minRate * limits.rateWindow.count()) {
      t.stalled = true;
      return abortWith(t,
                       errorf("{} stalled: only {} bytes received in {}", what, got,
                              formatLimit(limits.rateWindow)),
                       false);
    }
    // Windows follow one another without overlap, so an early burst can't make up for a later
    // trickle.
    t.windowStart = now;
    t.windowBytes = t.received;
  }
  return 0;
}

// libcurl's "error setting certificate file" names neither the cause nor the remedy.
std::string missingCertificates(const CurlApi& lib, CURL* c, const std::string& configured) {
  // A path taken from the environment is named as given; otherwise libcurl is asked for its
  // default. If that is null too, the message has an empty path.
  std::string path = configured;
  if (path.empty()) {
    char* builtIn = nullptr;
    lib.easy_getinfo(c, CURLINFO_CAINFO, &builtIn);
    if (builtIn != nullptr) path = builtIn;
  }
  return fmt::format("no CA certificates found at {}; install ca-certificates or set SSL_CERT_FILE",
                     path);
}

}  // namespace

// Gives "404 Not Found" for a listed code and just "599" for one that is not.
std::string StatusText(long code) {
  std::string_view phrase = reasonPhrase(code);
  return phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
}

std::string reasonedStatus(long code, const std::string& reason) {
  // The table wins over the server's wording, so known codes read the same whatever the server
  // sends. Only an unlisted code shows the server's phrase: 299 with "Custom" gives "299 Custom".
  if (!reasonPhrase(code).empty() || reason.empty()) return StatusText(code);
  return fmt::format("{} {}", code, reason);
}

std::string maskURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto start = scheme + 3;
  // The authority ends at the first slash, question mark or hash, so an "@" later in the path or
  // query is not mistaken for the end of the user information.
  auto end = std::min(url.find_first_of("/?#", start), url.size());
  std::string_view authority = url.substr(start, end - start);
  // The last "@" but the first colon: a password may itself contain either character, and all of
  // it has to be covered.
  auto at = authority.rfind('@');
  auto colon = authority.find(':');
  if (at == std::string_view::npos || colon >= at || colon + 1 == at) return std::string(url);
  return fmt::format("{}****{}", url.substr(0, start + colon + 1), url.substr(start + at));
}

std::string maskAuthorization(const std::string& value) {
  // Eleven is the length of "Bearer " plus four. A longer value shows its last four characters, so
  // "Bearer abcd1234" becomes "****...1234"; a key of four characters or fewer is hidden whole.
  if (value.size() > 11) return "****..." + value.substr(value.size() - 4);
  return "****";
}

std::string baseName(const std::string& path) {
  std::string p = path;
  auto isSeparator = [](char c) { return kPathSeparators.find(c) != std::string_view::npos; };
  while (p.size() > 1 && isSeparator(p.back())) p.pop_back();
  // The loop above keeps a last separator, so "/a/b/" gives "b", "///" gives "/", and an empty
  // path gives ".".
  if (p.empty()) return ".";
  if (p.size() == 1 && isSeparator(p[0])) return p;
  auto slash = p.find_last_of(kPathSeparators);
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// ---------------------------------------------------------------------------------------------

Client::Impl::~Impl() {
  if (curl != nullptr) lib->easy_cleanup(curl);
}

// Loads libcurl and opens the handle on first use, then returns the same handle. A failure leaves
// `curl` null, so the next call tries again. `lib` is set before `curl`, which the destructor
// relies on.
Result<CURL*> Client::Impl::handle() {
  if (curl == nullptr) {
    auto loaded = Curl();
    if (!loaded) return fail(loaded.error());
    lib = *loaded;
    curl = lib->easy_init();
    if (curl == nullptr) return fail("initialising the HTTP client failed");
  }
  return curl;
}

void Client::Impl::trace(std::string_view text) const {
  if (!self.Debug) return;
  if (!self.traceLine) {
    if (io.err != nullptr) *io.err << text << std::flush;
    return;
  }
  // The hook gets one line per call without its newline: a text of two lines makes two calls. A
  // last line without a newline is still delivered.
  while (!text.empty()) {
    auto end = text.find('\n');
    self.traceLine(std::string(text.substr(0, end)));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

// Runs one request on the shared handle and fills `t`. An HTTP error status still counts as
// success here and is returned as a number; an Error means that no usable answer came. Retrying is
// left to withRetry.
Result<long> Client::Impl::send(const Request& r, Transfer& t) {
  auto h = handle();
  if (!h) return fail(h.error());
  CURL* c = *h;
  // Options of the previous request point to things that died with it, such as its error buffer,
  // header list and Transfer. The reset drops those but keeps libcurl's open connections for
  // reuse.
  lib->easy_reset(c);
  // The reset forgets the share's settings.
  if (self.connections)
    if (CURLSH* share = self.connections->get(*lib)) lib->easy_setopt(c, CURLOPT_SHARE, share);
  lib->easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxConnections);
  t.curl = c;
  t.lib = lib;
  t.kind = r.kind;
  t.limits = &self;
  if (t.clock == nullptr) t.clock = &clock;
  if (r.kind == Kind::Download) t.budget = self.downloadBudget.get();

  // libcurl writes into this buffer during the transfer, so it has to live until the message has
  // been read below.
  char errbuf[CURL_ERROR_SIZE] = {0};
  lib->easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  lib->easy_setopt(c, CURLOPT_URL, r.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with
  // several threads.
  lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib->easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
#if LIBCURL_VERSION_NUM >= 0x075500
  lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#endif
  const std::string ca = caBundle();
  if (!ca.empty()) lib->easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  const std::string proxy = upperHTTPProxy(r.url);
  if (!proxy.empty()) lib->easy_setopt(c, CURLOPT_PROXY, proxy.c_str());

  if (r.mime != nullptr) {
    // A reused connection that breaks before the answer does not get the body again behind
    // our back (the upload's rewind refuses it): the retry policy decides.
    lib->easy_setopt(c, CURLOPT_MIMEPOST, r.mime);
  } else if (r.body) {
    lib->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    // libcurl keeps this pointer without copying, so the request must outlive easy_perform. The
    // size is set explicitly because the body may contain null bytes.
    lib->easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
    // Setting post fields turns the request into a POST; the name is overridden for other methods,
    // such as a DELETE with a body.
    if (r.method != "POST") lib->easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "POST") {
    // A POST without a body needs an explicit size of zero, or libcurl would look for data to
    // send.
    lib->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    lib->easy_setopt(c, CURLOPT_POSTFIELDS, "");
  } else if (r.method != "GET") {
    lib->easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  std::string authorization = "Bearer " + self.APIKey;
  curl_slist* headers = nullptr;
  // The append returns the head of the list, which must be stored back each time. libcurl copies
  // the string, so a temporary will do.
  auto add = [&](const std::string& h) { headers = lib->slist_append(headers, h.c_str()); };
  // A header the request names itself replaces the usual one.
  auto named = [&](std::string_view name) {
    // `name` has to be lower case. A semicolon also ends a name, because libcurl writes a header
    // with an empty value as "Name;".
    for (const std::string& h : r.headers)
      if (text::ToLower(h.substr(0, h.find_first_of(":;"))) == name) return true;
    return false;
  };
  if (r.auth) add("Authorization: " + authorization);
  // A multipart body keeps its own Content-Type.
  if (r.mime == nullptr && !named("content-type")) add("Content-Type: application/json");
  if (!named("accept")) add("Accept: application/json");
  if (!self.UserAgent.empty() && !named("user-agent")) add("User-Agent: " + self.UserAgent);
  // No waiting for "100 Continue" before a large body.
  if (r.mime != nullptr) add("Expect:");
  for (const std::string& h : r.headers) add(h);
  lib->easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  if (r.kind == Kind::Api) {
    lib->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(self.requestTimeout.count()));
    lib->easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  }
  // Larger chunks for file bodies: fewer system calls, still a small fixed buffer.
  // A paced download takes small pieces, so that no pause is long.
  if (r.kind == Kind::Download)
    lib->easy_setopt(c, CURLOPT_BUFFERSIZE,
                     t.budget != nullptr ? static_cast<long>(t.budget->piece()) : 256L * 1024);
  if (r.kind == Kind::Upload) lib->easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  lib->easy_setopt(c, CURLOPT_WRITEDATA, &t);
  lib->easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  lib->easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // The progress callback is called only when this is zero, and without it no stall or header
  // limit would take effect.
  lib->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib->easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  // A password in the base URL never reaches the trace or an error.
  const std::string shownURL = maskURL(r.url);
  // The trace is put together as one text and written at once, before the wait at the gate, so a
  // paused request is already visible.
  if (self.Debug) {
    std::string text = fmt::format(">> {} {}\n", r.method, shownURL);
    if (r.auth) text += fmt::format(">> Authorization: {}\n", maskAuthorization(authorization));
    for (const std::string& h : r.headers) text += fmt::format(">> {}\n", h);
    trace(text);
  }

  if (self.rateGate) self.rateGate->wait(clock);
  // The clock starts after the gate, so time spent waiting there doesn't count against the header
  // or stall limits.
  t.touch();
  t.requestSent = t.lastActivity;
  CURLcode rc = lib->easy_perform(c);
  // The list must stay alive during the transfer and can go only now. No return lies between
  // building it and this line.
  lib->slist_free_all(headers);
  long status = 0;
  // Stays zero when no answer came, which the code below tells apart through `rc`.
  lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (self.rateGate && RateLimited(status))
    self.rateGate->pause(clock, backoffFor(r.url, status, t));

  const std::string prefix = fmt::format("{} {}: ", r.method, shownURL);
  if ((rc == CURLE_OK || rc == CURLE_PARTIAL_FILE) && !t.headersEnded) {
    // libcurl takes an answer cut off inside its header block for a complete one, or for a short
    // body when a length was already announced.
    Error cut(prefix + "connection closed before the response headers ended");
    return fail(r.kind == Kind::Download ? wrapf(cut, "download failed: ") : cut);
  }
  // A rejected download body ends with a write error on purpose, so it falls through to return its
  // status. An error recorded by a callback still counts as a failure.
  if (rc != CURLE_OK && !(t.rejected && !t.callbackError)) {
    // The callback's own reason comes first, since libcurl's message would say only that a
    // callback ended the transfer.
    if (t.callbackError) {
      return fail(t.wrapCallbackError ? Error::wrap(prefix, *t.callbackError) : *t.callbackError);
    }
    // The text is picked in order: the certificate hint, then libcurl's detailed message, then the
    // general one for the code.
    std::string detail = rc == CURLE_SSL_CACERT_BADFILE ? missingCertificates(*lib, c, ca)
                         : errbuf[0] != '\0'            ? std::string(errbuf)
                                                        : lib->easy_strerror(rc);
    // Nothing of an answer came: a GET can safely be sent again.
    if (!t.answered && !t.callbackError) t.lost = LostConnection(rc);
    Error transport = Error::typed(prefix + detail, transportError(rc, r.url));
    // A connection that breaks during the body of a download is a failed copy.
    if (r.kind == Kind::Download && t.bodyPhase) return fail(wrapf(transport, "writing file: "));
    return fail(transport);
  }
  trace(fmt::format("<< {}\n", reasonedStatus(status, t.reason)));
  return status;
}

std::chrono::milliseconds Client::Impl::backoffFor(const std::string& url,
                                                   const Result<long>& status,
                                                   const Transfer& t) const {
  // Dereferences `lib`, so it may be called only once handle() has loaded the library.
  return RetryDelay(status, t.retryAfter, urlPath(*lib, url), self.RetryBackoff, clock.now());
}

Result<long> Client::Impl::withRetry(const std::string& method, const std::string& url,
                                     const std::function<Result<long>(Transfer&)>& attempt) {
  for (int n = 1;; ++n) {
    // A new Transfer for each attempt, so no flag, header or partial answer of a failed one leaks
    // into the next.
    Transfer t;
    auto status = attempt(t);
    // The last attempt's result is returned as it is, with no cause worked out and no sleep after
    // it.
    if (n == kMaxAttempts) return status;
    auto cause = CallRetryCause(method, status, t.lost);
    if (!cause) return status;
    auto delay = backoffFor(url, status, t);
    // A wait that would reach the deadline is not started; the caller gets the current failure at
    // once instead of after a useless pause.
    if (self.retryDeadline && clock.now() + delay >= *self.retryDeadline) return status;
    // The count is of retries, not attempts, so the highest number shown is kMaxAttempts - 1 in
    // "1/…" and up.
    const std::string when =
        fmt::format("retrying in {} (attempt {}/{})",
                    text::FormatDuration(std::chrono::nanoseconds(delay)), n, kMaxAttempts - 1);
    trace(fmt::format(">> {}, {}\n", cause->trace, when));
    if (self.retryNotice) self.retryNotice(fmt::format("{}; {}", cause->notice, when));
    clock.sleep(delay);
  }
}

Result<Envelope> Client::Impl::call(const std::string& method, const std::string& path,
                                    const std::function<Result<std::optional<std::string>>()>& body,
                                    bool dataAsText) {
  std::string url = self.BaseURL + path;
  json::ChunkedText answer;
  bool webPage = false;
  auto status = withRetry(method, url, [&](Transfer& t) -> Result<long> {
    // The body is made again for each attempt, as the string is moved into the request. If that
    // fails nothing is sent, and the error goes back through withRetry.
    auto b = body();
    if (!b) return fail(b.error());
    Request r{method, url, std::move(*b), nullptr, Kind::Api, true, {}};
    auto st = send(r, t);
    // Taken over after each attempt, so what is parsed below belongs to the last one. withRetry
    // still needs retryAfter and `lost`, which stay in `t`.
    answer = std::move(t.answer);
    webPage = t.webPage;
    return st;
  });
  if (!status) return fail(status.error());
  // The envelope decides; the HTTP status is not consulted.
  auto env = parseEnvelope(std::move(answer), dataAsText);
  if (!env && webPage && *status < 500) {
    // Something else answers at that address (a login portal, a web server); a server error's
    // page may well come from the service's own front, and says nothing about the address.
    auto page = std::make_shared<TransportError>();
    // The parser's message stays the visible text; the WebPage kind is added so that callers can
    // tell a wrong address from a malformed answer.
    page->What = TransportError::Kind::WebPage;
    page->URL = url;
    return fail(Error::typed(env.error().message(), page, &env.error()));
  }
  if (!env) return fail(env.error());
  // An envelope that parsed may still report a failure of the API, so callers of this method
  // receive only envelopes without an error.
  if (auto e = envelopeError(*env)) return fail(std::move(*e));
  return env;
}

namespace {

Result<nlohmann::json> dataOf(Result<Envelope> env) {
  if (!env) return fail(env.error());
  return std::move(env->Data);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Client::Client(std::string baseURL, std::string apiKey, bool debug, const IO& io, Clock& clock)
    : BaseURL(std::move(baseURL)),
      APIKey(std::move(apiKey)),
      Debug(debug),
      impl_(std::make_unique<Impl>(*this, io, clock)) {}

// The unique_ptr has to see the complete Impl to destroy it, so the destructor is defined here,
// where Impl is known.
Client::~Client() = default;

Result<nlohmann::json> Client::Get(const std::string& path) {
  return dataOf(impl_->call("GET", path, [] { return Result<std::optional<std::string>>(); }));
}

Result<DataText> Client::GetDataText(const std::string& path) {
  // The final argument asks the parser to keep the data as text as well, which Get leaves out.
  auto env = impl_->call(
      "GET", path, [] { return Result<std::optional<std::string>>(); }, true);
  if (!env) return fail(env.error());
  return DataText{std::move(env->Data), std::move(env->DataText)};
}

Result<nlohmann::json> Client::Post(const std::string& path,
                                    const std::optional<nlohmann::json>& body) {
  // Encoded once before the first attempt, so an encoding error is reported without any request.
  // Each attempt gets a copy, because call moves the string out.
  std::optional<std::string> encoded;
  if (body) {
    auto text = json::WriteJSON(*body, false);
    if (!text) return fail(wrapf(text.error(), "marshaling request: "));
    encoded = std::move(*text);
    impl_->trace(fmt::format(">> Body: {}\n", *encoded));
  }
  return dataOf(
      impl_->call("POST", path, [&] { return Result<std::optional<std::string>>(encoded); }));
}

Status Client::Delete(const std::string& path) {
  auto data = impl_->call("DELETE", path, [] { return Result<std::optional<std::string>>(); });
  if (!data) return fail(data.error());
  return {};
}

Status Client::DeleteWithBody(const std::string& path, const nlohmann::json& body) {
  // Encoded anew for every attempt; a failure is passed on as it is.
  auto data = impl_->call("DELETE", path, [&]() -> Result<std::optional<std::string>> {
    auto text = json::WriteJSON(body, false);
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
  });
  // The envelope has been checked for errors inside call; its data is dropped.
  if (!data) return fail(data.error());
  return {};
}

Result<bool> Client::SameOrigin(const std::string& url) {
  // Called only to have `lib` loaded, since the comparison needs libcurl's URL parser and may run
  // before the first request.
  if (auto h = impl_->handle(); !h) return fail(h.error());
  auto mine = originOf(*impl_->lib, BaseURL);
  auto theirs = originOf(*impl_->lib, url);
  // A URL whose origin can't be determined counts as different, so in Send it goes out without the
  // key.
  return mine && theirs && *mine == *theirs;
}

Result<RawAnswer> Client::Send(const RawRequest& request) {
  // A target with a leading slash is a path on the base URL; anything else is taken as a full URL.
  const bool absolute = !request.target.starts_with('/');
  bool auth = true;
  if (absolute) {
    auto same = SameOrigin(request.target);
    if (!same) return fail(same.error());
    // The API key goes along only when the full URL has the same origin as the base URL.
    auth = *same;
  }
  const std::string url = absolute ? request.target : BaseURL + request.target;
  // Written once, outside the retry loop, while send traces the request line for each attempt.
  if (request.body) impl_->trace(fmt::format(">> Body: {}\n", *request.body));
  RawAnswer answer;
  json::ChunkedText body;
  auto status = impl_->withRetry(request.method, url, [&](Transfer& t) -> Result<long> {
    Request r{request.method, url, request.body, nullptr, Kind::Api, auth, request.headers};
    auto st = impl_->send(r, t);
    // Overwritten by each attempt, so status line, headers and body all come from the last one.
    answer.statusLine = std::move(t.statusLine);
    answer.headers = std::move(t.headerLines);
    body = std::move(t.answer);
    return st;
  });
  if (!status) return fail(status.error());
  answer.status = *status;
  // Unlike call, the result of the parse is stored as it is: an answer that is no envelope, or one
  // that reports an error, still reaches the caller with its status and headers.
  answer.envelope = parseEnvelope(std::move(body));
  return answer;
}

Result<std::string> Client::Upload(const std::string& path, const std::vector<UploadFile>& files) {
  return impl_->upload(path, files);
}

Status Client::Download(const std::string& url, const std::string& destPath, Existing existing,
                        const PartKey& part, std::string* sha256) {
  return impl_->download(url, destPath, false, existing, part, sha256);
}

Status Client::DownloadWithProgress(const std::string& url, const std::string& destPath,
                                    Existing existing, const PartKey& part, std::string* sha256) {
  // The fixed `true` is the one difference from Download.
  return impl_->download(url, destPath, true, existing, part, sha256);
}

}  // namespace quillora::client
