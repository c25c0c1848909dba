#include "client/curl_api.hpp"

namespace quillora::client {

// Fills the table with the addresses of the linked libcurl functions, so this variant cannot fail.
Result<CurlApi> LoadCurl(const char*) {
  CurlApi api;
#define QUILLORA_CURL_LINKED(name) api.name = &::curl_##name;
  QUILLORA_CURL_FUNCTIONS(QUILLORA_CURL_LINKED)
#undef QUILLORA_CURL_LINKED
  return api;
}

}  // namespace quillora::client
