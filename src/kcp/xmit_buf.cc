#include "ombrix/kcp/xmit_buf.h"

#include <array>
#include <cassert>

namespace ombrix::kcp {
namespace {

// Each thread keeps a few free buffers of its own, so the common take/return
// pairs of one thread never touch the shared lock. Buffers move between a
// thread's cache and the shared list in batches.
constexpr std::size_t kLocalCapacity = 64;
constexpr std::size_t kBatch = kLocalCapacity / 2;

struct LocalCache {
  std::array<std::uint8_t*, kLocalCapacity> bufs{};
  std::size_t n = 0;
  ~LocalCache() {
    // A thread that ends hands its free buffers back to everyone.
    XmitPool::Global().PutBatch(bufs.data(), n);
  }
};

LocalCache& localCache() {
  thread_local LocalCache cache;
  return cache;
}

}  // namespace

void Buf::reset() {
  if (data_ != nullptr) {
    XmitPool::Global().Put(data_);
    data_ = nullptr;
    len_ = 0;
  }
}

XmitPool& XmitPool::Global() {
  // Never destroyed: buffers may be returned by threads that outlive main().
  static XmitPool* pool = new XmitPool;
  return *pool;
}

XmitPool::~XmitPool() {
  for (auto* d : free_) delete[] d;
}

Buf XmitPool::Get(std::size_t len) {
  assert(len <= kXmitBufSize);
  in_use_.fetch_add(1, std::memory_order_relaxed);
  LocalCache& cache = localCache();
  if (cache.n == 0) {
    std::lock_guard lock(mu_);
    while (cache.n < kBatch && !free_.empty()) {
      cache.bufs[cache.n++] = free_.back();
      free_.pop_back();
    }
  }
  std::uint8_t* d = cache.n > 0 ? cache.bufs[--cache.n] : new std::uint8_t[kXmitBufSize];
  return Buf(d, len);
}

void XmitPool::Put(std::uint8_t* d) {
  in_use_.fetch_sub(1, std::memory_order_relaxed);
  LocalCache& cache = localCache();
  if (cache.n == kLocalCapacity) {
    cache.n -= kBatch;
    PutBatch(cache.bufs.data() + cache.n, kBatch);
  }
  cache.bufs[cache.n++] = d;
}

void XmitPool::PutBatch(std::uint8_t* const* bufs, std::size_t n) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  free_.insert(free_.end(), bufs, bufs + n);
}

}  // namespace ombrix::kcp
