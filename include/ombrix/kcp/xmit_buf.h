// xmitBuf: the process-wide pool of 1500-byte buffers shared by the engine,
// the sessions and the FEC decoder. Each thread keeps a small cache of free
// buffers in front of the shared list. A Buf is the RAII handle of one pooled
// buffer: it returns the buffer when dropped, so a buffer can neither leak nor
// be returned twice. Steady traffic allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>


namespace ombrix::kcp {

inline constexpr std::size_t kXmitBufSize = 1500;

class XmitPool;

class Buf {
 public:
  Buf() = default;
  Buf(Buf&& o) noexcept : data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  Buf& operator=(Buf&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::exchange(o.data_, nullptr);
      len_ = std::exchange(o.len_, 0);
    }
    return *this;
  }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { reset(); }

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  // The length the buffer is cut to (at most kXmitBufSize).
  std::size_t size() const { return len_; }
  void resize(std::size_t n) { len_ = n; }
  static constexpr std::size_t capacity() { return kXmitBufSize; }
  std::span<std::uint8_t> span() { return {data_, len_}; }
  std::span<const std::uint8_t> span() const { return {data_, len_}; }

  // Returns the buffer to the pool now; the handle becomes empty.
  void reset();

 private:
  friend class XmitPool;
  Buf(std::uint8_t* d, std::size_t n) : data_(d), len_(n) {}
  std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

class XmitPool {
 public:
  // The process-wide pool.
  static XmitPool& Global();

  // A buffer cut to len bytes (len <= kXmitBufSize); its content is undefined.
  Buf Get(std::size_t len = kXmitBufSize);

  // Buffers handed out and not yet returned (for leak checks in tests; exact
  // while no other thread takes or returns buffers).
  std::int64_t InUse() const;

  XmitPool() = default;
  XmitPool(const XmitPool&) = delete;
  XmitPool& operator=(const XmitPool&) = delete;
  ~XmitPool();

  struct LocalCache;  // a thread's own free buffers

 private:
  friend class Buf;
  void Put(std::uint8_t* d);
  void attach(LocalCache* c);
  // Takes back the cache's buffers when its thread ends.
  void detach(LocalCache* c);

  mutable std::mutex mu_;
  std::vector<std::uint8_t*> free_;
  std::vector<LocalCache*> caches_;  // every live thread's cache
  // Buffers ever made; those not free in the list or a cache are in use.
  std::atomic<std::int64_t> allocated_{0};
};

// Shorthand for XmitPool::Global().Get(len).
inline Buf xmitBuf(std::size_t len = kXmitBufSize) { return XmitPool::Global().Get(len); }

}  // namespace ombrix::kcp
