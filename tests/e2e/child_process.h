// A child process for the end-to-end tests: started with its standard output
// (and error) on a pipe, read line by line with a failure guard, and ended
// with a signal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace ombrix::testing::e2e {

// Failure guard for waits that normally end within milliseconds; generous
// for sanitizer builds.
inline constexpr auto kGuard = std::chrono::seconds(30);

class ChildProcess {
 public:
  // Starts path with args; the child's stdout and stderr go to one pipe.
  ChildProcess(const std::string& path, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }

  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0 && out_ >= 0; }
  pid_t Pid() const { return pid_; }

  // Reads output until pred holds for the complete lines read so far (each
  // without its line feed), the output ends or the guard expires.
  bool WaitForLines(const std::function<bool(const std::vector<std::string>&)>& pred) {
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (!pred(lines_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return pred(lines_);
    }
    return true;
  }

  // Waits for a line that contains text; returns it, or "" at the guard.
  std::string WaitForLine(const std::string& text) {
    std::string found;
    WaitForLines([&](const std::vector<std::string>& ls) {
      for (const auto& l : ls) {
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  const std::vector<std::string>& Lines() const { return lines_; }

  // Sends sig and waits (within the guard) for the child to end. Returns the
  // wait status, or -1 when it did not end in time.
  int StopWith(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    return Wait();
  }

  // Waits (within the guard) for the child to end; the wait status or -1.
  int Wait() {
    const auto end = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        while (readSome(0)) {
        }
        return status;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      readSome(10);  // keep the pipe drained while waiting
    }
  }

 private:
  // Waits up to timeoutMs for output and takes what is there; false at end of
  // output or when nothing came.
  bool readSome(int timeoutMs) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace ombrix::testing::e2e
