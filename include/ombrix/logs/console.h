// The "console" adapter: each line to standard output, the level prefix
// coloured with ANSI SGR sequences. Configuration keys: "level" (integer,
// default 7) and "color" (boolean, default true).
//
//   2024/03/05 14:07:09.042 \x1b[1;44m[D]\x1b[0m [main.cc:12]  hello\n
#pragma once

#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "ombrix/logs/log_writer.h"
#include "ombrix/logs/logger.h"

namespace ombrix::logs {

// The SGR colour code of each level's prefix ("1;37" ... "1;44").
extern const std::array<std::string_view, 8> colors;

class consoleWriter : public Logger {
 public:
  // Writes to fd (standard output for the registered kind).
  explicit consoleWriter(int fd);

  void Destroy() override {}
  void Flush() override {}
  // An empty text changes nothing; otherwise a JSON object (keys matched
  // without regard to case, unknown keys ignored).
  ombrix::Error Init(std::string_view config) override;
  ombrix::Error WriteMsg(TimePoint when, std::string_view msg, int level) override;

  // The bytes of one line (header, msg with its first level prefix coloured,
  // line feed) appended to out, without writing them.
  void formatLine(fmt::memory_buffer& out, TimePoint when, std::string_view msg, int level) const;

  int Level = LevelDebug;
  bool Colorful = true;

 private:
  logWriter lg_;
};

// The registered "console" constructor: a consoleWriter on standard output.
std::unique_ptr<Logger> NewConsole();

}  // namespace ombrix::logs
