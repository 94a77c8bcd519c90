// Small measuring helpers shared by the transport benchmarks.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace ombrix::transport_bench {

// User plus system CPU time of the whole process (every thread: both ends,
// the transport's own threads and the relay), in seconds.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The q-quantile (0..1) of v by the nearest-rank method; 0 for an empty v.
// Reorders v.
inline double Quantile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(rank), v.end());
  return v[rank];
}

template <class Duration>
double Micros(Duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace ombrix::transport_bench
