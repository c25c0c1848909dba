// The HTTP face of the sandbox: routes, authentication, the envelope, streamed transfers, the
// request record and the scripted faults.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "faults.hpp"
#include "journal.hpp"
#include "store.hpp"

namespace quillora::sandbox {

struct ServerSettings {
  std::string api_key;
  // Off by default, so a settings object that names no value asks for no scripted faults.
  bool faults = false;
};

class Api {
 public:
  // The server, store and webhook sender are kept as references, so all three must outlive this
  // object.
  Api(httplib::Server& server, Store& store, WebhookSender& webhooks, ServerSettings settings);

  // Wakes stalled downloads so that the server can stop.
  void shutdown();

 private:
  struct Call;
  using JsonHandler = std::function<Reply(const httplib::Request&, const nlohmann::json& body)>;

  void routes();
  void controlRoutes();
  // The handler receives the body as JSON and returns a Reply; it is not given the response to
  // write to.
  void route(const std::string& method, const std::string& pattern, JsonHandler handler);
  void handle(const httplib::Request& req, httplib::Response& res, RequestClass cls,
              const httplib::ContentReader* reader, bool auth,
              const std::function<void(Call&)>& body);
  void upload(Call& call, UploadKind kind, const std::string& id);
  void download(Call& call, const std::string& token);
  void drain(Call& call);
  void sendFault(Call& call);
  void cutResponse(Call& call);
  static void send(httplib::Response& res, const Reply& reply);
  static void sendControl(httplib::Response& res, int status, nlohmann::json data,
                          const std::string& message = "");

  httplib::Server& server_;
  Store& store_;
  WebhookSender& webhooks_;
  ServerSettings settings_;
  FaultBook faults_;
  RequestLog log_;
  // Atomic, so it can be read without the mutex. A change meant to wake a waiter on stall_cv_ must
  // still be made under stall_mu_, or a thread between its test and its sleep misses the
  // notification.
  std::atomic<bool> stopping_{false};
  std::mutex stall_mu_;
  std::condition_variable stall_cv_;
};

}  // namespace quillora::sandbox
