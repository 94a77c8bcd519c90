// Contexts of one record set and read from several threads at once, and the
// registry's lookups and codecs used from several threads at once.
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ombrix/codec/registry.h"
#include "ombrix/core/message_meta.h"
#include "ombrix/core/sysmsg.h"

namespace {

struct Shared {
  static constexpr std::string_view kFullName = "test.Shared";
};

std::string Name(int t) { return fmt::format("t{}", t); }

TEST(MessageMetaConcurrent, ContextsFromManyThreads) {
  // One meta, never registered, is shared by all threads.
  ombrix::MessageMeta meta(ombrix::MustGetCodec("binary"), ombrix::MessageTypeOf<Shared>(), 1);
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&meta, t] {
      const std::string own = Name(t);
      for (std::int64_t i = 0; i < kRounds; ++i) {
        meta.SetContext(own, i);
        // Every thread writes the shared key, so a read may see any thread's name; only its
        // leading t is checked.
        meta.SetContext("shared", std::string(own));
        // Only this thread writes its own key, so the key reads back the value just set.
        EXPECT_EQ(meta.GetContextAsInt(own, -1), i);
        EXPECT_EQ(meta.GetContextAsString("shared", "x").front(), 't');
      }
    });
  }
  for (auto& th : threads) th.join();
  // After the joins, each own key holds the last round's value, kRounds - 1.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(meta.GetContextAsInt(Name(t), -1), kRounds - 1);
}

TEST(MessageMetaConcurrent, EncodeAndDecodeFromManyThreads) {
  // The ID is looked up once on the main thread and copied into each worker.
  const std::int64_t id = ombrix::MessageToID(ombrix::AnyMsg::Make<ombrix::SessionClosed>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([id, t] {
      auto msg = ombrix::AnyMsg::Make<ombrix::SessionClosed>(
          ombrix::SessionClosed{static_cast<ombrix::CloseReason>(t)});
      // Each worker reuses its buffer, and decoding must return the Reason that worker encoded.
      ombrix::Bytes out;
      for (int i = 0; i < 2000; ++i) {
        ASSERT_FALSE(ombrix::EncodeMessage(msg, nullptr, out).err);
        auto dec = ombrix::DecodeMessage(id, out);
        ASSERT_FALSE(dec.err);
        EXPECT_EQ(static_cast<int>(dec.msg.As<ombrix::SessionClosed>()->Reason), t);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
