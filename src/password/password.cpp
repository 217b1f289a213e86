#include "password/password.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "common/utils/utils.h"
#include "password/raw_terminal.h"

namespace password {

void Wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

SecretBytes::SecretBytes() { bytes.reserve(64); }

SecretBytes::~SecretBytes() {
  if (bytes.capacity() > 0) explicit_bzero(bytes.data(), bytes.capacity());
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    if (bytes.capacity() > 0) explicit_bzero(bytes.data(), bytes.capacity());
    bytes = std::move(other.bytes);
    other.bytes.clear();
  }
  return *this;
}

void SecretBytes::push_back(char c) {
  if (bytes.size() == bytes.capacity()) {
    // Grow by hand so the old buffer can be wiped before it goes back to the allocator.
    std::string bigger;
    bigger.reserve(bytes.capacity() * 2 + 16);
    bigger.assign(bytes);
    explicit_bzero(bytes.data(), bytes.capacity());
    bytes.swap(bigger);
  }
  bytes.push_back(c);
}

void SecretBytes::pop_back() {
  if (bytes.empty()) return;
  bytes.back() = '\0';
  bytes.pop_back();
}

common::utils::Result<unsigned char> getch(int fd) {
  RawTerminal raw(fd);
  if (auto err = raw.Enter()) return {0, err};
  unsigned char c = 0;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return {c, {}};
    if (n == 0) return {0, common::utils::MakeError(common::utils::ErrorKind::Eof, "EOF")};
    if (errno == EINTR) continue;
    return {0, common::utils::OtherError(std::string(fd == 0 ? "read /dev/stdin: " : "read: ") + common::utils::ErrnoText(errno))};
  }
}

common::utils::Result<SecretBytes> readPasswd(int fd) {
  // The terminal stays raw for the whole password, not only during each byte: between two bytes a
  // cooked terminal would echo what the user types and would act on erase, kill and interrupt keys.
  RawTerminal raw(fd);
  if (auto err = raw.Enter()) return {SecretBytes{}, err};
  SecretBytes pass;
  for (;;) {
    auto [c, err] = getch(fd);
    if (err) return {SecretBytes{}, err};
    switch (c) {
      case 0:
        break;
      case 8:
      case 127:
        pass.pop_back();
        break;
      case '\n':
      case '\r':
        raw.Leave();
        std::fputs("\n", stderr);
        return {std::move(pass), {}};
      default:
        pass.push_back(static_cast<char>(c));
    }
  }
}

SecretBytes getPasswd(int fd) {
  auto [pass, err] = readPasswd(fd);
  if (err) {
    std::fprintf(stderr, "%s\n", err.text.c_str());
    std::fflush(stdout);
    std::exit(2);
  }
  return std::move(pass);
}

}  // namespace password
