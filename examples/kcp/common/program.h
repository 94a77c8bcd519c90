// What the echo programs share: where their address comes from, and running
// the event queue until SIGINT or SIGTERM.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "ombrix/core/event_queue.h"

namespace examples {

// The first argument, else the environment variable envName, else fallback.
inline std::string AddressFrom(int argc, char** argv, const char* envName,
                               std::string_view fallback) {
  if (argc > 1) return argv[1];
  if (const char* env = std::getenv(envName); env != nullptr && *env != '\0') return env;
  return std::string(fallback);
}

// Blocks SIGINT and SIGTERM in the calling thread and in every thread made
// afterwards, so that only RunUntilStopSignal's waiter takes them. Call it
// first thing in main.
inline sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Runs the queue's loop until one of the blocked signals arrives; then calls
// onStop (stop the peer), ends the loop and returns.
inline void RunUntilStopSignal(const sigset_t& signals, ombrix::EventQueue& queue,
                               const std::function<void()>& onStop) {
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    onStop();
    queue.StopLoop();
  });
  queue.StartLoop();
  queue.Wait();
  waiter.join();
}

}  // namespace examples
