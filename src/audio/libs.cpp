/*
 * Loads libsndfile and libebur128 at run time and fills a table of their function pointers,
 * turning an absent library or symbol into an error with an install hint. The handles stay open,
 * because the table points into the libraries until the program ends.
 */
#include "audio/libs.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>

namespace quillora::audio {

namespace {

constexpr const char* kSndfile = "libsndfile.so.1";
constexpr const char* kEbur128 = "libebur128.so.1";

Result<AudioApi> load() {
  // dlerror hands out the latest failure and clears it, so it is read once, before any other dl
  // call.
  auto failure = [](const char* library) {
    const char* why = dlerror();
    return fail(fmt::format("cannot load {}: {}; install the libsndfile1 and libebur128-1 packages",
                            library, why != nullptr ? why : "unknown error"));
  };
  void* sndfile = dlopen(kSndfile, RTLD_NOW | RTLD_LOCAL);
  if (sndfile == nullptr) return failure(kSndfile);
  void* ebur128 = dlopen(kEbur128, RTLD_NOW | RTLD_LOCAL);
  if (ebur128 == nullptr) return failure(kEbur128);
  AudioApi api;
// Expands once per name in the list: sf_open has the sf_ prefix and is looked up in libsndfile,
// ebur128_init in libebur128.
#define QUILLORA_AUDIO_RESOLVE(name)                                                          \
  {                                                                                           \
    const std::string symbol = #name;                                                         \
    void* lib = symbol.starts_with("sf_") ? sndfile : ebur128;                                \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name));                       \
    if (api.name == nullptr) return failure(symbol.starts_with("sf_") ? kSndfile : kEbur128); \
  }
  QUILLORA_AUDIO_FUNCTIONS(QUILLORA_AUDIO_RESOLVE)
#undef QUILLORA_AUDIO_RESOLVE
  return api;
}

}  // namespace

Result<const AudioApi*> Audio() {
  static const Result<AudioApi> loaded = load();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace quillora::audio
