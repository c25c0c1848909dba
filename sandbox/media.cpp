/*
 * Finds out the length and loudness of an audio file and writes simple output files in place of
 * real encodings. probeAudio() walks the chunks of a WAV and estimates other files from their
 * size. findFormat() looks a name up in a fixed table, and the kind in its row decides whether
 * renderOutput() hands back the source itself, writes a short text or writes a labelled sample.
 * Nothing is decoded or encoded, and the only samples read are those of 16-bit PCM.
 */
#include "media.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>

#include "util.hpp"

namespace quillora::sandbox {
namespace {

// Several rows share an extension and a type, such as mp3 and mp3-vbr, so a row can be told apart
// only by its name.
constexpr std::array kFormats = {
    OutputFormat{"mp3", "mp3", "audio/mpeg", OutputKind::Rendition},
    OutputFormat{"mp3-vbr", "mp3", "audio/mpeg", OutputKind::Rendition},
    OutputFormat{"aac", "m4a", "audio/mp4", OutputKind::Rendition},
    OutputFormat{"vorbis", "ogg", "audio/ogg", OutputKind::Rendition},
    OutputFormat{"opus", "opus", "audio/ogg", OutputKind::Rendition},
    OutputFormat{"flac", "flac", "audio/flac", OutputKind::Rendition},
    OutputFormat{"alac", "m4a", "audio/mp4", OutputKind::Rendition},
    OutputFormat{"wav", "wav", "audio/wav", OutputKind::Passthrough},
    OutputFormat{"wav-24bit", "wav", "audio/wav", OutputKind::Rendition},
    OutputFormat{"video", "mp4", "video/mp4", OutputKind::Rendition},
    OutputFormat{"audiogram", "mp4", "video/mp4", OutputKind::Rendition},
    OutputFormat{"input", "", "application/octet-stream", OutputKind::Passthrough},
    OutputFormat{"tracks", "zip", "application/zip", OutputKind::Rendition},
    OutputFormat{"speech", "json", "application/json", OutputKind::Speech},
    OutputFormat{"subtitle", "srt", "text/plain", OutputKind::Subtitle},
    OutputFormat{"transcript", "txt", "text/plain", OutputKind::Transcript},
};

std::uint32_t le32(const unsigned char* p) {
  // Lowest byte first: 44 AC 00 00 in hexadecimal is 0xAC44, or 44100. The top byte is widened
  // before the shift, since 0x80 or more shifted by 24 would not fit an int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}

// Mean square of 16-bit samples over at most `limit` bytes, as approximate LUFS (no K-weighting).
std::optional<double> measureLoudness(std::ifstream& in, std::uint64_t bytes) {
  constexpr std::uint64_t kLimit = 64ull << 20;
  // At most 64 MiB are read, which bounds the time spent on long files. Clearing the lowest bit
  // drops half a sample at the end.
  bytes = std::min(bytes, kLimit) & ~1ull;
  std::vector<char> buf(1 << 16);
  double sum = 0;
  std::uint64_t count = 0;
  while (bytes > 0 && in) {
    auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), bytes));
    in.read(buf.data(), want);
    auto got = in.gcount() & ~std::streamsize{1};
    if (got <= 0) break;
    for (std::streamsize i = 0; i < got; i += 2) {
      auto sample = static_cast<std::int16_t>(le16(reinterpret_cast<unsigned char*>(&buf[i])));
      double x = sample / 32768.0;
      sum += x * x;
    }
    count += static_cast<std::uint64_t>(got / 2);
    bytes -= static_cast<std::uint64_t>(got);
  }
  // No samples means no value, whereas pure silence gives -70, because the logarithm of 0 is not
  // finite.
  if (count == 0) return std::nullopt;
  double ms = sum / static_cast<double>(count);
  if (ms <= 0) return -70.0;
  // Rounded to one decimal and never below -70. A constant level of half the full scale has a mean
  // square of 0.25, so -6.02 - 0.691 gives -6.7.
  return std::max(-70.0, std::round((10 * std::log10(ms) - 0.691) * 10) / 10);
}

}  // namespace

AudioInfo probeAudio(const std::filesystem::path& path, std::string_view name) {
  AudioInfo info;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // A file that cannot be measured counts as empty and gets length 0 instead of an exception.
  if (ec) size = 0;
  info.format = extensionOf(name);
  // The estimate for whatever turns out not to be a readable WAV: 480000 bytes count as 30
  // seconds.
  info.length = static_cast<double>(size) / 16000.0;  // 128 kbit/s

  std::ifstream in(path, std::ios::binary);
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    return info;
  }
  std::uint32_t byte_rate = 0;
  std::uint16_t audio_format = 0, bits = 0;
  // Offset of the next chunk header. Once 8 is added below it marks the chunk's content, from
  // which the seeks and the remaining size are worked out.
  std::uint64_t pos = 12;
  while (in) {
    unsigned char chunk[8];
    if (!in.read(reinterpret_cast<char*>(chunk), 8)) break;
    std::uint64_t chunk_size = le32(chunk + 4);
    pos += 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && chunk_size >= 16) {
      unsigned char fmt[16];
      if (!in.read(reinterpret_cast<char*>(fmt), 16)) break;
      audio_format = le16(fmt);
      byte_rate = le32(fmt + 8);
      bits = le16(fmt + 14);
      // Chunks are padded to an even length, so one of 5 bytes takes up 6. Seeking from pos also
      // skips any fields after the 16 bytes read.
      in.seekg(static_cast<std::streamoff>(pos + chunk_size + (chunk_size & 1)));
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // A streamed WAV may leave the size at its maximum: the data runs to the end of the file.
      std::uint64_t data = std::min<std::uint64_t>(chunk_size, size > pos ? size - pos : 0);
      info.wav = true;
      info.format = "wav";
      // 88200 bytes at 88200 bytes per second make 1 second. A data chunk that comes before any
      // "fmt " has no rate, and its length is 0.
      info.length = byte_rate > 0 ? static_cast<double>(data) / byte_rate : 0;
      // Only plain 16-bit PCM can be measured. The stream stands right at the first sample here,
      // and the walk ends with this chunk, so nobody needs the position afterwards.
      if (audio_format == 1 && bits == 16) info.loudness = measureLoudness(in, data);
      return info;
    } else {
      in.seekg(static_cast<std::streamoff>(pos + chunk_size + (chunk_size & 1)));
    }
    // Keeps pos in step with the seeks above.
    pos += chunk_size + (chunk_size & 1);
  }
  return info;
}

bool writeSilentWav(const std::filesystem::path& path) {
  constexpr std::uint32_t kRate = 44100, kSamples = 44100;
  std::string wav = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 36 bytes of remaining header plus 88200 of
  // samples is 88236.
  put32(wav, 36 + kSamples * 2);
  wav += "WAVEfmt ";
  put32(wav, 16);
  // The format fields follow in fixed order: PCM, one channel, sample rate, bytes per second,
  // bytes per frame and bits per sample.
  put16(wav, 1);
  put16(wav, 1);
  put32(wav, kRate);
  put32(wav, kRate * 2);
  put16(wav, 2);
  put16(wav, 16);
  wav += "data";
  put32(wav, kSamples * 2);
  wav.append(kSamples * 2, '\0');
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
  // Flushing brings out write errors, such as a full disk, while they can still be returned.
  return static_cast<bool>(out.flush());
}

const OutputFormat* findFormat(std::string_view name) {
  for (const auto& f : kFormats) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::vector<std::string> formatNames() {
  std::vector<std::string> names;
  for (const auto& f : kFormats) names.emplace_back(f.name);
  return names;
}

std::expected<std::filesystem::path, std::string> renderOutput(const OutputFormat& format,
                                                               const OutputSource& source,
                                                               const std::filesystem::path& dest,
                                                               std::string_view title) {
  // "input" returns any source as it is, "wav" only one that is a WAV already; otherwise it gets a
  // labelled sample like a rendition. The path returned here is the source's own and dest is not
  // created, so a caller must not treat it as a new file.
  if (format.kind == OutputKind::Passthrough && (format.name == "input" || source.info.wav)) {
    return source.path;
  }
  std::string text;
  char line[256];
  switch (format.kind) {
    case OutputKind::Subtitle:
      // One subtitle cue that spans the whole length of the source.
      std::snprintf(line, sizeof line, "1\n00:00:00,000 --> %s,000\n",
                    timeString(source.info.length).c_str());
      text = line;
      text += "[sandbox transcript of " + source.name + "]\n";
      break;
    case OutputKind::Transcript:
      text = "Sandbox transcript of " + source.name + " (" + timeString(source.info.length) + ")\n";
      if (!title.empty()) text += "Title: " + std::string(title) + "\n";
      break;
    case OutputKind::Speech:
      // The name is encoded before it goes between JSON quotes; the plain-text kinds write it
      // unchanged.
      text = "{\"sandbox\":true,\"source\":\"" + encodePathSegment(source.name) +
             "\",\"segments\":[]}\n";
      break;
    default: {
      // Not an encoding: a labelled sample of the source, enough to tell outputs apart.
      std::snprintf(line, sizeof line, "QUILLORA-SANDBOX %.*s rendition of ",
                    static_cast<int>(format.name.size()), format.name.data());
      // The name is appended as a string and not printed into the fixed buffer, so a long one is
      // not cut off.
      text = line + source.name + "\n";
      std::ifstream in(source.path, std::ios::binary);
      std::string sample(64 * 1024, '\0');
      in.read(sample.data(), static_cast<std::streamsize>(sample.size()));
      // A source under 64 KiB gives a shorter sample, and one that cannot be opened leaves just
      // the label line.
      sample.resize(static_cast<std::size_t>(in.gcount()));
      text += sample;
    }
  }
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out.flush()) return std::unexpected("cannot write " + dest.string());
  return dest;
}

}  // namespace quillora::sandbox
