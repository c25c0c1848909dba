# The libraries of the Windows cross build (scripts/build-windows, cmake/mingw-w64.cmake):
# libcurl (Schannel), utf8proc, libsndfile (with mpg123 and LAME) and libebur128 built from
# Debian's sources into QUILLORA_WIN_DEPS, the header-only ones (nlohmann-json, CLI11, fmt in
# header-only mode) as Debian ships them, linked into one self-contained program. libjq is not
# there: --jq fails with a message.
if(NOT QUILLORA_WIN_DEPS OR NOT EXISTS ${QUILLORA_WIN_DEPS}/lib/libcurl.a OR
   NOT EXISTS ${QUILLORA_WIN_DEPS}/lib/libsndfile.a)
  message(FATAL_ERROR "QUILLORA_WIN_DEPS does not hold the Windows libraries; use scripts/build-windows")
endif()
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# The POSIX calls that MinGW lacks (platform/windows/posix.h), included ahead of every file.
set(win_platform ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows)
add_library(quillora_posix_win STATIC ${win_platform}/posix.cpp)
target_compile_options(quillora_posix_win PRIVATE "SHELL:-include ${win_platform}/posix.h")
target_link_libraries(quillora_posix_win PUBLIC advapi32)

add_library(quillora_windows INTERFACE)
target_include_directories(quillora_windows SYSTEM INTERFACE
  ${QUILLORA_WIN_DEPS}/include ${win_platform}/include)
target_compile_definitions(quillora_windows INTERFACE
  FMT_HEADER_ONLY CURL_STATICLIB UTF8PROC_STATIC _FILE_OFFSET_BITS=64 _WIN32_WINNT=0x0A00
  WIN32_LEAN_AND_MEAN NOMINMAX)
target_compile_options(quillora_windows INTERFACE "SHELL:-include ${win_platform}/posix.h")
target_link_libraries(quillora_windows INTERFACE
  quillora_posix_win ${QUILLORA_WIN_DEPS}/lib/libcurl.a ${QUILLORA_WIN_DEPS}/lib/libutf8proc.a
  ${QUILLORA_WIN_DEPS}/lib/libsndfile.a ${QUILLORA_WIN_DEPS}/lib/libFLAC.a
  ${QUILLORA_WIN_DEPS}/lib/libvorbisenc.a ${QUILLORA_WIN_DEPS}/lib/libvorbis.a
  ${QUILLORA_WIN_DEPS}/lib/libopus.a ${QUILLORA_WIN_DEPS}/lib/libogg.a
  ${QUILLORA_WIN_DEPS}/lib/libebur128.a
  ${QUILLORA_WIN_DEPS}/lib/libmpg123.a ${QUILLORA_WIN_DEPS}/lib/libmp3lame.a shlwapi
  # the checked memcpy and memset that FLAC and Opus are built with
  ssp
  ws2_32 crypt32 secur32 bcrypt advapi32 shell32 Threads::Threads)

enable_language(RC)
configure_file(${win_platform}/quillora.rc.in ${CMAKE_BINARY_DIR}/quillora.rc @ONLY)
