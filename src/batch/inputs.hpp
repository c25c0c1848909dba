// The inputs of a batch: files as named, the audio files of folders, and what each is on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace quillora::batch {

struct Input {
  std::string shown;  // as named: the argument, or a folder argument with the file's name
  std::string path;   // absolute
  std::uint64_t size = 0;
  std::string modified;  // RFC 3339 in UTC with nanoseconds: with size, what --resume compares
  std::string error;     // why it cannot be sent (missing, not a regular file); empty when fine
};

// Whether a file name has an audio (or video) extension the service takes.
bool IsAudioName(std::string_view name);

// Hidden files and the names writers give files they are still writing.
bool IsUnfinishedName(std::string_view name);

// The input at `path` as it is now.
Input Describe(const std::string& path);

// Files as named (a missing one becomes an input with an error), folders as their audio files
// sorted by path, descending into subfolders with `recursive`. A folder that cannot be read fails.
// Each file and folder is taken once, however often it is named or reached: a repeat is skipped
// with a line on io.err naming what it repeats. With `recursive`, links to folders are followed
// unless they lead to a folder already taken, and links that lead nowhere are skipped with a
// warning.
Result<std::vector<Input>> ExpandInputs(const std::vector<std::string>& args, bool recursive,
                                        const IO& io);

// `pattern` with {stem} (the file name without its extension) and {name} (the file name).
std::string ExpandTitle(std::string_view pattern, const std::string& path);

// The file name without its extension.
std::string Stem(const std::string& path);

}  // namespace quillora::batch
