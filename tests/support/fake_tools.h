#pragma once
// Fake command-line tools for tests: scripts written into a fresh directory that is put first on PATH
// for the life of the object (the previous PATH comes back afterwards). Tests that use it must not run
// other threads that start programs meanwhile.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace testsupport {

class FakeTools {
 public:
  // `only`: PATH holds just the fake directory, so tools not written there cannot be found.
  explicit FakeTools(bool only = false) {
    const char* old = std::getenv("PATH");
    if (old) saved = old;
    std::string path = dir.path().string();
    if (!only && saved) path += ":" + *saved;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~FakeTools() {
    if (saved) {
      ::setenv("PATH", saved->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Writes an executable /bin/sh script called `name` with `body` after the "#!/bin/sh" line.
  void Script(const std::string& name, const std::string& body) const {
    std::string p = dir.Write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  std::string File(const std::string& name) const { return dir.File(name); }

 private:
  TempDir dir;
  std::optional<std::string> saved;
};

}  // namespace testsupport
