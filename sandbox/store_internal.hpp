// Helpers the store's source files share.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "store.hpp"

namespace quillora::sandbox {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

// The string at `key`; "" when it is missing or not a string.
std::string str(const json& j, const char* key);

void addError(json& errors, const std::string& field, const std::string& message);

// A non-negative decimal count; `fallback` when absent, nothing when malformed.
std::optional<long long> parseCount(const std::optional<std::string>& text, long long fallback);

// The file name at the end of a path or address, without query or fragment ("" when none).
std::string fileNameOf(std::string name);

// Production status codes and their names.
inline constexpr std::array<std::pair<int, const char*>, 17> kStatusNames = {{
    {0, "File Upload"},
    {1, "Waiting"},
    {2, "Error"},
    {3, "Done"},
    {4, "Audio Processing"},
    {5, "Audio Encoding"},
    {6, "Outgoing File Transfer"},
    {7, "Audio Mono Mixdown"},
    {8, "Split Audio On Chapter Marks"},
    {9, "Incomplete"},
    {10, "Production Not Started Yet"},
    {11, "Production Outdated"},
    {12, "Incoming File Transfer"},
    {13, "Stopping the Production"},
    {14, "Speech Recognition"},
    {15, "Production Changed"},
    {99, "Deleted"},
}};

struct ServiceDef {
  const char* uuid;
  const char* display_name;
  const char* type;
};
inline constexpr std::array kServices = {
    ServiceDef{"SvcFtpQp2LmN9vR4tW8yZ3b", "Sandbox FTP", "ftp"},
    ServiceDef{"SvcSftpK3xB8nM5cV1zQ6wJ", "Sandbox SFTP Archive", "sftp"},
};

}  // namespace quillora::sandbox
