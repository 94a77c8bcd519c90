#include "ombrix/logs/log_writer.h"

#include <errno.h>
#include <unistd.h>

namespace ombrix::logs {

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
  // One write() carries the line; the loop only continues a write that a
  // signal or a full pipe cut short, so no byte of the line is lost. Other
  // errors are ignored: a broken sink must not stop the logging thread.
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void logWriter::setFd(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  fd_ = fd;
}

}  // namespace ombrix::logs
