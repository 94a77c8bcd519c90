// StripedCounter: a counter that many threads raise at high rates. A single
// atomic would bounce its cache line between the cores on every add; here
// each thread adds to a slot on a cache line of its own (threads are dealt
// slots in turn) and a read adds the slots up. Adds cost an uncontended
// atomic instruction; reads cost one load per slot.
//
// Only for counters that never fall: a read takes the slots one after
// another, so for a counter that went up in one slot and down in another it
// could see the fall without the rise. A read of an only-rising counter lies
// between its values when the read started and when it ended.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ombrix::kcp {

class StripedCounter {
 public:
  constexpr StripedCounter() = default;
  StripedCounter(const StripedCounter&) = delete;
  StripedCounter& operator=(const StripedCounter&) = delete;

  void fetch_add(std::uint64_t n) { slots_[mySlot()].v.fetch_add(n); }

  std::uint64_t load() const {
    std::uint64_t sum = 0;
    for (const Slot& s : slots_) sum += s.v.load();
    return sum;
  }

  operator std::uint64_t() const { return load(); }  // NOLINT: reads like std::atomic

  // Not atomic as a whole: adds racing with a store may be kept or lost.
  void store(std::uint64_t value) {
    for (std::size_t i = 1; i < kSlots; ++i) slots_[i].v.store(0);
    slots_[0].v.store(value);
  }

 private:
  static constexpr std::size_t kSlots = 8;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> v{0};
  };

  static std::size_t mySlot() {
    static std::atomic<std::size_t> next{0};
    thread_local std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  std::array<Slot, kSlots> slots_{};
};

}  // namespace ombrix::kcp
