// stat() on Windows has no file identity and whole seconds only: the handle's information has
// the volume, the file index and the time in 100 ns units.
#include <windows.h>

#include <cerrno>

#include "fs/os.hpp"
#include "sync/state.hpp"

namespace quillora::sync {

std::expected<FileKey, int> KeyOf(const std::string& path) {
  HANDLE h = CreateFileW(quillora::fs::nativePath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(ENOENT);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return std::unexpected(EIO);
  FileKey k;
  k.device = info.dwVolumeSerialNumber;
  k.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  k.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime;
  k.mtimeNs = static_cast<std::int64_t>(ticks) * 100;
  return k;
}

}  // namespace quillora::sync
