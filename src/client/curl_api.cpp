#include "client/curl_api.hpp"

#include "client/client.hpp"

namespace quillora::client {

Result<const CurlApi*> Curl() {
  static const Result<CurlApi> loaded = [] {
    auto api = LoadCurl(kCurlLibrary);
    if (api) api->global_init(CURL_GLOBAL_DEFAULT);
    return api;
  }();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

std::shared_ptr<ConnectionShare> NewConnectionShare() {
  return std::make_shared<ConnectionShare>();
}

ConnectionShare::~ConnectionShare() {
  if (share_ != nullptr) lib_->share_cleanup(share_);
}

void ConnectionShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<ConnectionShare*>(self)->locks_[data].lock();
}

void ConnectionShare::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<ConnectionShare*>(self)->locks_[data].unlock();
}

CURLSH* ConnectionShare::get(const CurlApi& lib) {
  std::lock_guard guard(mu_);
  if (lib_ != nullptr) return share_;
  lib_ = &lib;
  share_ = lib.share_init();
  if (share_ == nullptr) return nullptr;
  lib.share_setopt(share_, CURLSHOPT_USERDATA, this);
  lib.share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock);
  lib.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock);
  for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
    lib.share_setopt(share_, CURLSHOPT_SHARE, d);
  return share_;
}

}  // namespace quillora::client
