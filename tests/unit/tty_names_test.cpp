// The pipe names that count as a terminal on Windows, and the command line that hands the
// browser its arguments unchanged.
#include <gtest/gtest.h>

#include "tty/tty.hpp"

namespace quillora::tty {
namespace {

TEST(CygwinPtyName, OnlyTheMasterEndsOfAPseudoTerminal) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"msys-1888ae32e00d56aa-pty0-from-master", true},
      {"cygwin-e022582115c10879-pty12-to-master", true},
      {"msys-1888ae32e00d56aa-pty0-to-master", true},
      {"cygwin-E022582115C10879-pty3-from-master", true},
      {"msys-1888ae32e00d56aa-pty0-from-slave", false},
      {"msys-1888ae32e00d56aa-pty-from-master", false},   // no number
      {"msys--pty0-from-master", false},                  // no identifier
      {"msys-1888ae32e00d56ag-pty0-from-master", false},  // not hexadecimal
      {"msys-1888ae32e00d56aa-pty0-from-master-x", false},
      {"mingw-1888ae32e00d56aa-pty0-from-master", false},
      {"\\msys-1888ae32e00d56aa-pty0-from-master", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(IsCygwinPtyName(name), want);
  }
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"rundll32", "url.dll,FileProtocolHandler", "https://quillora.com/a?b=1&c=2"},
       "rundll32 url.dll,FileProtocolHandler https://quillora.com/a?b=1&c=2"},
      {{"a b", ""}, "\"a b\" \"\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\dir\\"}, "C:\\dir\\"},              // no quotes: backslashes stay
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},  // doubled before the closing quote
      {{"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},      // two backslashes then a quote
      {{"tab\there"}, "\"tab\there\""},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(WindowsCommandLine(args), want);
  }
}

}  // namespace
}  // namespace quillora::tty
