#pragma once
// A real, small file system (tmpfs of a given size) mounted on a fresh directory, so a test can fill the
// disk for real: writes then fail with ENOSPC, as on a full volume. Needs the right to mount (root in
// the test's container); Mounted() tells whether it worked, so a test can skip where it cannot.
//
//   testsupport::SmallDisk disk(256 * 1024);
//   if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
//   disk.Fill(16 * 1024);   // leaves about 16 KiB free
//   ... spool-dir under disk.Dir() ...
//   disk.Free();            // the disk takes writes again
#include <string>

#include "support/temp_dir.h"

namespace testsupport {

class SmallDisk {
 public:
  explicit SmallDisk(long bytes);
  ~SmallDisk();  // unmounts
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mounted; }
  std::string Dir() const { return dir.File("disk"); }
  // Writes a filler file until at most `leave` bytes are free.
  void Fill(long leave);
  // Removes the filler.
  void Free();

 private:
  TempDir dir;
  bool mounted = false;
};

}  // namespace testsupport
