// What the sandbox knows about audio files: probing uploads and writing output files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::sandbox {

struct AudioInfo {
  std::string format;  // "wav", "mp3", ... (from the header for WAV, else the extension)
  double length = 0;   // seconds; exact for PCM WAV, an estimate at 128 kbit/s otherwise
  bool wav = false;
  std::optional<double> loudness;  // approximate LUFS of a 16-bit PCM WAV (first 64 MiB)
};

AudioInfo probeAudio(const std::filesystem::path& path, std::string_view name);

// One second of 16-bit mono silence: the stand-in source when the input was not uploaded.
bool writeSilentWav(const std::filesystem::path& path);

enum class OutputKind { Rendition, Passthrough, Subtitle, Transcript, Speech };

struct OutputFormat {
  std::string_view name;
  std::string_view ending;  // empty: the input's own ending
  std::string_view content_type;
  OutputKind kind;
};

const OutputFormat* findFormat(std::string_view name);
std::vector<std::string> formatNames();

struct OutputSource {
  std::filesystem::path path;  // file the output is derived from
  std::string name;            // name shown in derived content
  AudioInfo info;
};

// Writes the file of one output to `dest`, or returns the path to serve as it is (a WAV input
// passed through). Errors are readable texts.
std::expected<std::filesystem::path, std::string> renderOutput(const OutputFormat& format,
                                                               const OutputSource& source,
                                                               const std::filesystem::path& dest,
                                                               std::string_view title);

}  // namespace quillora::sandbox
