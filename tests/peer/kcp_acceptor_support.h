// Helpers for the KCP acceptor tests: a transmitter that hands raw packets
// through as messages, a recorder of the events an acceptor delivers, a log
// capture, and loopback ports that are taken on purpose.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ombrix/core/event.h"
#include "ombrix/core/sysmsg.h"
#include "ombrix/core/transmitter.h"
#include "ombrix/kcp/session.h"
#include "ombrix/kcp/udp_socket.h"
#include "ombrix/peer/kcp/acceptor.h"
#include "ombrix/proc/data_io.h"
#include "support/log_capture.h"

namespace ombrix::testing::acceptor {

// Failure guard for waits that normally end quickly; generous for sanitizers.
inline constexpr auto kGuard = std::chrono::seconds(30);

// One packet as read from the session.
struct RawPacket {
  std::string bytes;
  std::string String() const { return bytes; }
};

// Passes each packet read through as a RawPacket, and writes RawPackets as
// they are.
struct RawTransmitter : MessageTransmitter {
  Error OnRecvMessage(Session& ses, AnyMsg& msg) override {
    auto* r = dynamic_cast<proc::DataReader*>(ses.Raw());
    const ByteView d = r->ReadData();
    if (!d.empty()) msg = AnyMsg::Make<RawPacket>(RawPacket{std::string(d.begin(), d.end())});
    return {};
  }
  Error OnSendMessage(Session& ses, const AnyMsg& msg) override {
    const auto* p = msg.As<RawPacket>();
    auto* w = dynamic_cast<proc::DataWriter*>(&ses);
    if (p == nullptr || w == nullptr) return Error("not a raw packet");
    w->WriteData(ByteView(reinterpret_cast<const std::uint8_t*>(p->bytes.data()), p->bytes.size()));
    return {};
  }
};

// Collects every event per session, and checks that no two events of one
// session overlap.
class Recorder {
 public:
  struct Entry {
    Session* ses;
    bool accepted;  // SessionAccepted, or else a packet
    std::string packet;
  };

  // Called on the acceptor's threads; before may block (a slow callback).
  void OnEvent(const EventPtr& ev) {
    Session* ses = ev->Session().get();
    {
      std::lock_guard lk(mu_);
      if (!inside_[ses].empty()) overlaps_++;
      inside_[ses] = "busy";
    }
    if (before_) before_(ev);
    std::lock_guard lk(mu_);
    inside_[ses].clear();
    const auto* p = ev->Message().As<RawPacket>();
    entries_.push_back({ses, ev->Message().Is<SessionAccepted>(), p != nullptr ? p->bytes : ""});
    cv_.notify_all();
  }

  void SetBefore(std::function<void(const EventPtr&)> f) { before_ = std::move(f); }

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kGuard, [&] { return pred(entries_); });
  }

  std::vector<Entry> Entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }
  int Overlaps() {
    std::lock_guard lk(mu_);
    return overlaps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::map<Session*, std::string> inside_;
  int overlaps_ = 0;
  std::function<void(const EventPtr&)> before_;
};

inline int CountPackets(const std::vector<Recorder::Entry>& es, Session* ses = nullptr) {
  return static_cast<int>(std::count_if(es.begin(), es.end(), [&](const Recorder::Entry& e) {
    return !e.accepted && (ses == nullptr || e.ses == ses);
  }));
}
inline int CountAccepted(const std::vector<Recorder::Entry>& es) {
  return static_cast<int>(std::count_if(es.begin(), es.end(), [](const Recorder::Entry& e) { return e.accepted; }));
}

// An acceptor on loopback with the raw transmitter and a recorder bound.
struct Server {
  explicit Server(const std::string& addr = "127.0.0.1:0") {
    acc->SetName("acc");
    acc->SetAddress(addr);
    acc->SetTransmitter(std::make_shared<RawTransmitter>());
    acc->SetCallback([this](const EventPtr& ev) { rec.OnEvent(ev); });
  }
  ~Server() { acc->Stop(); }
  std::string Target() const { return "127.0.0.1:" + std::to_string(acc->Port()); }

  Recorder rec;
  std::shared_ptr<peer::kcp::kcpAcceptor> acc = std::make_shared<peer::kcp::kcpAcceptor>();
};

// A dialled client session with the acceptor's transport settings.
inline std::shared_ptr<kcp::UDPSession> Dial(const std::string& target) {
  auto [s, err] = kcp::DialWithOptions(target, nullptr, 10, 3);
  EXPECT_FALSE(err) << err.Text();
  return s;
}

inline void WriteText(kcp::UDPSession& s, const std::string& text) {
  auto [n, err] = s.Write(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, static_cast<int>(text.size()));
}

// Reads one message, giving up after the guard.
inline std::string ReadText(kcp::UDPSession& s) {
  s.SetReadDeadline(std::chrono::steady_clock::now() + kGuard);
  std::vector<std::uint8_t> buf(4096);
  auto [n, err] = s.Read(buf);
  EXPECT_FALSE(err) << err.Text();
  return std::string(buf.begin(), buf.begin() + std::max(n, 0));
}

// Installs a fresh capturing logger as mLog, with an empty capture.
inline void CaptureLog() { InstallLogCapture(); }

// Captured lines of a level, without the level tag and the blank of the
// empty logger prefix that come before the message ("[E]  ").
inline std::vector<std::string> LogLines(int level) {
  std::vector<std::string> out;
  for (const auto& [l, text] : CapturedLines()) {
    if (l == level) out.push_back(text.size() > 5 ? text.substr(5) : text);
  }
  return out;
}

// count consecutive loopback UDP ports; the first `blocked` of them are held
// by sockets of the caller, the others were free a moment ago.
struct PortRange {
  int first = 0;
  std::vector<std::shared_ptr<kcp::UdpSocket>> blockers;
};

inline PortRange TakePorts(int count, int blocked) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto [probe, err] = kcp::UdpSocket::Bind(kcp::ResolveUDPAddr("127.0.0.1:0").first);
    if (err) continue;
    const int first = probe->LocalAddr().Port();
    if (first + count > 65535) continue;
    std::vector<std::shared_ptr<kcp::UdpSocket>> held{probe};
    bool ok = true;
    for (int i = 1; i < count && ok; ++i) {
      auto [s, berr] = kcp::UdpSocket::Bind(kcp::ResolveUDPAddr("127.0.0.1:" + std::to_string(first + i)).first);
      ok = !berr;
      if (ok) held.push_back(s);
    }
    if (!ok) continue;
    PortRange r;
    r.first = first;
    for (int i = 0; i < count; ++i) {
      if (i < blocked) {
        r.blockers.push_back(held[i]);
      } else {
        held[i]->Close();
      }
    }
    return r;
  }
  ADD_FAILURE() << "no free port range";
  return {};
}

}  // namespace ombrix::testing::acceptor
