// Local inputs, the stdin capture and free download names.
#include "workflow/workflow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/engine.hpp"
#include "support/temp_dir.hpp"

namespace quillora::workflow {
namespace {

using nlohmann::json;

// Wraps the shared temporary directory with a helper that puts small files in it, so the tests can
// name inputs that really exist.
class TempDir {
 public:
  // Writes one byte and returns the full path. The unnamed stream closes at the end of its
  // statement, so the content is written out before the caller uses the path.
  std::string file(const std::string& name) {
    std::string p = path + "/" + name;
    std::ofstream(p) << "x";
    return p;
  }
  // Must be declared before path, whose initialiser calls dir.path(); members are initialised in
  // declaration order.
  test::TempDir dir;
  std::string path = dir.path();
};

TEST(IsLocalFile, Rules) {
  TempDir dir;
  std::string f = dir.file("a.wav");
  auto cwd = std::filesystem::current_path();
  // Moves into the directory so that the bare name "-" would match a real file. The working
  // directory belongs to the whole process, so it is put back straight after the check.
  std::filesystem::current_path(dir.path);
  dir.file("-");
  EXPECT_FALSE(IsLocalFile("-", false));  // even with a file of that name here
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(IsLocalFile(f, false));
  EXPECT_TRUE(IsLocalFile(dir.path, false));  // directories count: only existence is tested
  // The second argument says that the input lives on a named service, which rules out a local file
  // even when the name exists here.
  EXPECT_FALSE(IsLocalFile(f, true));
  EXPECT_FALSE(IsLocalFile("-", false));
  EXPECT_FALSE(IsLocalFile("", false));
  EXPECT_FALSE(IsLocalFile("https://x/a.wav", false));
  // False because no such file exists; ListsRemotePaths shows that the upper-case scheme is not
  // taken for a URL.
  EXPECT_FALSE(IsLocalFile("HTTP://x/a.wav", false));
  EXPECT_FALSE(IsLocalFile(dir.path + "/missing.wav", false));
}

TEST(ClassifyInputs, TakesLocalFilesOutOfTheBody) {
  TempDir dir;
  std::string main = dir.file("main.wav"), img = dir.file("cover.png"), a = dir.file("a.wav"),
              b = dir.file("b.wav"), c = dir.file("c.wav");
  // The list mixes entries to upload with entries to leave alone. An id of "insert-2" sits on an
  // entry of another type to show that generated insert ids avoid any id already in use, and the
  // plain string shows that a non-object entry is passed over.
  json body = {
      {"input_file", "from-json.wav"},
      {"image", img},
      {"multi_input_files", json::array({
                                {{"type", "intro"}, {"input_file", a}},
                                {{"type", "intro"}, {"input_file", b}},
                                {{"type", "insert"}, {"input_file", a}},
                                {{"type", "insert"}, {"input_file", "https://x/j.wav"}},
                                {{"type", "other"}, {"id", "insert-2"}},
                                {{"type", "insert"}, {"input_file", b}},
                                {{"type", "insert"}, {"input_file", c}},
                                {{"type", "multitrack"}, {"id", "host"}, {"input_file", c}},
                                {{"type", "multitrack"}, {"input_file", c}},
                                {{"type", "outro"}, {"input_file", a}, {"service", "S"}},
                                "not an object",
                            })}};
  // The body is changed in place: inputs that will be uploaded leave it and move into the plan.
  // The main argument wins over "from-json.wav" in the body.
  UploadPlan plan = ClassifyInputs(body, main, false);
  EXPECT_EQ(plan.MainInput, main);
  EXPECT_EQ(plan.ImageFile, img);
  EXPECT_FALSE(body.contains("input_file"));
  EXPECT_FALSE(body.contains("image"));
  // The second intro replaces the first, so intro_file is b. Inserts are numbered in list order: a
  // gets 1, the URL uses no number, 2 is taken, and b and c get 3 and 4.
  EXPECT_EQ(plan.MultiInputFiles,
            (std::map<std::string, std::string>{
                {"intro_file", b}, {"insert-1", a}, {"insert-3", b}, {"insert-4", c}}));
  // A multitrack file is filed under its own id, which is why the entry without one cannot be
  // uploaded.
  EXPECT_EQ(plan.TrackFiles, (std::map<std::string, std::string>{{"host", c}}));
  const json& list = body["multi_input_files"];
  EXPECT_EQ(list[0], json({{"type", "intro"}}));
  // The generated id is written into the entry so that the service can match it to the upload
  // field of the same name. An intro needs none, as its field name is fixed.
  EXPECT_EQ(list[2], json({{"type", "insert"}, {"id", "insert-1"}}));
  EXPECT_EQ(list[3], json({{"type", "insert"}, {"input_file", "https://x/j.wav"}}));
  EXPECT_EQ(list[8], json({{"type", "multitrack"}, {"input_file", c}}));  // no id: left alone
  EXPECT_EQ(list[9]["input_file"], a);                                    // on a service: not local
  EXPECT_TRUE(plan.HasUploads());

  auto files = plan.Files();
  // One main input, four intro and insert files, one track and one image make seven.
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files.front().FieldName, "input_file");
  EXPECT_EQ(files.back().FieldName, "image");

  json onService = json::object();
  // With the main input on a service, an existing local file of that name is not uploaded.
  EXPECT_FALSE(ClassifyInputs(onService, main, true).HasUploads());
  json onlyImage = {{"image", img}};
  EXPECT_TRUE(ClassifyInputs(onlyImage, "", false).HasUploads());
}

// A name that is no file here, no address, not "-" and on no named service goes to the service as
// a remote path; the plan lists each such input (the main one with an empty type) for a warning.
TEST(ClassifyInputs, ListsRemotePaths) {
  TempDir dir;
  const std::string here = dir.file("here.wav"), missing = dir.path + "/missing.wav";
  struct Case {
    std::string main;
    bool onService;
    std::vector<RemotePath> want;
  };
  const std::vector<Case> cases = {
      {missing, false, {{missing, ""}}},
      {"HTTP://x/a.wav", false, {{"HTTP://x/a.wav", ""}}},  // no URL: the scheme is exact
      {missing, true, {}},
      {here, false, {}},
      {"https://x/a.wav", false, {}},
      {"-", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    json body = json::object();
    // Each case gets a fresh body, because ClassifyInputs may change the one it is given.
    EXPECT_EQ(ClassifyInputs(body, c.main, c.onService).RemotePaths, c.want) << c.main;
  }

  // Two of the six entries qualify. The others are on a service, are a URL, exist here, or have no
  // input_file at all. "/far/jingle.wav" must not exist on the machine running the test.
  json body = {
      {"multi_input_files", json::array({
                                {{"type", "multitrack"}, {"id", "host"}, {"input_file", missing}},
                                {{"type", "intro"}, {"input_file", missing}, {"service", "S"}},
                                {{"type", "outro"}, {"input_file", "https://x/o.wav"}},
                                {{"type", "insert"}, {"input_file", here}},
                                {{"type", "insert"}, {"input_file", "/far/jingle.wav"}},
                                {{"type", "multitrack"}, {"id", "guest"}},
                            })}};
  UploadPlan plan = ClassifyInputs(body, "", false);
  // The paths come in list order, and the empty main input adds none.
  EXPECT_EQ(plan.RemotePaths,
            (std::vector<RemotePath>{{missing, "multitrack"}, {"/far/jingle.wav", "insert"}}));
  EXPECT_EQ(body["multi_input_files"][0]["input_file"], missing);  // still sent
}

TEST(ReadStdinToTempFile, CapturesAndCleansUp) {
  TempDir dir;
  // Sends the captures to this test's own directory, so that the files left behind can be counted
  // at the end.
  setenv("TMPDIR", dir.path.c_str(), 1);
  std::istringstream audio(std::string(200000, 'a'));
  std::ostringstream out, err;
  IO io{&out, &err, &audio};
  auto path = ReadStdinToTempFile(io, "mp3");
  ASSERT_TRUE(path) << path.error().message();
  // MatchesRegex must match the whole path, so the number has to be followed by exactly ".mp3".
  EXPECT_THAT(path->path(), ::testing::MatchesRegex(".*/quillora-stdin-[0-9]+\\.mp3"));
  struct stat st {};
  ASSERT_EQ(stat(path->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 200000);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::istringstream empty;
  IO io2{&out, &err, &empty};
  auto none = ReadStdinToTempFile(io2, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no data received from stdin");
  // The slash makes the name point into a directory that does not exist. io2 has already run dry,
  // so getting this error and not the one about missing data shows that creating the file comes
  // first.
  auto bad = ReadStdinToTempFile(io2, "a/b");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("creating temp file for stdin: "));
  // Only the successful capture is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
  unsetenv("TMPDIR");
}

// A pipe is read into a private file that the plan then names, and goes with its owner; a
// regular file is left as it is; a directory anywhere in the plan is refused before anything is
// read.
TEST(CaptureSpecialInputs, PipesAreCapturedDirectoriesRefused) {
  TempDir dir;
  setenv("TMPDIR", dir.path.c_str(), 1);
  std::string fifo = dir.path + "/live.flac";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string audio(300000, 'p');
  // Opening a pipe for writing waits for a reader, and 300000 bytes exceed the usual pipe buffer,
  // so the writer needs its own thread while CaptureSpecialInputs reads.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << audio; });
  std::string regular = dir.file("cover.png");
  UploadPlan plan;
  plan.MainInput = fifo;
  plan.ImageFile = regular;
  std::string capturedPath;
  {
    auto files = CaptureSpecialInputs(plan, ".wav");
    // Joined before the assertions, because a failed ASSERT returns at once and destroying a
    // thread that is still joinable ends the program.
    writer.join();
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_EQ(files->size(), 1u);
    // The plan now names the capture instead of the pipe. The path is copied out so that it can be
    // checked after files is gone.
    capturedPath = plan.MainInput;
    // The capture keeps the pipe's own extension, .flac, although ".wav" was passed.
    EXPECT_THAT(capturedPath, ::testing::MatchesRegex(".*/quillora-input-[0-9]+\\.flac"));
    EXPECT_EQ(plan.ImageFile, regular);
    struct stat st {};
    ASSERT_EQ(stat(capturedPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 300000);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Leaving the block destroyed files, which owns the capture, and the file went with it.
  EXPECT_FALSE(std::filesystem::exists(capturedPath));

  std::string sub = dir.path + "/episodes";
  std::filesystem::create_directory(sub);
  // Puts the directory in one place of the plan at a time, so each of the four kinds of input is
  // shown to be checked by itself.
  for (int kind = 0; kind < 4; ++kind) {
    UploadPlan p;
    if (kind == 0) p.MainInput = sub;
    if (kind == 1) p.TrackFiles["host"] = sub;
    if (kind == 2) p.MultiInputFiles["intro_file"] = sub;
    if (kind == 3) p.ImageFile = sub;
    auto files = CaptureSpecialInputs(p, ".wav");
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), sub + ": is a directory");
  }
  unsetenv("TMPDIR");
}

TEST(UniquePath, NumberedVariants) {
  TempDir dir;
  // A free name comes back unchanged.
  EXPECT_EQ(*engine::uniquePath(dir.path + "/episode.mp3"), dir.path + "/episode.mp3");
  dir.file("episode.mp3");
  dir.file("episode (1).mp3");
  // The number goes before the extension, and the first free one is taken: (1) exists, so the
  // result is (2).
  EXPECT_EQ(*engine::uniquePath(dir.path + "/episode.mp3"), dir.path + "/episode (2).mp3");
  dir.file("noext");
  EXPECT_EQ(*engine::uniquePath(dir.path + "/noext"), dir.path + "/noext (1)");
  std::filesystem::create_directory(dir.path + "/v1.2");
  std::ofstream(dir.path + "/v1.2/file") << "x";
  // The dot in the directory name "v1.2" must not count as the start of an extension, or the
  // number would land inside the directory part.
  EXPECT_EQ(*engine::uniquePath(dir.path + "/v1.2/file"), dir.path + "/v1.2/file (1)");
  dir.file("full");
  // Takes the plain name and all variants from (1) to (100), so the search gives up with an error.
  // The message names the file without its directory.
  for (int n = 1; n <= 100; ++n) dir.file("full (" + std::to_string(n) + ")");
  auto none = engine::uniquePath(dir.path + "/full");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "could not find unique filename for full after 100 attempts");
}

// status_string is preferred as the text, and status_page stands in when it is absent. A document
// that is not an object, or a status that is not a number, gives -1 and "unknown" instead of an
// exception.
TEST(ExtractStatus, Forms) {
  EXPECT_EQ(engine::extractStatus(
                json::parse(R"({"status":4,"status_string":"Processing","status_page":"p"})")),
            std::make_pair(4, std::string("Processing")));
  EXPECT_EQ(engine::extractStatus(json::parse(R"({"status":3,"status_page":"page"})")),
            std::make_pair(3, std::string("page")));
  EXPECT_EQ(engine::extractStatus(json::parse("[]")), std::make_pair(-1, std::string("unknown")));
  EXPECT_EQ(engine::extractStatus(json::parse(R"({"status":"x"})")),
            std::make_pair(-1, std::string("unknown")));
}

}  // namespace
}  // namespace quillora::workflow
