#pragma once
// A console for the first-run dialogs: a pseudo-terminal that the code under test reads (answers and
// hidden password) and a typist thread that types on it when the dialog asks; what the dialog writes is
// collected (and, for death tests, mirrored to standard error).
#include <pty.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "common/auth/line_reader.h"

namespace authtest {

using namespace std::chrono_literals;

class Console {
 public:
  // `after`: a prompt text; the typist waits until it has been printed `occurrence` times, then (for a
  // hidden password) until the terminal is in raw mode, then types `text`.
  struct Step {
    std::string after;
    int occurrence = 1;
    bool hidden = false;
    std::string text;
  };

  explicit Console(bool mirrorToStderr = false) : buf(this, mirrorToStderr), stream(&buf) {
    openpty(&master, &slave, nullptr, nullptr, nullptr);
    lines = std::make_unique<common::auth::LineReader>(slave);
  }
  ~Console() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    printed.notify_all();
    if (typist.joinable()) typist.join();
    close(master);
    close(slave);
  }

  common::auth::LineReader& Lines() { return *lines; }
  std::ostream& Out() { return stream; }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }

  void Type(std::vector<Step> steps) {
    typist = std::thread([this, steps = std::move(steps)] {
      for (const auto& s : steps) {
        if (!waitPrinted(s.after, s.occurrence)) return;
        if (s.hidden && !waitRaw()) return;
        if (write(master, s.text.data(), s.text.size()) < 0) return;
        drainEcho();
      }
    });
  }

  // The usual sign-in: e-mail, then each password when asked.
  void SignIn(const std::string& email, const std::vector<std::string>& passwords) {
    std::vector<Step> steps{{"Email: ", 1, false, email + "\n"}};
    for (size_t i = 0; i < passwords.size(); ++i) {
      steps.push_back({"Password (typing will be hidden): ", static_cast<int>(i + 1), true, passwords[i] + "\r"});
    }
    Type(std::move(steps));
  }

 private:
  class Buf : public std::streambuf {
   public:
    Buf(Console* c, bool mirror) : console(c), mirror(mirror) {}

   protected:
    int overflow(int ch) override {
      if (ch == traits_type::eof()) return 0;
      char c = static_cast<char>(ch);
      return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      if (mirror && write(2, s, static_cast<size_t>(n)) < 0) return 0;
      {
        std::lock_guard lock(console->mu);
        console->text.append(s, static_cast<size_t>(n));
      }
      console->printed.notify_all();
      return n;
    }

   private:
    Console* console;
    bool mirror;
  };

  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
  }
  bool waitPrinted(const std::string& prompt, int occurrence) {
    std::unique_lock lock(mu);
    return printed.wait_for(lock, 10s, [&] { return stopping || count(text, prompt) >= size_t(occurrence); }) &&
           !stopping;
  }
  bool waitRaw() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      termios t{};
      if (tcgetattr(slave, &t) == 0 && (t.c_lflag & (ECHO | ICANON)) == 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void drainEcho() {
    // The terminal echoes what is typed in cooked mode; read it so the pty buffer never fills.
    char b[256];
    while (true) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(master, &set);
      timeval tv{0, 0};
      if (select(master + 1, &set, nullptr, nullptr, &tv) <= 0) break;
      if (read(master, b, sizeof b) <= 0) break;
    }
  }

  int master = -1, slave = -1;
  std::unique_ptr<common::auth::LineReader> lines;
  std::mutex mu;
  std::condition_variable printed;
  std::string text;       // guarded by mu
  bool stopping = false;  // guarded by mu
  Buf buf;
  std::ostream stream;
  std::thread typist;
};

}  // namespace authtest
