#include "client/curl_api.hpp"

#include <array>
#include <mutex>

namespace quillora::client {

namespace {

std::array<std::mutex, CURL_LOCK_DATA_LAST> gShareLocks;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { gShareLocks[data].lock(); }
void unlockShare(CURL*, curl_lock_data data, void*) { gShareLocks[data].unlock(); }

}  // namespace

Result<const CurlApi*> Curl() {
  static const Result<CurlApi> loaded = [] {
    auto api = LoadCurl(kCurlLibrary);
    if (api) api->global_init(CURL_GLOBAL_DEFAULT);
    return api;
  }();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

CURLSH* CurlShare(const CurlApi& lib) {
  static CURLSH* const share = [&lib]() -> CURLSH* {
    CURLSH* s = lib.share_init();
    if (s == nullptr) return nullptr;
    lib.share_setopt(s, CURLSHOPT_LOCKFUNC, lockShare);
    lib.share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlockShare);
    for (curl_lock_data d :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
      lib.share_setopt(s, CURLSHOPT_SHARE, d);
    return s;
  }();
  return share;
}

}  // namespace quillora::client
