// `quillora check` beside ffmpeg's ebur128 filter (`ffmpeg -nostats -i FILE -af
// ebur128=peak=true -f null -`, the same figures: integrated loudness, range, true peak) on an
// hour of speech-like stereo at 48 kHz, as a 16-bit WAV and as a 128 kbit/s MP3; then `check
// --jobs 1` beside `--jobs 2` over a set of shorter files. /usr/bin/time -v gives the CPU time
// and the peak RSS; both meters' integrated loudness is printed so that they can be compared.
//
//   bench_check [--minutes N] [--files N] [--file-minutes N] [--runs N] [--dir DIR] [--bin PATH]
//
// Defaults: 60 minutes, 20 files of 3 minutes, 1 run (with more, the median; the sides alternate
// which goes first), a temporary folder, the quillora built beside. Needs ffmpeg.
#include <sndfile.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "measure.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Options {
  int minutes = 60;
  int files = 20;
  int fileMinutes = 3;
  int runs = 1;
  std::string dir;
  std::string bin = QUILLORA_BIN;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parseOptions(argc, argv,
                      {{"--minutes", &o.minutes},
                       {"--files", &o.files},
                       {"--file-minutes", &o.fileMinutes},
                       {"--runs", &o.runs},
                       {"--dir", &o.dir},
                       {"--bin", &o.bin}});
  if (o.minutes < 1 || o.files < 1 || o.fileMinutes < 1 || o.runs < 1)
    bench::die("bad option value");
  return o;
}

// Speech-like stereo, 48 kHz, 16-bit, written a second at a time.
void writeSpeech(const std::string& path, int minutes, unsigned seed) {
  SF_INFO info{};
  info.channels = 2;
  info.samplerate = 48000;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) bench::die("cannot write " + path + ": " + sf_strerror(nullptr));
  quillora::test::SpeechLike speech(seed);
  std::vector<float> second(48000 * 2);
  for (int s = 0; s < minutes * 60; ++s) {
    speech.fill(second.data(), 48000);
    sf_writef_float(f, second.data(), 48000);
  }
  sf_close(f);
}

struct Side {
  bench::Measured m;
  double integrated = 0;
};

Side runCheck(const Options& o, const std::vector<std::string>& files, const std::string& jobs,
              const std::string& work) {
  std::vector<std::string> argv = {o.bin, "check", "--jobs", jobs, "--output-format", "jsonl"};
  argv.insert(argv.end(), files.begin(), files.end());
  Side s;
  s.m = bench::timed(argv, work + "/time-check.txt", work + "/check.out", work + "/check.err");
  if (s.m.exitCode != 0) bench::die("check failed:\n" + bench::slurp(work + "/check.err"));
  const std::string out = bench::slurp(work + "/check.out");
  s.integrated = nlohmann::json::parse(out.substr(0, out.find('\n')))["integrated"].get<double>();
  return s;
}

Side runFfmpeg(const std::string& file, const std::string& work) {
  Side s;
  s.m = bench::timed(
      {"ffmpeg", "-nostats", "-i", file, "-af", "ebur128=peak=true", "-f", "null", "-"},
      work + "/time-ffmpeg.txt", "", work + "/ffmpeg.err");
  if (s.m.exitCode != 0) bench::die("ffmpeg failed:\n" + bench::slurp(work + "/ffmpeg.err"));
  const std::string err = bench::slurp(work + "/ffmpeg.err");
  std::smatch found;
  if (!std::regex_search(err, found, std::regex(R"(I:\s+(-?[0-9.]+) LUFS\n)")))
    bench::die("no integrated loudness in ffmpeg's summary");
  s.integrated = std::stod(found[1]);
  return s;
}

Side median(const std::vector<Side>& runs) {
  auto of = [&](auto get) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(get(r));
    return bench::median(v);
  };
  Side s = runs.front();
  s.m.wall = of([](const Side& r) { return r.m.wall; });
  s.m.user = of([](const Side& r) { return r.m.user; });
  s.m.sys = of([](const Side& r) { return r.m.sys; });
  s.m.maxRssKiB = static_cast<long>(of([](const Side& r) { return double(r.m.maxRssKiB); }));
  return s;
}

void row(const char* name, const Side& s, const Side& ref) {
  std::printf("| %-24s | %7.2f | %5.2f | %7.2f | %5.2f | %7.1f | %10.2f |\n", name, s.m.wall,
              s.m.wall / ref.m.wall, s.m.cpu(), s.m.cpu() / ref.m.cpu(), s.m.maxRssKiB / 1024.0,
              s.integrated);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (system("ffmpeg -version >/dev/null 2>&1") != 0) bench::die("ffmpeg is not installed");
  quillora::test::TempDir temp;
  const std::string work = o.dir.empty() ? temp.path() : o.dir;
  fs::create_directories(work);

  const std::string wav = work + "/hour.wav";
  const std::string mp3 = work + "/hour.mp3";
  std::fprintf(stderr, "writing %d minutes of audio...\n", o.minutes);
  writeSpeech(wav, o.minutes, 1);
  if (system(("ffmpeg -loglevel error -y -i '" + wav + "' -b:a 128k '" + mp3 + "'").c_str()) != 0)
    bench::die("cannot encode the MP3");

  std::printf("| %-24s | %7s | %5s | %7s | %5s | %7s | %10s |\n", "command", "wall s", "x ff",
              "cpu s", "x ff", "RSS MiB", "integrated");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(26, '-').c_str(), std::string(9, '-').c_str(),
              std::string(7, '-').c_str(), std::string(9, '-').c_str(), std::string(7, '-').c_str(),
              std::string(9, '-').c_str(), std::string(12, '-').c_str());
  for (const auto& [label, file] : {std::pair{"WAV", wav}, std::pair{"MP3", mp3}}) {
    std::vector<Side> ours, theirs;
    for (int r = 0; r < o.runs; ++r) {
      if (r % 2 == 0) theirs.push_back(runFfmpeg(file, work));
      ours.push_back(runCheck(o, {file}, "1", work));
      if (r % 2 == 1) theirs.push_back(runFfmpeg(file, work));
    }
    const Side ff = median(theirs);
    row((std::string("ffmpeg ebur128, ") + label).c_str(), ff, ff);
    row((std::string("quillora check, ") + label).c_str(), median(ours), ff);
  }
  fs::remove(wav);
  fs::remove(mp3);

  std::vector<std::string> files;
  for (int i = 0; i < o.files; ++i) {
    files.push_back(work + "/part-" + std::to_string(i) + ".wav");
    writeSpeech(files.back(), o.fileMinutes, 100 + static_cast<unsigned>(i));
  }
  std::vector<Side> one, two;
  for (int r = 0; r < o.runs; ++r) {
    one.push_back(runCheck(o, files, "1", work));
    two.push_back(runCheck(o, files, "2", work));
  }
  const Side a = median(one), b = median(two);
  std::printf(
      "\n%d files of %d minutes: --jobs 1 %.2f s, --jobs 2 %.2f s: %.2fx faster; CPU %.2f s "
      "and %.2f s; RSS %.1f and %.1f MiB\n",
      o.files, o.fileMinutes, a.m.wall, b.m.wall, a.m.wall / b.m.wall, a.m.cpu(), b.m.cpu(),
      a.m.maxRssKiB / 1024.0, b.m.maxRssKiB / 1024.0);
  for (const auto& f : files) fs::remove(f);
  return 0;
}
