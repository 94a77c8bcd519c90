// Session: one conversation with one remote endpoint.
#pragma once

#include <cstdint>
#include <memory>

#include "ombrix/core/any_msg.h"

namespace ombrix {

class Peer;

// The root of objects that carry a session's data path (Session::Raw). Callers
// test it for extra operations with dynamic_cast, for example
// dynamic_cast<DataReader*>(ses.Raw()).
class RawObject {
 public:
  virtual ~RawObject() = default;
};

class Session : public RawObject {
 public:
  // Closes the session's transport.
  virtual void Close() = 0;
  // The session's number; 0 for sessions that are never numbered.
  virtual std::int64_t ID() const = 0;
  // The peer that owns the session; it outlives its sessions.
  virtual ombrix::Peer* Peer() const = 0;
  // The object that carries the session's data path (often the session itself).
  virtual RawObject* Raw() = 0;
  // Hands msg to the session's processor as a send event. Failures along the
  // way are at most logged, never returned.
  virtual void Send(const AnyMsg& msg) = 0;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace ombrix
