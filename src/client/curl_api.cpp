/*
 * Loads and initialises libcurl once per process, even under concurrent first calls, and keeps a
 * failed load as the lasting outcome.
 */
#include "client/curl_api.hpp"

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

}  // namespace quillora::client
