#include "ombrix/kcp/xmit_buf.h"

#include <cassert>

namespace ombrix::kcp {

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
  std::uint8_t* d = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      d = free_.back();
      free_.pop_back();
    }
  }
  if (d == nullptr) d = new std::uint8_t[kXmitBufSize];
  in_use_.fetch_add(1, std::memory_order_relaxed);
  return Buf(d, len);
}

void XmitPool::Put(std::uint8_t* d) {
  in_use_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  free_.push_back(d);
}

}  // namespace ombrix::kcp
