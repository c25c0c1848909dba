// Spinner and progress bar: the exact bytes they draw, and their silence without a terminal.
#include "progress/progress.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/fake_clock.hpp"

namespace quillora::progress {
namespace {

using namespace std::chrono_literals;

// A Term has to stay where it was built: io holds the addresses of its own three streams, which
// are declared first so that they exist when io is made. The two flags say whether stdout and
// stderr count as terminals; stdin does not.
struct Term {
  std::ostringstream out, err;
  std::istringstream in;
  IO io;
  Term(bool outTerm, bool errTerm) : io{&out, &err, &in, outTerm, errTerm, false} {}
};

// Erases a drawn line by overwriting it with spaces. n counts terminal cells, not bytes, so "⠋
// Waiting" needs 9 although its first character takes three bytes.
std::string blank(std::size_t n) { return "\r" + std::string(n, ' ') + "\r"; }

// The arrow head takes the last filled cell, so 13 gives twelve "=", the ">" and 17 spaces. A full
// bar has no head, and 0 needs its own case because filled - 1 would turn into a huge string
// length.
std::string cells(int filled) {
  if (filled == 0) return std::string(30, ' ');
  if (filled == 30) return std::string(30, '=');
  return std::string(filled - 1, '=') + ">" + std::string(30 - filled, ' ');
}

TEST(FormatBytesTest, DecimalUnits) {
  struct Case {
    double n;
    std::string want;
  };
  // Units are powers of 1000. Plain bytes are cut to whole numbers and padded to two places (9.9
  // gives " 9"). Larger units are rounded and show one decimal below 10, so 1250000 gives "1.3"
  // while 9950000 rounds up to a bare "10".
  const std::vector<Case> cases = {
      {0, " 0 B"},         {5, " 5 B"},
      {9.9, " 9 B"},       {10, "10 B"},
      {999, "999 B"},      {1000, "1.0 kB"},
      {512000, "512 kB"},  {600000, "600 kB"},
      {1215000, "1.2 MB"}, {1250000, "1.3 MB"},
      {2700000, "2.7 MB"}, {9950000, "10 MB"},
      {1e6, "1.0 MB"},     {5368709120.0, "5.4 GB"},
      {1e18, "1.0 EB"},
  };
  for (const Case& tc : cases) {
    auto [num, unit] = FormatBytes(tc.n);
    EXPECT_EQ(num + unit, tc.want) << tc.n;
  }
}

TEST(ProgressBarTest, SilentWithoutTerminalOrTotal) {
  // Stdout is a terminal in all three cases, so silence follows from stderr or from a total that
  // is not positive.
  for (auto [errTerm, total] : {std::pair{false, 100}, std::pair{true, 0}, std::pair{true, -1}}) {
    Term t(true, errTerm);
    ProgressBar bar(t.io, total, "x");
    EXPECT_TRUE(bar.silent());
    std::string mega(1 << 20, 'a');
    auto n = bar.Write(mega);
    ASSERT_TRUE(n);
    // A silent bar still reports the whole megabyte as written; a smaller count would look like a
    // short write to whoever copies through it.
    EXPECT_EQ(*n, mega.size());
    bar.Finish();
    bar.Exit();
    EXPECT_EQ(t.err.str(), "");
  }
}

TEST(ProgressBarTest, DrawsCountsRateAndTimes) {
  // 1 215 000 of 2 700 000 bytes after 2.4 s at 500 000 bytes per second.
  Term t(false, true);
  test::FakeClock clock;
  Options opts;
  opts.clock = &clock;
  ProgressBar bar(t.io, 2700000, "Uploading a.wav", opts);
  ASSERT_TRUE(bar.Add(15000));
  // 15000 of 2700000 bytes is 0.56 %, which is cut to 0 % and no filled cell. No time has passed
  // yet, so there is no rate.
  const std::string first = "Uploading a.wav   0% [" + cells(0) + "] (15 kB/2.7 MB) [0s:0s]";
  EXPECT_EQ(t.err.str(), "\r" + first);
  for (int i = 0; i < 4; ++i) {
    clock.advance(600ms);
    ASSERT_TRUE(bar.Add(300000));
  }
  // The shown rate is that of the steps, 300000 bytes per 600 ms; 1215000 bytes over 2.4 s would
  // read 506 kB/s. The remaining 1485000 bytes take 2.97 s, and both times are cut to whole
  // seconds. 45 % of 30 cells is 13.5, cut to 13. The unit is written once because both counts
  // share it.
  const std::string last =
      "Uploading a.wav  45% [" + cells(13) + "] (1.2/2.7 MB, 500 kB/s) [2s:2s]";
  EXPECT_EQ(cells(13), std::string(12, '=') + ">" + std::string(17, ' '));
  std::string s = t.err.str();
  // A redraw first blanks as many cells as the previous line had. The second draw stands at 315000
  // bytes, 11.67 %, cut to 11.
  EXPECT_TRUE(s.starts_with("\r" + first + blank(first.size()) + "\rUploading a.wav  11% [")) << s;
  EXPECT_TRUE(s.ends_with("\r" + last)) << s;
}

TEST(ProgressBarTest, MixedUnitsAndPercentage) {
  Term t(false, true);
  test::FakeClock clock;
  Options opts;
  opts.clock = &clock;
  ProgressBar bar(t.io, 2700000, "out.mp3", opts);
  ASSERT_TRUE(bar.Add(600000));
  // The counts have different units here, so each carries its own. 22.2 % of 30 cells is 6.67, cut
  // to 6.
  EXPECT_EQ(t.err.str(), "\rout.mp3  22% [" + cells(6) + "] (600 kB/2.7 MB) [0s:0s]");
  EXPECT_EQ(cells(6), "=====>" + std::string(24, ' '));
}

TEST(ProgressBarTest, FinalLineWithRateAndBlankingOfWidestDraw) {
  Term t(false, true);
  test::FakeClock clock;
  Options opts;
  opts.clock = &clock;
  ProgressBar bar(t.io, 5, "tiny", opts);
  ASSERT_TRUE(bar.Write("ab"));
  const std::string first = "tiny  40% [" + cells(12) + "] ( 2/ 5 B) [0s:0s]";
  clock.advance(1000ms);
  ASSERT_TRUE(bar.Write("cde"));
  // The closing line drops the times and gives the rate over the whole run: all 5 bytes in 1 s,
  // including the 2 written before the clock moved.
  const std::string final = "tiny 100% [" + std::string(30, '=') + "] ( 5/ 5 B,  5 B/s)";
  EXPECT_EQ(t.err.str(), "\r" + first + blank(first.size()) + "\r" + final + "\n");
  // Finished: nothing more, whatever is called.
  bar.Finish();
  bar.Exit();
  // This sixth byte is past the total of 5, yet a finished bar accepts it without an error.
  EXPECT_TRUE(bar.Write("x").has_value());
  EXPECT_EQ(t.err.str(), "\r" + first + blank(first.size()) + "\r" + final + "\n");
}

TEST(ProgressBarTest, AllAtOnceHasNoRateAndFinishCompletes) {
  Term t(false, true);
  test::FakeClock clock;
  Options opts;
  opts.clock = &clock;
  ProgressBar bar(t.io, 5, "five", opts);
  ASSERT_TRUE(bar.Write("12345"));
  // With no time elapsed there is nothing to divide by, so the rate is left out.
  EXPECT_EQ(t.err.str(), "\rfive 100% [" + std::string(30, '=') + "] ( 5/ 5 B)\n");

  Term t2(false, true);
  ProgressBar unfinished(t2.io, 3000, "f", opts);
  // Finish counts the bar up to its total even when no byte was ever added.
  unfinished.Finish();
  EXPECT_EQ(t2.err.str(), "\rf 100% [" + std::string(30, '=') + "] (3.0/3.0 kB)\n");
}

TEST(ProgressBarTest, RedrawsAtMostEvery100ms) {
  Term t(false, true);
  test::FakeClock clock;
  Options opts;
  opts.clock = &clock;
  ProgressBar bar(t.io, 1000, "d", opts);
  ASSERT_TRUE(bar.Add(10));  // first draw
  for (int i = 0; i < 9; ++i) {
    clock.advance(30ms);
    ASSERT_TRUE(bar.Add(10));
  }
  // Draws at 0 ms, then 120 ms and 240 ms (each the first write 100 ms or more after the last);
  // the write at 270 ms is not drawn.
  std::string s = t.err.str();
  std::size_t draws = 0;
  // "] (" stands once in each drawn line, between the bar and the counts, so counting it counts
  // the draws.
  for (std::size_t p = 0; (p = s.find("] (", p)) != std::string::npos; ++p) ++draws;
  EXPECT_EQ(draws, 3u) << s;
  // At 240 ms nine of the ten writes have happened: 90 bytes in 0.24 s is 375 B/s, and the 910
  // bytes left need 2.43 s, shown as 2s.
  EXPECT_TRUE(s.ends_with("\rd   9% [" + cells(2) + "] (90 B/1.0 kB, 375 B/s) [0s:2s]")) << s;
}

TEST(ProgressBarTest, ExitFreezesAndRefusesOverflow) {
  Term t(false, true);
  test::FakeClock clock;
  Options opts;
  opts.clock = &clock;
  ProgressBar bar(t.io, 100, "e", opts);
  EXPECT_FALSE(bar.Add(101));  // past the total: refused, nothing drawn
  EXPECT_EQ(t.err.str(), "");
  // Succeeds only because the refused 101 bytes were not counted.
  ASSERT_TRUE(bar.Add(50));
  bar.Exit();
  std::string frozen = t.err.str();
  EXPECT_TRUE(frozen.ends_with("[0s:0s]\n")) << frozen;
  // A second later a redraw would be due, and the next Add reaches the total; after Exit neither
  // draws anything.
  clock.advance(1s);
  ASSERT_TRUE(bar.Add(50));
  bar.Finish();
  EXPECT_EQ(t.err.str(), frozen);

  Term t2(false, true);
  ProgressBar never(t2.io, 100, "n", opts);
  never.Exit();  // nothing was drawn, so there is no line to end
  EXPECT_EQ(t2.err.str(), "");
}

TEST(SpinnerTest, SilentWithoutTerminal) {
  Term t(true, false);
  Spinner s(t.io, "Waiting");
  EXPECT_FALSE(s.active());
  s.Update("Processing");
  s.drawFrame();
  s.Stop();
  s.Stop();
  EXPECT_EQ(t.err.str(), "");
}

TEST(SpinnerTest, InvisibleWhenStdoutIsRedirected) {
  Term t(false, true);
  Options opts;
  opts.hideCursor = true;
  Spinner s(t.io, "Waiting", opts);
  // The spinner counts as active here but draws nothing, not even the sequence that hides the
  // cursor. It needs both streams to be terminals to show, while the bar below looks at stderr
  // alone.
  EXPECT_TRUE(s.active());
  s.drawFrame();
  s.Stop();
  EXPECT_EQ(t.err.str(), "");
  // A progress bar is still drawn in the same situation.
  ProgressBar bar(t.io, 10, "b");
  ASSERT_TRUE(bar.Add(10));
  EXPECT_NE(t.err.str(), "");
}

TEST(SpinnerTest, FramesUpdateAndStop) {
  Term t(true, true);
  test::FakeClock clock;
  Options opts;
  opts.clock = &clock;
  // Without the background animation, frames come only from the constructor and from drawFrame, so
  // the output can be compared byte for byte.
  opts.animate = false;
  opts.hideCursor = true;
  Spinner s(t.io, "Waiting", opts);
  std::string want = "\x1b[?25l\r⠋ Waiting";
  EXPECT_EQ(t.err.str(), want);
  s.drawFrame();
  want += blank(9) + "\r⠙ Waiting";
  EXPECT_EQ(t.err.str(), want);
  clock.advance(65700ms);
  s.Update("Processing");
  s.drawFrame();
  // Update draws nothing by itself; the next frame shows the new text. The blanking still has the
  // width of the old line, 9 cells, and 65.7 s is cut to 1m5s.
  want += blank(9) + "\r⠹ Processing (1m5s)";
  EXPECT_EQ(t.err.str(), want);
  for (int i = 0; i < 8; ++i) s.drawFrame();
  EXPECT_TRUE(t.err.str().ends_with("\r⠋ Processing (1m5s)"));  // ten frames, then round again
  s.Stop();
  want = t.err.str();
  // 19 cells: the frame, a space, "Processing", a space and "(1m5s)". The line is cleared before
  // the cursor comes back.
  EXPECT_TRUE(want.ends_with(blank(19) + "\x1b[?25h"));
  s.Stop();
  s.drawFrame();
  s.Update("x");
  EXPECT_EQ(t.err.str(), want);
  EXPECT_FALSE(s.active());
}

TEST(SpinnerTest, CursorLeftAloneInWindowsTerminal) {
  Term t(true, true);
  // hideCursor keeps its default here, so the environment decides. The same opts gives both
  // results below, which means WT_SESSION is looked up no earlier than when a Spinner is built.
  Options opts;
  opts.animate = false;
  ::setenv("WT_SESSION", "abc", 1);
  {
    Spinner s(t.io, "w", opts);
    s.Stop();
  }
  ::unsetenv("WT_SESSION");
  EXPECT_EQ(t.err.str(), "\r⠋ w" + blank(3));
  Term t2(true, true);
  {
    Spinner s(t2.io, "w", opts);
    s.Stop();
  }
  EXPECT_EQ(t2.err.str(), "\x1b[?25l\r⠋ w" + blank(3) + "\x1b[?25h");
}

// A stream buffer that several threads may write to.
class LockedBuf : public std::stringbuf {
 public:
  // Returns a copy taken under the lock, so the test can look at the text while the spinner's
  // thread may be writing.
  std::string text() {
    std::lock_guard lock(mu_);
    return str();
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::overflow(c);
  }

 private:
  std::recursive_mutex mu_;  // stringbuf may call overflow from xsputn
};

TEST(SpinnerTest, AnimatesInBackgroundUntilStopped) {
  LockedBuf buf;
  std::ostream err(&buf);
  std::ostringstream out;
  IO io{&out, &err, nullptr, true, true, false};
  Options opts;
  opts.hideCursor = true;
  Spinner s(io, "Waiting", opts);
  // This test runs in real time: the wait must be long enough for the second frame to appear.
  std::this_thread::sleep_for(350ms);
  s.Stop();
  std::string after = buf.text();
  EXPECT_NE(after.find("⠙ Waiting"), std::string::npos) << after;
  EXPECT_TRUE(after.ends_with(blank(9) + "\x1b[?25h"));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(buf.text(), after);  // nothing drawn after Stop
}

}  // namespace
}  // namespace quillora::progress
