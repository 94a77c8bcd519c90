#include "ombrix/logs/console.h"

#include <unistd.h>

#include "ombrix/logs/config.h"

namespace ombrix::logs {

const std::array<std::string_view, 8> colors = {
    "1;37",  // [M] bold white
    "1;36",  // [A] bold cyan
    "1;35",  // [C] bold magenta
    "1;31",  // [E] bold red
    "1;33",  // [W] bold yellow
    "1;32",  // [N] bold green
    "1;34",  // [I] bold blue
    "1;44",  // [D] bold, blue background
};

namespace {
constexpr std::string_view kReset = "\x1b[0m";
}  // namespace

consoleWriter::consoleWriter(int fd) : lg_(fd) {}

ombrix::Error consoleWriter::Init(std::string_view config) {
  if (config.empty()) return {};
  return DecodeConfig(config, {{"level", &Level}, {"color", &Colorful}});
}

void consoleWriter::formatLine(fmt::memory_buffer& out, TimePoint when, std::string_view msg,
                               int level) const {
  const bool known = level >= 0 && level < static_cast<int>(levelPrefix.size());
  const std::string_view prefix = known ? levelPrefix[static_cast<std::size_t>(level)] : "";
  const std::size_t at = Colorful && known ? msg.find(prefix) : std::string_view::npos;
  if (at == std::string_view::npos) {
    appendLine(out, when, {msg});
    return;
  }
  // Only the first occurrence is the level prefix; later ones are message text.
  const std::string_view code = colors[static_cast<std::size_t>(level)];
  appendLine(out, when,
             {msg.substr(0, at), "\x1b[", code, "m", prefix, kReset, msg.substr(at + prefix.size())});
}

ombrix::Error consoleWriter::WriteMsg(TimePoint when, std::string_view msg, int level) {
  if (level > Level) return {};
  fmt::memory_buffer line;
  formatLine(line, when, msg, level);
  lg_.writeLine(std::string_view(line.data(), line.size()));
  return {};
}

std::unique_ptr<Logger> NewConsole() { return std::make_unique<consoleWriter>(STDOUT_FILENO); }

}  // namespace ombrix::logs
