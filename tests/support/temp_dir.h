#pragma once
#include <filesystem>
#include <string>

namespace testsupport {

// A fresh directory under the system temporary directory, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return dir; }
  std::string File(const std::string& name) const { return (dir / name).string(); }
  // Writes `content` to name inside the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path dir;
};

// Reads a whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago (for peers that cannot report their own port).
int FreePort();

}  // namespace testsupport
