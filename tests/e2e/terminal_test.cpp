// The main job on a real pseudo-terminal: upload bar, spinner and download bar as a user sees
// them, all on standard error while standard output carries the results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/cli_runner.hpp"
#include "support/sandbox_process.hpp"

namespace quillora::test {
namespace {

using ::testing::HasSubstr;

// A 16-bit mono WAV file of exactly `bytes` bytes (header included), all silence, under a format
// tag nothing decodes: the sandbox makes its labelled sample of it, of a known size.
std::string wavFile(std::uint32_t bytes) {
  auto le = [](std::uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  };
  const std::uint32_t data = bytes - 44;
  return "RIFF" + le(bytes - 8, 4) + "WAVEfmt " + le(16, 4) + le(0x2222, 2) + le(1, 2) +
         le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4) +
         std::string(data, '\0');
}

// Position of `needle` in `hay` at or after `from`; fails the test when absent.
std::size_t findFrom(const std::string& hay, const std::string& needle, std::size_t from) {
  auto at = hay.find(needle, from);
  EXPECT_NE(at, std::string::npos) << "missing after offset " << from << ": " << needle;
  return at == std::string::npos ? hay.size() : at;
}

TEST(Terminal, ProcessWaitDownloadDrawsBarsAndSpinner) {
  SKIP_UNDER_WINE("pseudo-terminals");
  quillora::test::SandboxOptions options;
  options.tick_ms = 400;  // three steps after the start: Done 1.2 s later, at the poll at 2 s
  quillora::test::SandboxProcess service(options);
  CliRunner box;
  box.env["QUILLORA_BASE_URL"] = service.baseUrl();
  box.env["QUILLORA_API_KEY"] = service.apiKey();
  // 250 000 bytes of audio: with the multipart framing the body is still 250 kB.
  box.writeFile(box.work() + "/ep.wav", wavFile(250000));

  auto r = box.runTerminal({"process", "ep.wav", "--wait", "--wait-interval", "1", "--download",
                            "--download-dir", "out"});
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string& s = r.out;
  const std::string full = std::string(30, '=');

  // The upload bar's final draw: description, percentage, full bar and the counts.
  std::size_t at = findFrom(s, "\rUploading ep.wav 100% [" + full + "] (250/250 kB", 0);

  // The spinner hides the cursor, draws its first frame with the starting message, then
  // frames with the polled status and the elapsed time, and shows the cursor again.
  at = findFrom(s, "\x1b[?25l", at);
  at = findFrom(s, "\r\u280b Waiting for production ", at);
  const std::size_t shown = findFrom(s, "\x1b[?25h", at);
  const std::string frames = s.substr(at, shown - at);
  int distinct = 0;
  for (const char* f : {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c", "\u2834", "\u2826",
                        "\u2827", "\u2807", "\u280f"})
    distinct += frames.find(std::string("\r") + f + " ") != std::string::npos;
  EXPECT_GE(distinct, 3) << "frames: " << frames;
  EXPECT_THAT(frames, ::testing::ContainsRegex("\\.\\.\\. \\([0-9]s\\)"));
  // The cursor is hidden exactly while the spinner runs.
  EXPECT_EQ(s.find("\x1b[?25l", at), std::string::npos);
  EXPECT_EQ(s.find("\x1b[?25h", shown + 1), std::string::npos);

  // After the wait: the outcome on a clean line, then the download with its own bar. The
  // mp3 sample is a label line and the first 64 KiB of the input.
  at = findFrom(s, "Production ", shown);
  at = findFrom(s, "Done", at);
  at = findFrom(s, "Downloading ep.mp3...", at);
  at = findFrom(s, "\rep.mp3 100% [" + full + "] (66/66 kB", at);
  findFrom(s, "Saved: " + box.work() + "/out/ep.mp3", at);
  EXPECT_EQ(std::filesystem::file_size(box.work() + "/out/ep.mp3"),
            65536u + std::string("QUILLORA-SANDBOX mp3 rendition of ep.wav\n").size());
}

}  // namespace
}  // namespace quillora::test
