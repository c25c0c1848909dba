/*
 * Opens libcurl at run time and looks up each function by name; one missing symbol fails the whole
 * load, so a returned table has no null entries.
 */
#include <dlfcn.h>
#include <fmt/format.h>

#include "client/curl_api.hpp"

namespace quillora::client {

Result<CurlApi> LoadCurl(const char* library) {
  auto failure = [&] {
    const char* why = dlerror();
    return fail(fmt::format("cannot load libcurl ({}): {}; install the libcurl4 package", library,
                            why != nullptr ? why : "unknown error"));
  };
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return failure();
  CurlApi api;
// The error is built before dlclose(), which could replace the message dlerror() holds.
#define QUILLORA_CURL_RESOLVE(name)                                           \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, "curl_" #name)); \
  if (api.name == nullptr) {                                                  \
    auto err = failure();                                                     \
    dlclose(lib);                                                             \
    return err;                                                               \
  }
  // On success the library stays open, because the pointers in `api` lead into it.
  QUILLORA_CURL_FUNCTIONS(QUILLORA_CURL_RESOLVE)
#undef QUILLORA_CURL_RESOLVE
  return api;
}

}  // namespace quillora::client
