/*
 * Mounts a size-limited tmpfs on a subdirectory of a temporary directory, and takes up or gives
 * back its space through a single filler file.
 */
#include "support/small_disk.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

SmallDisk::SmallDisk(long bytes) {
  std::filesystem::create_directories(Dir());
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  mounted = ::mount("tmpfs", Dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH detaches the mount even while files in it are open. This runs before the dir member
  // removes the tree.
  if (mounted) ::umount2(Dir().c_str(), MNT_DETACH);
}

void SmallDisk::Fill(long leave) {
  struct statvfs st {};
  if (::statvfs(Dir().c_str(), &st) != 0) return;
  // With 64 free blocks of 4096 bytes, free is 262144; a leave of 16384 then writes 245760 bytes.
  const long free = static_cast<long>(st.f_bavail * st.f_frsize);
  if (free <= leave) return;
  std::ofstream(Dir() + "/filler", std::ios::binary) << std::string(static_cast<size_t>(free - leave), 'x');
}

void SmallDisk::Free() { std::filesystem::remove(Dir() + "/filler"); }

}  // namespace testsupport
