#pragma once
// Hidden password entry on the terminal: raw mode, no echo.
#include <string>
#include <string_view>

#include "common/utils/error.h"

namespace password {

// Bytes of a secret that are wiped from memory when dropped (also the buffers left behind by growth).
class SecretBytes {
 public:
  SecretBytes();
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  void push_back(char c);
  void pop_back();
  bool empty() const { return bytes.empty(); }
  size_t size() const { return bytes.size(); }
  std::string_view view() const { return bytes; }

 private:
  std::string bytes;
};

// Wipes a string's bytes in place (for copies of a secret, such as an Authorization header value).
void Wipe(std::string& s);

// Reads one byte from the terminal `fd` with the terminal in raw mode for that byte only (no echo, no
// line editing, no keyboard signals); the previous mode is restored on every way out, also when a
// terminating signal arrives during the read. Error: not a terminal, read failure, end of input ("EOF").
common::utils::Result<unsigned char> getch(int fd);

// Reads a password from the terminal `fd` without echo: byte 0 ignored, 8 and 127 drop the last byte,
// 10 or 13 end it, every other byte is kept. Writes one line end to standard error when done.
common::utils::Result<SecretBytes> readPasswd(int fd);

// readPasswd on `fd` (standard input by default); on failure writes the error to standard error and
// ends the process with status 2.
SecretBytes getPasswd(int fd = 0);

}  // namespace password
