// logWriter: the line writer of the console and connection adapters. A line is
// the 24-byte time header, the message and a line feed, built in one buffer and
// handed to a file descriptor in one write under the writer's lock, so lines of
// one writer never split or interleave. Nothing is kept in a user-space buffer.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "ombrix/logs/logger.h"

namespace ombrix::logs {

// Hands bytes to fd in one write(), continuing only a write that a signal or a
// full pipe cut short, so nothing is lost. Errors are ignored: a broken sink
// must not stop the logging thread.
void writeAll(int fd, std::string_view bytes);

// Appends header(when), the pieces in order and a line feed to out.
void appendLine(fmt::memory_buffer& out, TimePoint when,
                std::initializer_list<std::string_view> pieces);

class logWriter {
 public:
  // Writes to fd, which the writer does not own.
  explicit logWriter(int fd) : fd_(fd) {}
  logWriter(const logWriter&) = delete;
  logWriter& operator=(const logWriter&) = delete;

  // One line: header, msg, line feed. Write errors are ignored.
  void writeln(TimePoint when, std::string_view msg);
  // A line already built by appendLine, written as it stands.
  void writeLine(std::string_view line);

  // Points the writer at another descriptor (for example after a reconnect).
  void setFd(int fd);

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace ombrix::logs
