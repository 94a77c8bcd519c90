// A small tour of the event queue and the logger: functions posted from several
// threads run one after another on the queue's loop task, a failure in one is
// caught and reported, and every step is logged to the console.
#include <stdexcept>
#include <thread>
#include <vector>

#include "ombrix/core/event_queue.h"
#include "ombrix/log/log.h"
#include "ombrix/logs/logger.h"

int main() {
  auto logger = ombrix::logs::NewLogger();
  logger->EnableFuncCallDepth(true);
  ombrix::log::SetLog(logger);

  auto queue = ombrix::NewEventQueue();
  queue->EnableCapturePanic(true);
  queue->SetCapturePanicNotify([](std::exception_ptr raw, ombrix::EventQueue&) {
    ombrix::log::Error("caught: {}", ombrix::PanicText(raw));
  });
  queue->StartLoop();

  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < 2; ++i) {
        queue->Post([p, i] { ombrix::log::Info("producer {} item {}", p, i); });
      }
    });
  }
  for (auto& t : producers) t.join();

  queue->Post([] { throw std::runtime_error("a posted function failed"); });
  queue->Post([] { ombrix::log::Debug("the loop goes on after a failure"); });
  queue->Post([] { ombrix::log::Warning("stopping the loop"); });
  queue->StopLoop();
  queue->Wait();
  logger->Close();
  return 0;
}
