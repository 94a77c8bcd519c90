/*
 * Writes whole log lines to a file descriptor: a line is a time header, its pieces, then a
 * newline. writeLine holds the writer's mutex, so lines from different threads never interleave.
 */
#include "ombrix/logs/log_writer.h"

#include <errno.h>
#include <unistd.h>

namespace ombrix::logs {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A zero-byte write, or any error other than EINTR, drops the rest of the bytes without
    // reporting it.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void appendLine(fmt::memory_buffer& out, TimePoint when,
                std::initializer_list<std::string_view> pieces) {
  const TimeHeader h = formatTimeHeader(when);
  out.append(h.bytes.data(), h.bytes.data() + h.bytes.size());
  for (std::string_view p : pieces) out.append(p.data(), p.data() + p.size());
  out.push_back('\n');
}

void logWriter::writeln(TimePoint when, std::string_view msg) {
  fmt::memory_buffer line;
  appendLine(line, when, {msg});
  writeLine(std::string_view(line.data(), line.size()));
}

void logWriter::writeLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  writeAll(fd_, line);
}

void logWriter::setFd(int fd) {
  // Holding the same mutex means a line being written finishes on the old descriptor.
  std::lock_guard<std::mutex> lock(mu_);
  fd_ = fd;
}

}  // namespace ombrix::logs
