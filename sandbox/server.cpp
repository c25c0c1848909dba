/*
 * Answers the HTTP requests of a local service simulator: JSON endpoints, uploads, downloads, web
 * pages and control endpoints, with scripted faults that can replace, cut or stall an answer. Once
 * routed, a request outside the control endpoints goes through handle, which describes it, takes a
 * matching fault, checks the key where asked, runs the endpoint's own code and records the entry
 * in the journal. The store does the work and returns a Reply, which send wraps in a JSON
 * envelope. Download bodies are sent after handle has returned, so their state lives in a shared
 * Stream. Handlers are matched in registration order, so catch-all patterns come last.
 */
#include "server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "sockets.hpp"
#include "util.hpp"

namespace quillora::sandbox {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Size of a download's read buffer, and so the most that one call of its content provider sends.
constexpr std::size_t kChunk = 64 * 1024;

// Invalid UTF-8 is replaced instead of making dump throw. Entries and replies can carry raw client
// bytes, such as a file name or a body cut in mid-character.
std::string dumpJson(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Takes the query from the raw target, so it is still percent-encoded: "/api/presets.json?limit=5"
// gives "limit=5", and a target without "?" gives "".
std::string queryOf(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

// Builds the journal entry of a request before anything has acted on it. Upload routes read their
// body later through the content reader, so here their body is still empty and drain or upload
// adds "parts" instead.
json describe(const httplib::Request& req, const std::string& key) {
  json entry = {{"method", req.method}, {"path", req.path}, {"query", queryOf(req)}};
  // Tells the client's connections apart.
  entry["remote_port"] = req.remote_port;
  json params = json::object();
  // A repeated parameter keeps its last value: "a=1&a=2" is recorded as "2". The "query" field
  // still shows both.
  for (const auto& [k, v] : req.params) params[k] = v;
  entry["params"] = std::move(params);
  json headers = json::object();
  for (const auto& [k, v] : req.headers) {
    std::string value = toLower(k) == "authorization" ? maskAuthorization(v) : v;
    // The request's headers are a multimap, so a header sent twice would overwrite itself here.
    // Its values are joined with ", " in the order they arrived.
    if (headers.contains(k)) {
      headers[k] = headers[k].get<std::string>() + ", " + value;
    } else {
      headers[k] = value;
    }
  }
  entry["headers"] = std::move(headers);
  // handle reads this field back to decide on access, so it must stay a bool under this name. The
  // whole header has to match exactly, including the case of "Bearer" and the single space.
  entry["authorized"] = req.get_header_value("Authorization") == "Bearer " + key;
  if (!req.body.empty()) {
    // With exceptions switched off, a body that is not JSON comes back as discarded, and up to its
    // first 4096 bytes are kept as text.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_discarded()) {
      entry["body"] = std::move(body);
    } else {
      entry["body_text"] = req.body.substr(0, 4096);
    }
  }
  return entry;
}

std::string statusText(int status) {
  switch (status) {
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

// The title goes into the markup unescaped, so callers must pass fixed text rather than anything
// taken from a request.
std::string htmlPage(int status, const std::string& title) {
  return "<!doctype html>\n<html><head><title>" + std::to_string(status) + " " + title +
         "</title></head><body><h1>" + std::to_string(status) + " " + title +
         "</h1><hr><p>quillora-sandbox</p></body></html>\n";
}

}  // namespace

// What one request carries through handle. It refers to the request and response instead of owning
// them, so a callback that runs after handle returns, such as a content provider, must copy what
// it needs.
struct Api::Call {
  const httplib::Request& req;
  httplib::Response& res;
  // Null on routes whose body the library has already read into req.body. Where it is set, the
  // body is still on the connection and has to be read through it.
  const httplib::ContentReader* reader;
  // Taken once, at the start of handle; empty when no rule matched or faults are off.
  std::optional<Fault> fault;
  // Filled in while the request is handled, then moved into the journal at the end of handle.
  // Later changes have to go through log_ with the entry's number.
  json entry;
  std::function<void(std::uint64_t seq)> logged;  // told the entry's number once it is recorded
};

// Installs the hooks and then the routes. controlRoutes must run before routes, whose ".*"
// handlers would otherwise match the /_sandbox paths first.
Api::Api(httplib::Server& server, Store& store, WebhookSender& webhooks, ServerSettings settings)
    : server_(server), store_(store), webhooks_(webhooks), settings_(std::move(settings)) {
  // The store asks this hook for a loudness offset by uuid. A Render fault supplies it, and
  // without a matching rule the answer is nullopt.
  if (settings_.faults)
    store_.setLoudnessOffset([this](const std::string& uuid) -> std::optional<double> {
      if (auto f = faults_.take(RequestClass::Render, uuid)) return f->lu;
      return std::nullopt;
    });
  // Turns an exception that escapes a handler into an ordinary error envelope. Something thrown
  // that is not a std::exception keeps the general "internal error" text.
  server_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        send(res, Reply::error(500, "server_error", "The sandbox failed: " + what));
      });
  controlRoutes();
  routes();
}

// Ends the stalls that downloads may be waiting in. A notification that falls between a waiter's
// check of stopping_ and its wait costs at most 50 ms, because the wait also wakes by itself at
// that interval.
void Api::shutdown() {
  stopping_ = true;
  stall_cv_.notify_all();
}

// The HTTP status is 200 even for an error, as the real outcome travels inside the envelope. A
// caller that wants another HTTP status must set it after this call, as download does with 404.
void Api::send(httplib::Response& res, const Reply& reply) {
  res.status = 200;
  res.set_content(dumpJson(reply.envelope()), "application/json");
}

// With status 200 the message is ignored; with another status the data is. Every failure but 403
// carries the code "invalid_data", including the 404 for an unknown file.
void Api::sendControl(httplib::Response& res, int status, json data, const std::string& message) {
  Reply reply = status == 200
                    ? Reply::ok(std::move(data))
                    : Reply::error(status, status == 403 ? "forbidden" : "invalid_data", message);
  send(res, reply);
}

// Runs one request from description to journal. The fault is taken before the key is checked, so a
// request with a wrong key can also use up a rule.
void Api::handle(const httplib::Request& req, httplib::Response& res, RequestClass cls,
                 const httplib::ContentReader* reader, bool auth,
                 const std::function<void(Call&)>& body) {
  Call call{req, res, reader, std::nullopt, describe(req, settings_.api_key), {}};
  if (settings_.faults) call.fault = faults_.take(cls, req.path);
  if (call.fault) call.entry["fault"] = faultName(call.fault->kind);

  auto is = [&](FaultKind k) { return call.fault && call.fault->kind == k; };
  // These kinds replace the whole answer, so body does not run and the store stays unchanged. The
  // other kinds let the endpoint work and disturb the transfer instead.
  if (is(FaultKind::RateLimit) || is(FaultKind::HtmlError) || is(FaultKind::Truncated) ||
      is(FaultKind::FailUpload)) {
    // An upload's body must be read even though it is not wanted, or its bytes would still be on
    // the connection when the next request is expected there.
    drain(call);
    sendFault(call);
  } else if (auth && !call.entry["authorized"].get<bool>()) {
    drain(call);
    send(res,
         Reply::error(401, "unauthorized",
                      "Invalid or missing API key: send it as \"Authorization: Bearer KEY\"."));
  } else {
    body(call);
    // The cut comes after body has run, so a change to the store stands although the client gets
    // only part of the answer. Downloads are left out because their own provider applies the cut.
    if (is(FaultKind::Drop) && cls != RequestClass::Download) cutResponse(call);
  }

  // Records the HTTP status and, where the body is a readable envelope, the status inside it. A
  // truncated or cut answer does not parse here, since cutResponse has emptied res.body, and so
  // leaves only "http_status".
  json response = {{"http_status", res.status}};
  if (res.get_header_value("Content-Type") == "application/json") {
    json env = json::parse(res.body, nullptr, false);
    if (env.is_object() && env.contains("status_code"))
      response["status_code"] = env["status_code"];
  }
  call.entry["response"] = std::move(response);
  auto seq = log_.add(std::move(call.entry));
  // The library calls content providers after the handler returns, so a download learns its
  // entry's number here before its first byte goes out.
  if (call.logged) call.logged(seq);
}

// Reads and throws away an upload's body, yet still journals its parts. The multipart form needs
// the reader's two-callback overload, one for part headers and one for content.
void Api::drain(Call& call) {
  if (!call.reader) return;
  if (call.req.is_multipart_form_data()) {
    json parts = json::array();
    (*call.reader)(
        [&](const httplib::MultipartFormData& part) {
          parts.push_back({{"name", part.name},
                           {"filename", part.filename},
                           {"content_type", part.content_type},
                           {"size", 0}});
          return true;
        },
        [&](const char*, std::size_t n) {
          // Content belongs to the part announced last and may come in several pieces: 4096 and
          // then 100 bytes make a size of 4196.
          if (!parts.empty()) parts.back()["size"] = parts.back()["size"].get<std::uint64_t>() + n;
          return true;
        });
    call.entry["parts"] = std::move(parts);
  } else {
    (*call.reader)([](const char*, std::size_t) { return true; });
  }
}

// Writes the answer of a fault that replaces the endpoint's own. Unlike send, it uses real HTTP
// error statuses, so clients meet failures outside the envelope. Precondition: call.fault is set.
void Api::sendFault(Call& call) {
  auto& res = call.res;
  if (call.fault->asksToWait())
    res.set_header("Retry-After", std::to_string(call.fault->retryAfter));
  switch (call.fault->kind) {
    case FaultKind::RateLimit:
      res.status = 429;
      res.set_content(
          dumpJson(Reply::error(429, "rate_limited", "Too many requests: slow down and try again.")
                       .envelope()),
          "application/json");
      break;
    case FaultKind::HtmlError:
      res.status = call.fault->status;
      res.set_content(htmlPage(res.status, statusText(res.status)), "text/html");
      break;
    case FaultKind::Truncated:
      res.status = 200;
      // The HTTP message is complete and its length is right; only the JSON stops inside a string.
      // The client therefore fails in parsing, not in the transfer.
      res.set_content(R"({"status_code": 200, "data": {"uuid": ")", "application/json");
      break;
    case FaultKind::FailUpload:
      res.status = 500;
      res.set_content("Internal Server Error: the upload could not be stored (scripted fault)\n",
                      "text/plain");
      break;
    default:
      break;
  }
}

// Replaces a finished body with a provider that announces the full length but stops early. A
// 1000-byte body without a byte count in the rule is cut at 500: the first call writes 500 bytes,
// the next one, at offset 500, returns false and ends the transfer short. A count beyond the body
// is lowered to its size, so everything is sent.
void Api::cutResponse(Call& call) {
  // Shared ownership keeps the text alive for the provider, which runs after the Call is gone.
  auto body = std::make_shared<std::string>(std::move(call.res.body));
  std::size_t cut =
      std::min<std::size_t>(call.fault->bytes.value_or(body->size() / 2), body->size());
  std::string type = call.res.get_header_value("Content-Type");
  call.res.body.clear();
  call.res.set_content_provider(
      body->size(), type,
      [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= cut) return false;
        return sink.write(body->data() + offset, std::min(length, cut - offset));
      });
}

// Registers a JSON endpoint behind the key check. The pattern is a regular expression, hence the
// escaped dots at the call sites, and only GET, POST and DELETE are registered; another method
// name does nothing.
void Api::route(const std::string& method, const std::string& pattern, JsonHandler handler) {
  auto h = [this, handler](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, RequestClass::Api, nullptr, true, [&](Call&) {
      // Stays null when the request has no body, which lets a handler tell "nothing sent" from an
      // empty object.
      nlohmann::json body;
      if (!req.body.empty()) {
        body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_discarded()) {
          send(res, Reply::invalid({{"non_field_errors", {"The body is not valid JSON."}}},
                                   "Malformed JSON body"));
          return;
        }
      }
      send(res, handler(req, body));
    });
  };
  if (method == "GET") server_.Get(pattern, h);
  if (method == "POST") server_.Post(pattern, h);
  if (method == "DELETE") server_.Delete(pattern, h);
}

void Api::routes() {
  // Lets the store's methods see {} where no body was sent. The routes copy this helper and
  // listQuery by value because their handlers run long after routes() has returned.
  auto obj = [](const nlohmann::json& body) {
    return body.is_null() ? nlohmann::json::object() : body;
  };
  auto listQuery = [](const httplib::Request& req) {
    ListQuery q;
    if (req.has_param("limit")) q.limit = req.get_param_value("limit");
    if (req.has_param("offset")) q.offset = req.get_param_value("offset");
    if (req.has_param("preset_type")) q.preset_type = req.get_param_value("preset_type");
    // A flag counts when it is present with a value other than "0", "false" or empty, in any
    // letter case: "minimal_data=1" is on, while "minimal_data=False" and a bare "minimal_data"
    // are off.
    auto flag = [&](const char* name) {
      auto v = toLower(req.get_param_value(name));
      return req.has_param(name) && v != "0" && v != "false" && v != "";
    };
    q.uuids_only = flag("uuids_only");
    q.minimal = flag("minimal_data");
    return q;
  };
  // One path segment, captured. Handlers find it in req.matches[1], and the second one of a track
  // path in req.matches[2]; [0] is the whole path.
  const std::string id = "([^/]+)";

  // Productions
  route("GET", "/api/productions\\.json",
        [&, listQuery](auto& req, auto&) { return store_.listProductions(listQuery(req)); });
  route("POST", "/api/productions\\.json",
        [&, obj](auto&, auto& body) { return store_.createProduction(obj(body)); });
  route("GET", "/api/production/" + id + "\\.json",
        [&](auto& req, auto&) { return store_.getProduction(req.matches[1]); });
  route("POST", "/api/production/" + id + "\\.json", [&, obj](auto& req, auto& body) {
    return store_.updateProduction(req.matches[1], obj(body));
  });
  route("DELETE", "/api/production/" + id + "\\.json",
        [&](auto& req, auto&) { return store_.deleteProduction(req.matches[1]); });
  route("GET", "/api/production/" + id + "/status\\.json",
        [&](auto& req, auto&) { return store_.productionStatus(req.matches[1]); });
  route("POST", "/api/production/" + id + "/start\\.json",
        [&](auto& req, auto&) { return store_.startProduction(req.matches[1]); });
  route("POST", "/api/production/" + id + "/stop\\.json",
        [&](auto& req, auto&) { return store_.stopProduction(req.matches[1]); });
  route("POST", "/api/production/" + id + "/publish\\.json",
        [&](auto& req, auto&) { return store_.publishProduction(req.matches[1]); });
  // Registered on the server directly because route takes only bodies already held in memory. With
  // a content reader, the files are streamed to disk instead.
  server_.Post("/api/production/" + id + "/upload\\.json",
               [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
                 handle(req, res, RequestClass::Upload, &reader, true,
                        [&](Call& call) { upload(call, UploadKind::Production, req.matches[1]); });
               });

  // Tracks
  route("POST", "/api/production/" + id + "/multi_input_files\\.json",
        [&, obj](auto& req, auto& body) { return store_.addTracks(req.matches[1], obj(body)); });
  route("DELETE", "/api/production/" + id + "/multi_input_files\\.json",
        [&](auto& req, auto&) { return store_.removeAllTracks(req.matches[1]); });
  route("POST", "/api/production/" + id + "/multi_input_files/" + id + "\\.json",
        [&, obj](auto& req, auto& body) {
          return store_.updateTrack(req.matches[1], req.matches[2], obj(body));
        });
  route("DELETE", "/api/production/" + id + "/multi_input_files/" + id + "\\.json",
        [&](auto& req, auto&) { return store_.removeTrack(req.matches[1], req.matches[2]); });

  // Webhooks
  route("GET", "/api/production/" + id + "/webhook\\.json",
        [&](auto& req, auto&) { return store_.getWebhook(req.matches[1]); });
  route("POST", "/api/production/" + id + "/webhook\\.json",
        [&, obj](auto& req, auto& body) { return store_.addWebhook(req.matches[1], obj(body)); });
  // Passes null when no body came, so the store can tell a request that names no webhook from one
  // that does.
  route("DELETE", "/api/production/" + id + "/webhook\\.json", [&](auto& req, auto& body) {
    return store_.removeWebhook(req.matches[1], body.is_null() ? nullptr : &body);
  });

  // Presets
  route("GET", "/api/presets\\.json",
        [&, listQuery](auto& req, auto&) { return store_.listPresets(listQuery(req)); });
  route("POST", "/api/presets\\.json",
        [&, obj](auto&, auto& body) { return store_.createPreset(obj(body)); });
  route("GET", "/api/preset/" + id + "\\.json",
        [&](auto& req, auto&) { return store_.getPreset(req.matches[1]); });
  route("POST", "/api/preset/" + id + "\\.json",
        [&, obj](auto& req, auto& body) { return store_.updatePreset(req.matches[1], obj(body)); });
  route("DELETE", "/api/preset/" + id + "\\.json",
        [&](auto& req, auto&) { return store_.deletePreset(req.matches[1]); });
  server_.Post("/api/preset/" + id + "/upload\\.json",
               [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
                 handle(req, res, RequestClass::Upload, &reader, true,
                        [&](Call& call) { upload(call, UploadKind::Preset, req.matches[1]); });
               });

  // Account, services, information
  route("GET", "/api/user\\.json", [&](auto&, auto&) { return store_.user(); });
  route("GET", "/api/services\\.json", [&](auto&, auto&) { return store_.services(); });
  route("GET", "/api/service/" + id + "/ls\\.json",
        [&](auto& req, auto&) { return store_.serviceFiles(req.matches[1]); });
  // Only these four names match; another one falls through to the catch-all and its "No endpoint"
  // reply.
  route("GET", "/api/info/(algorithms|output_files|service_types|production_status)\\.json",
        [&](auto& req, auto&) { return store_.info(req.matches[1]); });

  // Files and pages, reachable without the key like the service's own links.
  server_.Get("/download/([A-Za-z0-9]+)/[^/]*",
              [this](const httplib::Request& req, httplib::Response& res) {
                handle(req, res, RequestClass::Download, nullptr, false,
                       [&](Call& call) { download(call, req.matches[1]); });
              });
  auto page = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, RequestClass::Api, nullptr, false, [&](Call&) {
      // The pattern decides which page is served: with an id group there are two matches, without
      // one only the whole path. A group added to the front page patterns must therefore be
      // non-capturing, like "(?:engine|accounts)".
      bool production = req.matches.size() > 1;
      auto html = production ? store_.productionPage(req.matches[1]) : std::nullopt;
      if (!production) {
        html =
            "<!doctype html>\n<html><head><title>quillora-sandbox</title></head><body>"
            "<h1>quillora-sandbox</h1><p>A local simulator of the service.</p></body></html>\n";
      }
      if (!html) {
        res.status = 404;
        res.set_content(htmlPage(404, "Not Found"), "text/html");
        return;
      }
      res.set_content(*html, "text/html; charset=utf-8");
    });
  };
  server_.Get("/engine/?", page);
  server_.Get("/engine/status/" + id + "/?", page);
  server_.Get("/engine/upload/edit/" + id + "/?", page);
  server_.Get("/engine/multitrack/edit/" + id + "/?", page);
  // Other web pages (account settings, preset editors) get the sandbox's own front page.
  server_.Get("/(?:engine|accounts)/.*", page);

  // Anything else: an envelope saying so (HTTP 404 outside the API, as a web server would).
  auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, RequestClass::Api, nullptr, false, [&](Call&) {
      send(res, Reply::notFound("No endpoint " + req.method + " " + req.path + "."));
      if (!req.path.starts_with("/api/")) res.status = 404;
    });
  };
  // These match every path, so a route registered after them for the same method would not be
  // reached.
  server_.Get(".*", unknown);
  server_.Post(".*", unknown);
  server_.Delete(".*", unknown);
  server_.Put(".*", unknown);
  server_.Patch(".*", unknown);
}

void Api::controlRoutes() {
  // Big bodies are only welcome where files are uploaded; the others are read into memory.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // 32 MiB, or 33554432 bytes.
    constexpr std::uint64_t kMaxBody = 32 << 20;
    auto length = req.get_header_value<std::uint64_t>("Content-Length");
    if (length <= kMaxBody || req.path.ends_with("/upload.json")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // The body has not been read at this point, so the connection must be closed; kept open, the
    // rest of the body would be taken for the next request. The status is set after send, which
    // sets 200.
    send(res, Reply::error(413, "too_large", "The request body is too large."));
    res.status = 413;
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  // The control endpoints take the API key like the API, but are neither recorded nor faulted.
  auto keyed = [this](auto handler) {
    // Wraps a handler in the key check. The wrapper holds its own copy of the handler, as the
    // server keeps it beyond this method.
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Bearer " + settings_.api_key) {
        return send(res, Reply::error(401, "unauthorized", "Invalid or missing API key."));
      }
      handler(req, res);
    };
  };
  server_.Get("/_sandbox/requests", keyed([this](const httplib::Request&, httplib::Response& res) {
                sendControl(res, 200, log_.all());
              }));
  server_.Delete("/_sandbox/requests",
                 keyed([this](const httplib::Request&, httplib::Response& res) {
                   log_.clear();
                   sendControl(res, 200, nullptr);
                 }));
  server_.Get("/_sandbox/webhooks", keyed([this](const httplib::Request&, httplib::Response& res) {
                sendControl(res, 200, webhooks_.deliveries());
              }));
  server_.Delete("/_sandbox/webhooks",
                 keyed([this](const httplib::Request&, httplib::Response& res) {
                   webhooks_.clear();
                   sendControl(res, 200, nullptr);
                 }));
  server_.Get("/_sandbox/faults", keyed([this](const httplib::Request&, httplib::Response& res) {
                sendControl(res, 200, {{"enabled", settings_.faults}, {"rules", faults_.list()}});
              }));
  server_.Post(
      "/_sandbox/faults", keyed([this](const httplib::Request& req, httplib::Response& res) {
        if (!settings_.faults) {
          return sendControl(res, 403, nullptr,
                             "Fault injection is off: start quillora-sandbox with --faults.");
        }
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        // A single rule may be posted without an array: {...} is treated as [{...}].
        auto rules = body.is_array() ? body : nlohmann::json::array({body});
        for (const auto& rule : rules) {
          // Rules are added one at a time and the first bad one ends the request. If the second of
          // three is refused, the first stays active and the third is not tried.
          if (auto error = faults_.add(rule)) return sendControl(res, 400, nullptr, *error);
        }
        sendControl(res, 200, {{"enabled", true}, {"rules", faults_.list()}});
      }));
  server_.Delete("/_sandbox/faults", keyed([this](const httplib::Request&, httplib::Response& res) {
                   faults_.clear();
                   sendControl(res, 200, nullptr);
                 }));
  server_.Post("/_sandbox/files/([A-Za-z0-9]+)",
               keyed([this](const httplib::Request& req, httplib::Response& res) {
                 if (!store_.replaceServed(req.matches[1], req.body))
                   return sendControl(res, 404, nullptr, "No such file.");
                 sendControl(res, 200, nullptr);
               }));
  server_.Post("/_sandbox/reset", keyed([this](const httplib::Request&, httplib::Response& res) {
                 store_.reset();
                 log_.clear();
                 faults_.clear();
                 webhooks_.clear();
                 sendControl(res, 200, nullptr);
               }));
}

// Streams an upload's files into the target's directory under random names and hands them to the
// store in one commit at the end. Until then the store has not been told of them, so each way out
// after a file was created must call discard.
void Api::upload(Call& call, UploadKind kind, const std::string& id) {
  const auto& req = call.req;
  auto target = store_.uploadTarget(kind, id);
  if (!target || !req.is_multipart_form_data()) {
    drain(call);
    send(call.res,
         !target
             ? Reply::notFound((kind == UploadKind::Preset ? "Preset " : "Production ") + id +
                               " not found.")
             : Reply::invalid({{"non_field_errors", {"Expected a multipart/form-data upload."}}}));
    return;
  }

  // A DropUpload rule without a byte count breaks the connection once 65536 bytes of content have
  // come in.
  std::optional<std::uint64_t> drop_after;
  if (call.fault && call.fault->kind == FaultKind::DropUpload) {
    drop_after = call.fault->bytes.value_or(64 * 1024);
  }
  // Holds the parts that have a file on disk, whereas logged lists every part, including those
  // with an unknown name.
  std::vector<ReceivedPart> parts;
  json logged = json::array();
  json unknown = json::object();
  std::FILE* out = nullptr;
  // The output files use this as their stdio buffer in turn, which works because only one is open
  // at a time. It must outlive the open file, so closeOut has to run before the method ends.
  std::vector<char> buffer(1 << 20);
  bool write_failed = false, dropped = false;
  std::uint64_t received = 0;
  // The result of fclose counts as a write, since buffered bytes reach the disk only then and a
  // full disk may show up no earlier.
  auto closeOut = [&] {
    if (out && std::fclose(out) != 0) write_failed = true;
    out = nullptr;
  };

  bool ok = (*call.reader)(
      [&](const httplib::MultipartFormData& part) {
        // The reader has no callback for the end of a part, so the next part's start closes the
        // file before it. The last one is closed after the reader returns.
        closeOut();
        logged.push_back({{"name", part.name},
                          {"filename", part.filename},
                          {"content_type", part.content_type},
                          {"size", 0}});
        // Reading goes on with no file open, so this part's bytes are counted but not stored, and
        // one reply can name all unknown fields.
        if (!target->fields.contains(part.name)) {
          unknown[part.name] = {
              "Unknown upload field: expected one of input_file, intro_file, "
              "outro_file, image or a track or insert id."};
          return true;
        }
        // The name on disk is ours; the client's file name is only ever a label.
        ReceivedPart received_part{
            part.name, safeBaseName(part.filename.empty() ? part.name : part.filename, part.name),
            target->dir / ("part-" + randomId(16)), 0};
        out = std::fopen(received_part.path.c_str(), "wb");
        if (!out) {
          write_failed = true;
          return false;
        }
        std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
        // Added only once the file exists, so discard has just the created files to remove, and
        // the content callback can rely on parts.back() being the open one.
        parts.push_back(std::move(received_part));
        return true;
      },
      [&](const char* data, std::size_t n) {
        received += n;
        // Counts content across all parts, and the piece that reaches the limit is neither written
        // nor journaled. With a limit of 65536 and pieces of 16384, the fourth piece triggers the
        // drop and 49152 bytes are recorded.
        if (drop_after && received >= *drop_after) {
          dropped = true;
          return false;
        }
        if (!logged.empty()) logged.back()["size"] = logged.back()["size"].get<std::uint64_t>() + n;
        if (out) {
          if (std::fwrite(data, 1, n, out) != n) {
            write_failed = true;
            return false;
          }
          parts.back().size += n;
        }
        return true;
      });
  // Must come before write_failed is tested below, because closing the last file can still set it.
  closeOut();
  call.entry["parts"] = std::move(logged);

  auto discard = [&] {
    std::error_code ec;
    for (const auto& p : parts) fs::remove(p.path, ec);
  };
  // Tested first, because stopping the reader on purpose also makes ok false and would otherwise
  // look like a malformed upload.
  if (dropped) {
    discard();
    // The request gives only ports and addresses, so the socket is looked up by them. The 500 set
    // next is for the journal, as the connection is already shut down.
    cutConnection(findConnection(req.local_port, req.remote_addr, req.remote_port));
    call.res.status = 500;
    return;
  }
  // A failed write also ends the reader early, so write_failed is what separates trouble on this
  // side from a broken body. Part of the body may be unread, hence the "Connection: close".
  if (!ok || write_failed) {
    discard();
    send(call.res,
         write_failed
             ? Reply::error(500, "server_error", "The upload could not be stored.")
             : Reply::invalid({{"non_field_errors", {"The upload ended early or is malformed."}}}));
    call.res.set_header("Connection", "close");
    return;
  }
  // One unknown field refuses the whole upload, so the files of valid fields are removed too.
  if (!unknown.empty()) {
    discard();
    send(call.res, Reply::invalid(std::move(unknown), "Unknown upload field"));
    return;
  }
  if (parts.empty()) {
    send(call.res, Reply::invalid({{"non_field_errors", {"The upload holds no file."}}}));
    return;
  }
  // From here on this method no longer removes the part files; they are the store's to place.
  send(call.res, store_.commitUpload(kind, id, parts));
}

namespace {

// The byte range a "Range: bytes=..." asks of a file of `size` bytes: {first, last}, nullopt for
// a form the sandbox does not serve (several ranges, nonsense), which then gets the whole file.
// A first byte past the end comes back as is, for a 416.
std::optional<std::pair<std::uint64_t, std::uint64_t>> askedRange(const std::string& header,
                                                                  std::uint64_t size) {
  if (!header.starts_with("bytes=") || header.find(',') != std::string::npos) return std::nullopt;
  std::string asked = header.substr(6);
  auto dash = asked.find('-');
  if (dash == std::string::npos) return std::nullopt;
  // Accepts digits only, since stoull would also take signs and leading blanks. An empty side
  // gives nullopt, which is how "-N" and "N-" are told apart, and so does a number too big for 64
  // bits, such as 99999999999999999999.
  auto number = [](const std::string& t) -> std::optional<std::uint64_t> {
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    try {
      return std::stoull(t);
    } catch (...) {
      return std::nullopt;
    }
  };
  auto first = number(asked.substr(0, dash));
  auto last = number(asked.substr(dash + 1));
  // Must come before the arithmetic below, where size - 1 would wrap around for an empty file.
  if (size == 0) return std::pair<std::uint64_t, std::uint64_t>{0, 0};  // nothing to serve: 416
  if (!first) {
    // "-N": the last N bytes.
    if (!last || *last == 0) return std::nullopt;
    // With 1000 bytes, "-200" gives {800, 999}; "-5000" is lowered to the size and gives {0, 999}.
    return std::pair{size - std::min(*last, size), size - 1};
  }
  if (last && *last < *first) return std::nullopt;
  // With 1000 bytes, "900-5000" and "900-" both give {900, 999}. "1000-" gives {1000, 999}, so the
  // caller must test the first byte against the size before it computes a length.
  return std::pair{*first, last ? std::min(*last, size - 1) : size - 1};
}

}  // namespace

// Serves a stored file, whole or in part, and applies Drop and Stall faults while sending. The
// descriptor belongs to this method until the content provider is set; the early returns close it
// themselves, and later the provider's release callback does.
void Api::download(Call& call, const std::string& token) {
  auto& res = call.res;
  auto file = store_.servedFile(token);
  // Size, tag and content are all read through this one descriptor, so they stay those of the same
  // file even if the path is given a new one during the transfer.
  int fd = file ? ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    send(res, Reply::notFound("No such file."));
    res.status = 404;
    return;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Any change of the file's content gives it a new file (see replaceServed), hence a new tag.
  char tag[64];
  // Three hex numbers of at most 16 digits, two dashes, two quotes and the final zero take 53
  // bytes, which fits the 64. Size 1000 appears as 3e8.
  std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  const std::string etag = tag;
  res.set_header("ETag", etag);
  res.set_header("Accept-Ranges", "bytes");

  // The library would cut the body to the Range itself and knows nothing of If-Range: the
  // sandbox answers ranges on its own.
  const_cast<httplib::Request&>(call.req).ranges.clear();
  std::uint64_t first = 0, length = size;
  res.status = 200;
  std::string ifRange = call.req.get_header_value("If-Range");
  // A resuming client sends the tag it knows in If-Range. If the file has changed since, the Range
  // is ignored and the whole file goes out with 200, so old and new bytes are not joined.
  if (call.req.has_header("Range") && (ifRange.empty() || ifRange == etag)) {
    if (auto range = askedRange(call.req.get_header_value("Range"), size)) {
      if (range->first >= size) {
        ::close(fd);
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("", "text/plain");
        return;
      }
      first = range->first;
      // Both ends are inclusive: 800 to 999 is 200 bytes.
      length = range->second - range->first + 1;
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                          std::to_string(range->second) + "/" +
                                          std::to_string(size));
    }
  }

  // State of one transfer, shared by the provider, its release callback and call.logged. Ports and
  // address are copied because the provider does not keep the request.
  struct Stream {
    int fd;
    std::vector<char> buf = std::vector<char>(kChunk);
    std::uint64_t first = 0;                        // the file offset of the answer's first byte
    std::optional<std::uint64_t> cut_at, stall_at;  // offsets within the answer
    std::uint64_t stall_ms = 0;
    // Set when the stall begins, so it happens once and sending can go on afterwards.
    bool stalled = false;
    int local_port, remote_port;
    std::string remote_addr;
    std::uint64_t seq = 0;  // the journal entry, where the bytes sent are counted
    std::uint64_t sent = 0;
  };
  auto s = std::make_shared<Stream>();
  s->fd = fd;
  s->first = first;
  s->local_port = call.req.local_port;
  s->remote_port = call.req.remote_port;
  s->remote_addr = call.req.remote_addr;
  // Fault offsets count from the start of the answer, not of the file. For the range 800-999 the
  // default cut is at 100, which is file offset 900.
  if (call.fault && call.fault->kind == FaultKind::Drop)
    s->cut_at = call.fault->bytes.value_or(length / 2);
  if (call.fault && call.fault->kind == FaultKind::Stall) {
    s->stall_at = call.fault->bytes.value_or(length / 2);
    s->stall_ms = call.fault->ms;
  }
  call.entry["bytes_sent"] = 0;
  call.logged = [s](std::uint64_t seq) { s->seq = seq; };

  std::string quoted;
  // A quote or backslash would end or escape the quoted header value, so each becomes "_".
  for (char c : file->filename) quoted += (c == '"' || c == '\\') ? '_' : c;
  res.set_header("Content-Disposition", "attachment; filename=\"" + quoted + "\"");
  res.set_content_provider(
      length, file->content_type,
      [this, s](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (s->stall_at && !s->stalled && offset >= *s->stall_at) {
          s->stalled = true;
          // Hold the connection open without sending until the client gives up, the stall
          // time has passed or the sandbox stops.
          int conn = findConnection(s->local_port, s->remote_addr, s->remote_port);
          auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(s->stall_ms);
          std::unique_lock lock(stall_mu_);
          // A stall time of 0 means no time limit. The client hanging up does not signal
          // stall_cv_, so the loop looks for it every 50 ms; the wait releases stall_mu_
          // meanwhile, so several downloads can stall at once.
          while (!stopping_) {
            if (s->stall_ms > 0 && std::chrono::steady_clock::now() >= until) break;
            if (peerClosed(conn)) return false;
            stall_cv_.wait_for(lock, std::chrono::milliseconds(50));
          }
          if (stopping_) return false;
        }
        std::uint64_t limit = length;
        if (s->cut_at) {
          // Returning false before the announced length is reached is what makes the client see a
          // broken transfer.
          if (offset >= *s->cut_at) return false;
          limit = std::min<std::uint64_t>(limit, *s->cut_at - offset);
        }
        // Shortens the piece before the stall so that the next offset lands exactly on it. With a
        // stall at 100000, the pieces are 65536 and 34464 bytes, and the third call stalls.
        if (s->stall_at && !s->stalled && offset < *s->stall_at) {
          limit = std::min<std::uint64_t>(limit, *s->stall_at - offset);
        }
        // The offset is passed with each read, so no file position has to be kept. A read error or
        // a file that ends early stops the transfer.
        auto n = ::pread(s->fd, s->buf.data(), std::min<std::uint64_t>(limit, kChunk),
                         static_cast<off_t>(s->first + offset));
        if (n <= 0) return false;
        // Counted before it goes out, so that a client that has it all finds it in the journal.
        s->sent += static_cast<std::uint64_t>(n);
        log_.set(s->seq, "bytes_sent", s->sent);
        return sink.write(s->buf.data(), static_cast<std::size_t>(n));
      },
      [s](bool) { ::close(s->fd); });
}

}  // namespace quillora::sandbox
