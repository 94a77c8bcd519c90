// Logger costs against spdlog baselines measured in the same run:
//   Filtered*: a call below the logger's level;
//   Compose*:  one console-format line (time header, coloured level, call site,
//              message) built in memory through the whole logger, no I/O;
//   File*:     lines per second into a file under /tmp, bounded in count. Times
//              are thread CPU time, which counts the write() system calls and
//              stays steady on a shared, loaded machine.
//
//   build/release/bench/logs_bench --benchmark_min_time=1
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "ombrix/logs/console.h"
#include "ombrix/logs/logger.h"

#ifdef OMBRIX_HAVE_SPDLOG
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#endif

namespace {

using ombrix::logs::consoleWriter;
using ombrix::logs::Logger;
using ombrix::logs::TimePoint;

constexpr int kFileLines = 300000;  // bounds each file benchmark to a few tens of MB
const char* const kOursFile = "/tmp/ombrix_logs_bench_ours.log";
const char* const kSpdFile = "/tmp/ombrix_logs_bench_spdlog.log";

// A console adapter that builds each line in memory and keeps only its length.
class ComposeOnly : public Logger {
 public:
  void Destroy() override {}
  void Flush() override {}
  ombrix::Error Init(std::string_view) override { return {}; }
  ombrix::Error WriteMsg(TimePoint when, std::string_view msg, int level) override {
    line_.clear();
    console_.formatLine(line_, when, msg, level);
    benchmark::DoNotOptimize(line_.data());
    return {};
  }

 private:
  consoleWriter console_{-1};
  fmt::memory_buffer line_;
};

int g_file_fd = -1;

void RegisterBenchKinds() {
  static const bool once = [] {
    ombrix::logs::Register("bench_compose", [] { return std::make_unique<ComposeOnly>(); });
    ombrix::logs::Register("bench_file", [] { return std::make_unique<consoleWriter>(g_file_fd); });
    return true;
  }();
  (void)once;
}

void BM_FilteredOurs(benchmark::State& state) {
  auto lg = ombrix::logs::NewLogger();
  lg->SetLevel(ombrix::logs::LevelError);
  int i = 0;
  for (auto _ : state) {
    lg->Debug("value {} of {}", i, "x");
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_FilteredOurs);

void BM_ComposeOurs(benchmark::State& state) {
  RegisterBenchKinds();
  auto lg = ombrix::logs::NewLogger();
  (void)lg->SetLogger("bench_compose");
  lg->EnableFuncCallDepth(true);
  int i = 0;
  for (auto _ : state) {
    lg->Debug("server connect {},{}", "127.0.0.1:12346", ++i);
  }
}
BENCHMARK(BM_ComposeOurs);

void BM_FileOurs(benchmark::State& state) {
  RegisterBenchKinds();
  g_file_fd = ::open(kOursFile, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  auto lg = ombrix::logs::NewLogger();
  (void)lg->SetLogger("bench_file", R"({"color": false})");
  int i = 0;
  for (auto _ : state) {
    lg->Info("line {} of the file benchmark", ++i);
  }
  lg->Close();
  ::close(g_file_fd);
  ::unlink(kOursFile);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileOurs)->Iterations(kFileLines);

#ifdef OMBRIX_HAVE_SPDLOG

void BM_FilteredSpdlog(benchmark::State& state) {
  auto lg = std::make_shared<spdlog::logger>("filtered", std::make_shared<spdlog::sinks::null_sink_st>());
  lg->set_level(spdlog::level::err);
  int i = 0;
  for (auto _ : state) {
    if (lg->should_log(spdlog::level::debug)) lg->debug("value {} of {}", i, "x");
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_FilteredSpdlog);

// Formats every message with the logger's pattern into memory and adds the
// colour sequences around the level the way a colour console sink does.
class ComposeSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    formatted_.clear();
    formatter_->format(msg, formatted_);
    line_.clear();
    const auto* p = formatted_.data();
    line_.append(p, p + msg.color_range_start);
    const std::string_view color = "\x1b[1;44m", reset = "\x1b[0m";
    line_.append(color.data(), color.data() + color.size());
    line_.append(p + msg.color_range_start, p + msg.color_range_end);
    line_.append(reset.data(), reset.data() + reset.size());
    line_.append(p + msg.color_range_end, p + formatted_.size());
    benchmark::DoNotOptimize(line_.data());
  }
  void flush_() override {}

 private:
  spdlog::memory_buf_t formatted_;
  spdlog::memory_buf_t line_;
};

void BM_ComposeSpdlog(benchmark::State& state) {
  auto lg = std::make_shared<spdlog::logger>("compose", std::make_shared<ComposeSink>());
  lg->set_pattern("%Y/%m/%d %H:%M:%S.%e %^[%L]%$ [%s:%#]  %v");
  lg->set_level(spdlog::level::trace);
  int i = 0;
  for (auto _ : state) {
    lg->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, spdlog::level::debug,
            "server connect {},{}", "127.0.0.1:12346", ++i);
  }
}
BENCHMARK(BM_ComposeSpdlog);

void BM_FileSpdlog(benchmark::State& state) {
  {
    auto lg = std::make_shared<spdlog::logger>(
        "file", std::make_shared<spdlog::sinks::basic_file_sink_st>(kSpdFile, true));
    lg->set_pattern("%Y/%m/%d %H:%M:%S.%e [%L]  %v");
    int i = 0;
    for (auto _ : state) {
      lg->info("line {} of the file benchmark", ++i);
    }
    lg->flush();
  }
  ::unlink(kSpdFile);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileSpdlog)->Iterations(kFileLines);

#endif  // OMBRIX_HAVE_SPDLOG

}  // namespace

BENCHMARK_MAIN();
