// The Windows build links libsndfile and libebur128 into the program; paths are UTF-8 here and
// UTF-16 for Windows.
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#include <windows.h>

#include <string>

#include "audio/libs.hpp"

namespace quillora::audio {

namespace {

SNDFILE* openWide(const char* path, int mode, SF_INFO* info) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (n <= 0) return sf_open(path, mode, info);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), n);
  return sf_wchar_open(wide.c_str(), mode, info);
}

}  // namespace

Result<const AudioApi*> Audio() {
  static const AudioApi api = [] {
    AudioApi a;
#define QUILLORA_AUDIO_LINK(name) a.name = &::name;
    QUILLORA_AUDIO_FUNCTIONS(QUILLORA_AUDIO_LINK)
#undef QUILLORA_AUDIO_LINK
    a.sf_open = &openWide;
    return a;
  }();
  return &api;
}

}  // namespace quillora::audio
