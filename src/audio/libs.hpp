// libsndfile and libebur128, loaded on first use: only check and --verify pay for them (and
// for the codec libraries libsndfile brings).
#pragma once

#include <ebur128.h>
#include <sndfile.h>

#include "base/error.hpp"

namespace quillora::audio {

// clang-format off
#define QUILLORA_AUDIO_FUNCTIONS(X)                                                   \
  X(sf_open) X(sf_close) X(sf_readf_float) X(sf_command) X(sf_error) X(sf_strerror)  \
  X(ebur128_init) X(ebur128_destroy) X(ebur128_set_channel) X(ebur128_add_frames_float) \
  X(ebur128_loudness_global) X(ebur128_loudness_range) X(ebur128_sample_peak)
// clang-format on

struct AudioApi {
#define QUILLORA_AUDIO_FIELD(name) decltype(&::name) name = nullptr;
  QUILLORA_AUDIO_FUNCTIONS(QUILLORA_AUDIO_FIELD)
#undef QUILLORA_AUDIO_FIELD
};

// The libraries, loaded on the first call; later calls give the same outcome.
Result<const AudioApi*> Audio();

}  // namespace quillora::audio
