// libcurl, loaded on the first request: the library and its TLS dependencies cost more to load
// than a whole command that never talks to the service.
#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "base/error.hpp"

namespace quillora::client {

// Every libcurl function the client calls, without its "curl_" prefix.
// clang-format off
#define QUILLORA_CURL_FUNCTIONS(X)                                                      \
  X(global_init)                                                                        \
  X(easy_init) X(easy_setopt) X(easy_perform) X(easy_getinfo) X(easy_reset)             \
  X(easy_cleanup) X(easy_strerror)                                                      \
  X(mime_init) X(mime_addpart) X(mime_name) X(mime_filename) X(mime_type)               \
  X(mime_data_cb) X(mime_free)                                                          \
  X(slist_append) X(slist_free_all)                                                     \
  X(share_init) X(share_setopt) X(share_cleanup)                                                      \
  X(url) X(url_set) X(url_get) X(url_cleanup) X(free)
// clang-format on

struct CurlApi {
#define QUILLORA_CURL_FIELD(name) decltype(&::curl_##name) name = nullptr;
  QUILLORA_CURL_FUNCTIONS(QUILLORA_CURL_FIELD)
#undef QUILLORA_CURL_FIELD
};

// The library the client loads.
#ifdef __APPLE__
inline constexpr const char* kCurlLibrary = "libcurl.4.dylib";
#elif defined(_WIN32)
inline constexpr const char* kCurlLibrary = "";  // linked into the program
#else
inline constexpr const char* kCurlLibrary = "libcurl.so.4";
#endif

// Loads `library` and resolves the functions, without initialising it. Every call loads anew;
// the client goes through Curl(). On Windows libcurl is part of the program and `library` is
// not used.
Result<CurlApi> LoadCurl(const char* library);

// The process's libcurl, loaded and initialised (curl_global_init) on the first call, before
// the first handle; later calls give the same outcome.
Result<const CurlApi*> Curl();

// Connections, DNS answers and TLS sessions shared by the clients that hold it (a batch's jobs
// and its poller), safe between threads. Its connections close when it goes, after the last of
// those clients.
class ConnectionShare {
 public:
  ConnectionShare() = default;
  ~ConnectionShare();
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

  // The libcurl share, made on first use; null when libcurl could not make it (each handle then
  // keeps its own connections).
  CURLSH* get(const CurlApi& lib);

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  std::mutex mu_;  // making it
  const CurlApi* lib_ = nullptr;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Idle connections kept open for reuse: enough for the largest batch and its poller.
inline constexpr long kMaxConnections = 32;

}  // namespace quillora::client
