// The KCP protocol engine: an automatic-repeat-request control block that cuts
// application writes into numbered segments, acknowledges and reorders what it
// receives, and keeps the send, receive and congestion windows. It knows nothing
// of sockets: finished datagrams go to an output callback, received ones come in
// through Input. It is not thread-safe; its owner serialises every call.
//
// Segment wire format (little-endian), 24-byte header then payload:
//   conv u32 | cmd u8 | frg u8 | wnd u16 | ts u32 | sn u32 | una u32 | len u32 | payload
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "ombrix/base/bytes.h"
#include "ombrix/kcp/xmit_buf.h"

namespace ombrix::kcp {

inline constexpr std::uint32_t kHeaderSize = 24;    // segment header size
inline constexpr std::uint32_t kSnOffset = 12;      // offset of sn inside a header
inline constexpr std::uint32_t kCmdPush = 81;       // payload, numbered by sn
inline constexpr std::uint32_t kCmdAck = 82;        // acknowledges push sn, echoes its ts
inline constexpr std::uint32_t kCmdWinProbe = 83;   // window probe: please report your window
inline constexpr std::uint32_t kCmdWinReport = 84;  // window report
inline constexpr std::uint32_t kDefaultMtu = 1400;
inline constexpr std::uint32_t kDefaultSndWnd = 32;
inline constexpr std::uint32_t kDefaultRcvWnd = 32;
inline constexpr std::uint32_t kDefaultRto = 200;
inline constexpr std::uint32_t kMinRto = 100;
inline constexpr std::uint32_t kMinRtoNoDelay = 30;
inline constexpr std::uint32_t kMaxRto = 60000;
inline constexpr std::uint32_t kDefaultInterval = 100;
inline constexpr std::uint32_t kInitSsthresh = 2;
inline constexpr std::uint32_t kMinSsthresh = 2;
inline constexpr std::uint32_t kDeadLink = 20;
inline constexpr std::uint32_t kMaxFragments = 255;
inline constexpr std::uint32_t kProbeInit = 7000;     // first probe delay, least spacing
inline constexpr std::uint32_t kProbeLimit = 120000;  // largest probe spacing
inline constexpr std::uint32_t kMinMtu = 50;
inline constexpr std::uint32_t kAskProbe = 1;   // probe bit: send a window probe
inline constexpr std::uint32_t kAskReport = 2;  // probe bit: send a window report

// A sequence that drops elements from its front cheaply: the front is skipped
// and the survivors are moved down only once the skipped head exceeds half the
// storage, so steady use reuses one allocation.
template <class T>
class FrontQueue {
 public:
  std::size_t size() const { return v_.size() - head_; }
  bool empty() const { return size() == 0; }
  T& operator[](std::size_t i) { return v_[head_ + i]; }
  const T& operator[](std::size_t i) const { return v_[head_ + i]; }
  T& front() { return v_[head_]; }
  T& back() { return v_.back(); }
  auto begin() { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return v_.end(); }
  auto begin() const { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return v_.end(); }

  void push_back(T&& t) {
    makeRoom();
    v_.push_back(std::move(t));
  }
  // Inserts before the element at index pos.
  void insert(std::size_t pos, T&& t) {
    makeRoom();
    v_.insert(v_.begin() + static_cast<std::ptrdiff_t>(head_ + pos), std::move(t));
  }
  // Drops the first n elements.
  void remove_front(std::size_t n) {
    head_ += n;
    if (head_ == v_.size()) {
      v_.clear();
      head_ = 0;
    } else if (head_ > v_.capacity() / 2) {
      compact();
    }
  }
  // Drops every element and frees the storage.
  void release() {
    std::vector<T>().swap(v_);
    head_ = 0;
  }

 private:
  // Reclaims the skipped head before the storage would have to grow.
  void makeRoom() {
    if (v_.size() == v_.capacity() && head_ > 0) compact();
  }
  void compact() {
    v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  std::vector<T> v_;
  std::size_t head_ = 0;
};

// One segment held by the engine.
struct segment {
  std::uint32_t conv = 0;
  std::uint8_t cmd = 0;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 0;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  std::uint32_t rto = 0;       // current retransmission timeout, ms
  std::uint32_t xmit = 0;      // transmissions so far
  std::uint32_t resendts = 0;  // time due for retransmission, ms
  std::uint32_t fastack = 0;   // acks seen for later segments since the last send
  std::uint32_t acked = 0;     // 1 once acknowledged selectively
  Buf data;                    // payload, a pooled buffer cut to its length

  // Writes the 24-byte header at ptr (len taken from data) and returns the
  // position after it. Counts one OutSegs.
  std::uint8_t* encode(std::uint8_t* ptr) const;
};

struct ackItem {
  std::uint32_t sn;
  std::uint32_t ts;
};

class KCP {
 public:
  // Receives each finished datagram: the reserved head followed by segments.
  // The bytes are the engine's staging buffer; copy what must be kept.
  using Output = std::function<void(std::span<std::uint8_t> datagram)>;

  KCP(std::uint32_t conversation, Output out);
  KCP(const KCP&) = delete;
  KCP& operator=(const KCP&) = delete;

  // Queues data for sending; sends nothing by itself and ignores the windows.
  // 0 on success, -1 if data is empty, -2 if it needs more than 255 fragments.
  int Send(ByteView data);
  // Size of the next complete message, or -1 if there is none.
  int PeekSize() const;
  // Copies one message into out and returns its size; -1 if no complete
  // message is queued, -2 if out is too short (nothing is consumed).
  int Recv(std::span<std::uint8_t> out);
  // Processes one received datagram. regular: it came from the network (not
  // rebuilt by error correction); ackNoDelay: write acknowledgements at once.
  // 0 on success; -1 if shorter than a header or of a foreign conversation;
  // -2 if a segment's length exceeds the bytes that follow (or a pooled
  // buffer); -3 on an unknown command. Segments before a failing one stay
  // processed.
  int Input(ByteView data, bool regular, bool ackNoDelay);

  // Writes acknowledgements, window commands, new data and retransmissions to
  // the output; returns the milliseconds until it wants to run again (at most
  // interval). With ackOnly it writes acknowledgements only.
  std::uint32_t flush(bool ackOnly);
  // Feeds one round-trip sample (ms) into the RTO estimate.
  void update_ack(std::int32_t rtt);
  // Flushes when the internal interval has elapsed.
  void Update();
  // The time (currentMs) at which Update should next be called.
  std::uint32_t Check() const;

  // Each negative argument leaves its setting alone. Returns 0.
  int NoDelay(int nodelay_mode, int interval_ms, int resend, int nc);
  // Each argument of 0 or less leaves its window alone. Returns 0.
  int WndSize(int sndwnd, int rcvwnd);
  // 0, or -1 if mtu is below 50, above a pooled buffer, or leaves no payload
  // room after the reserved head.
  int SetMtu(int new_mtu);
  // Reserves n bytes at the head of every datagram; false if refused.
  bool ReserveBytes(int n);
  // Segments queued or in flight.
  int WaitSnd() const { return static_cast<int>(snd_buf.size() + snd_queue.size()); }
  // Returns every send-side buffer to the pool and empties the send queues.
  void ReleaseTX();

  // Engine state, readable by the owner and by tests; change it only through
  // the operations above.
  std::uint32_t conv;
  std::uint32_t mtu = kDefaultMtu;
  std::uint32_t mss = kDefaultMtu - kHeaderSize;  // mtu - header - reserved
  std::uint32_t state = 0;                        // 0xFFFFFFFF once the link looks dead
  std::uint32_t snd_una = 0;
  std::uint32_t snd_nxt = 0;
  std::uint32_t rcv_nxt = 0;
  std::uint32_t ssthresh = kInitSsthresh;
  std::int32_t rx_rttvar = 0;
  std::int32_t rx_srtt = 0;  // 0: no sample yet
  std::uint32_t rx_rto = kDefaultRto;
  std::uint32_t rx_minrto = kMinRto;
  std::uint32_t snd_wnd = kDefaultSndWnd;
  std::uint32_t rcv_wnd = kDefaultRcvWnd;
  std::uint32_t rmt_wnd = kDefaultRcvWnd;  // the peer's last advertised free window
  std::uint32_t cwnd = 0;
  std::uint32_t probe = 0;  // kAskProbe | kAskReport
  std::uint32_t interval = kDefaultInterval;
  std::uint32_t ts_flush = kDefaultInterval;
  std::uint32_t nodelay = 0;
  std::uint32_t updated = 0;
  std::uint32_t ts_probe = 0;
  std::uint32_t probe_wait = 0;
  std::uint32_t dead_link = kDeadLink;
  std::uint32_t incr = 0;
  std::int32_t fastresend = 0;  // 0 or less: no fast retransmit
  std::int32_t nocwnd = 0;      // non-zero: ignore the congestion window
  std::int32_t stream = 0;      // non-zero: stream mode, else message mode

  FrontQueue<segment> snd_queue;  // written, not yet numbered
  FrontQueue<segment> rcv_queue;  // in order, ready for Recv
  FrontQueue<segment> snd_buf;    // numbered, not yet passed by the peer's una
  FrontQueue<segment> rcv_buf;    // received out of order, ascending sn
  std::vector<ackItem> acklist;   // acknowledgements to write at the next flush

  std::uint32_t reserved = 0;  // head bytes of each datagram left to the owner

 private:
  std::uint32_t wnd_unused() const;
  std::uint32_t parse_una(std::uint32_t una);
  void shrink_buf();
  void parse_ack(std::uint32_t sn);
  void parse_fastack(std::uint32_t sn, std::uint32_t ts);
  void ack_push(std::uint32_t sn, std::uint32_t ts) { acklist.push_back({sn, ts}); }
  bool parse_data(const segment& hdr, ByteView payload);
  void move_to_rcv_queue();
  void resizeBuffer();

  std::vector<std::uint8_t> buffer;  // staging area for outgoing datagrams
  Output output;

  // What flush knows of the segments in snd_buf it has already sent. Unless
  // resendScan is set (a segment counted a fast ack since), none of them
  // needs sending before earliestResend (if earliestKnown, i.e. one is still
  // unacknowledged): the earliest of their resend times, or a lower bound of
  // it once a segment was acknowledged (earliestExact false).
  bool resendScan = true;
  bool earliestKnown = false;
  bool earliestExact = false;
  std::uint32_t earliestResend = 0;
};

}  // namespace ombrix::kcp
