#include "ombrix/kcp/xmit_buf.h"

#include <algorithm>
#include <array>
#include <cassert>

namespace ombrix::kcp {

// Each thread keeps a few free buffers of its own, so the common take/return
// pairs of one thread never touch the shared lock. Buffers move between a
// thread's cache and the shared list in batches. Only the owning thread
// changes a cache; the pool reads the counts (for InUse) under its lock.
struct XmitPool::LocalCache {
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kBatch = kCapacity / 2;

  std::array<std::uint8_t*, kCapacity> bufs{};
  std::atomic<std::size_t> n{0};

  std::size_t size() const { return n.load(std::memory_order_relaxed); }
  void setSize(std::size_t v) { n.store(v, std::memory_order_relaxed); }

  LocalCache() { XmitPool::Global().attach(this); }
  ~LocalCache() {
    // A thread that ends hands its free buffers back to everyone.
    XmitPool::Global().detach(this);
  }
};

namespace {

XmitPool::LocalCache& localCache() {
  thread_local XmitPool::LocalCache cache;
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

void XmitPool::attach(LocalCache* c) {
  std::lock_guard lock(mu_);
  caches_.push_back(c);
}

void XmitPool::detach(LocalCache* c) {
  std::lock_guard lock(mu_);
  free_.insert(free_.end(), c->bufs.begin(), c->bufs.begin() + static_cast<std::ptrdiff_t>(c->size()));
  c->setSize(0);
  caches_.erase(std::find(caches_.begin(), caches_.end(), c));
}

std::int64_t XmitPool::InUse() const {
  std::lock_guard lock(mu_);
  auto idle = static_cast<std::int64_t>(free_.size());
  for (const LocalCache* c : caches_) idle += static_cast<std::int64_t>(c->size());
  return allocated_.load(std::memory_order_relaxed) - idle;
}

Buf XmitPool::Get(std::size_t len) {
  assert(len <= kXmitBufSize);
  LocalCache& cache = localCache();
  std::size_t n = cache.size();
  if (n == 0) {
    std::lock_guard lock(mu_);
    while (n < LocalCache::kBatch && !free_.empty()) {
      cache.bufs[n++] = free_.back();
      free_.pop_back();
    }
    cache.setSize(n);
  }
  if (n == 0) {
    allocated_.fetch_add(1, std::memory_order_relaxed);
    return Buf(new std::uint8_t[kXmitBufSize], len);
  }
  cache.setSize(n - 1);
  return Buf(cache.bufs[n - 1], len);
}

void XmitPool::Put(std::uint8_t* d) {
  LocalCache& cache = localCache();
  std::size_t n = cache.size();
  if (n == LocalCache::kCapacity) {
    n -= LocalCache::kBatch;
    std::lock_guard lock(mu_);
    free_.insert(free_.end(), cache.bufs.begin() + static_cast<std::ptrdiff_t>(n), cache.bufs.end());
    cache.setSize(n);
  }
  cache.bufs[n] = d;
  cache.setSize(n + 1);
}

}  // namespace ombrix::kcp
