/*
 * Feeds append sizes to WriteBack and checks the exact order of the start, settle and sync calls
 * it makes, together with the error it reports. The calls go to FakeDisk, which logs them and can
 * fail chosen ones, so the temporary file supplies only a descriptor and a starting size. Each
 * case calls written() until one returns nonzero, and finish() runs only if none did.
 */
#include "client/writeback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace quillora::client {
namespace {

using ::testing::ElementsAreArray;

// Calls are logged as "start OFFSET+LENGTH", "settle OFFSET+LENGTH" and "sync"; a call whose
// text is in `fail` answers that errno value.
struct FakeDisk {
  std::vector<std::string> log;
  std::map<std::string, int> fail;

  // The callbacks keep a pointer to this object, so it has to stay in place for as long as they
  // can be called.
  WriteBackOps ops(std::uint64_t window) {
    WriteBackOps o;
    o.window = window;
    auto range = [this](const char* what) {
      // Captures the label by value because this lambda is called after range() has returned.
      return [this, what](int, std::uint64_t offset, std::uint64_t length) {
        return record(std::string(what) + " " + std::to_string(offset) + "+" +
                      std::to_string(length));
      };
    };
    o.start = range("start");
    o.settle = range("settle");
    o.sync = [this](int) { return record("sync"); };
    return o;
  }
  int record(const std::string& call) {
    // Logged before the failure lookup, so a call that fails still appears as the last entry of an
    // expected log.
    log.push_back(call);
    auto it = fail.find(call);
    return it == fail.end() ? 0 : it->second;
  }
};

TEST(WriteBack, QueuesEachFullWindowAndWaitsForTheOneBefore) {
  struct Case {
    std::string name;
    std::size_t existing;  // bytes in the file before the first append
    std::vector<std::size_t> writes;
    std::map<std::string, int> fail;
    std::vector<std::string> log;
    int result;  // of the first failing call, else of finish()
  };
  // Offsets assume a window of 4. Writes of 3, 3 and 3 bring the total to 3, 6 and 9: passing 4
  // starts 0+4, passing 8 starts 4+4 and then settles 0+4, and the ninth byte is left to the sync.
  // With 6 bytes already present, windows count from 6 and are not aligned to multiples of 4.
  const std::vector<Case> cases = {
      {"less than a window", 0, {3}, {}, {"sync"}, 0},
      {"one window", 0, {4}, {}, {"start 0+4", "sync"}, 0},
      {"two windows", 0, {4, 4, 2}, {}, {"start 0+4", "start 4+4", "settle 0+4", "sync"}, 0},
      {"writes across window edges",
       0,
       {3, 3, 3},
       {},
       {"start 0+4", "start 4+4", "settle 0+4", "sync"},
       0},
      {"one write of three windows",
       0,
       {13},
       {},
       {"start 0+4", "start 4+4", "settle 0+4", "start 8+4", "settle 4+4", "sync"},
       0},
      {"appending to a file with data",
       6,
       {4, 4},
       {},
       {"start 6+4", "start 10+4", "settle 6+4", "sync"},
       0},
      {"queueing fails", 0, {4, 4, 4}, {{"start 4+4", EIO}}, {"start 0+4", "start 4+4"}, EIO},
      {"waiting fails",
       0,
       {4, 4, 4},
       {{"settle 0+4", ENOSPC}},
       {"start 0+4", "start 4+4", "settle 0+4"},
       ENOSPC},
      {"the final sync fails", 0, {4}, {{"sync", EIO}}, {"start 0+4", "sync"}, EIO},
      // A file system without range write-back leaves everything to the final sync.
      {"not supported", 0, {4, 4, 4}, {{"start 0+4", ENOSYS}}, {"start 0+4", "sync"}, 0},
      {"not for this file", 0, {4, 4, 4}, {{"start 0+4", EINVAL}}, {"start 0+4", "sync"}, 0},
      {"not seekable", 0, {4, 4, 4}, {{"start 0+4", ESPIPE}}, {"start 0+4", "sync"}, 0},
      {"waiting not supported",
       0,
       {4, 4, 4},
       {{"settle 0+4", EINVAL}},
       {"start 0+4", "start 4+4", "settle 0+4", "sync"},
       0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // Sets the size without moving the file position, which stays 0, so the expected "start 6+4"
    // cannot come from the position.
    ASSERT_EQ(::ftruncate(fileno(file), static_cast<off_t>(tc.existing)), 0);
    FakeDisk disk;
    disk.fail = tc.fail;
    WriteBackOps ops = disk.ops(4);
    WriteBack wb(fileno(file), ops);
    int result = 0;
    for (std::size_t n : tc.writes) {
      // Stopping here keeps finish() from running, which is why the logs of the EIO and ENOSPC
      // cases that fail in written() have no "sync".
      if ((result = wb.written(n)) != 0) break;
    }
    if (result == 0) result = wb.finish();
    EXPECT_EQ(result, tc.result);
    EXPECT_THAT(disk.log, ElementsAreArray(tc.log));
    std::fclose(file);
  }
}

}  // namespace
}  // namespace quillora::client
