// AnyMsg: a reference-counted, type-erased handle to a message object. It knows
// the dynamic type of what it holds, so receivers select on the type:
//
//   if (auto* echo = ev.Message().As<EchoAck>()) { ... }
//
// An empty handle stands for "no message".
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "ombrix/base/text.h"

namespace ombrix {

class AnyMsg;

// A wrapper that carries another message, offering it through Message().
template <class T>
concept CarriesMessage = requires(const T& v) {
  { v.Message() } -> std::same_as<AnyMsg>;
};

class AnyMsg {
 public:
  AnyMsg() = default;

  template <class T>
  static AnyMsg From(std::shared_ptr<T> p) {
    AnyMsg m;
    if (p) {
      m.ops_ = &kOps<T>;
      m.ptr_ = std::move(p);
    }
    return m;
  }

  template <class T, class... Args>
  static AnyMsg Make(Args&&... args) {
    return From(std::make_shared<T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return ptr_ != nullptr; }
  bool empty() const { return ptr_ == nullptr; }

  // The dynamic type of the held object; typeid(void) when empty.
  std::type_index Type() const { return ops_ ? std::type_index(*ops_->type) : typeid(void); }

  template <class T>
  bool Is() const {
    return ops_ != nullptr && (ops_ == &kOps<T> || *ops_->type == typeid(T));
  }

  template <class T>
  T* As() const {
    return Is<T>() ? static_cast<T*>(ptr_.get()) : nullptr;
  }

  void* Get() const { return ptr_.get(); }
  const std::shared_ptr<void>& Shared() const { return ptr_; }

  // Whether the held type has a text form of its own (a String() operation).
  bool HasText() const { return ops_ != nullptr && ops_->text != nullptr; }

  // The held message's own text form, or "" when it has none or the handle is empty.
  std::string String() const { return HasText() ? ops_->text(ptr_.get()) : std::string(); }

  // For a held wrapper that carries a message (CarriesMessage), that message;
  // otherwise an empty handle.
  AnyMsg Carried() const { return ops_ != nullptr && ops_->carried != nullptr ? ops_->carried(ptr_.get()) : AnyMsg(); }

  // The same object is held.
  friend bool operator==(const AnyMsg& a, const AnyMsg& b) { return a.ptr_ == b.ptr_; }

 private:
  struct Ops {
    const std::type_info* type;
    std::string (*text)(const void*);
    AnyMsg (*carried)(const void*);
  };

  template <class T>
  static constexpr std::string (*TextFnFor())(const void*) {
    if constexpr (HasString<T>) {
      return [](const void* p) -> std::string { return static_cast<const T*>(p)->String(); };
    } else {
      return nullptr;
    }
  }

  template <class T>
  static constexpr AnyMsg (*CarriedFnFor())(const void*) {
    if constexpr (CarriesMessage<T>) {
      return [](const void* p) -> AnyMsg { return static_cast<const T*>(p)->Message(); };
    } else {
      return nullptr;
    }
  }

  template <class T>
  static constexpr Ops kOps{&typeid(T), TextFnFor<T>(), CarriedFnFor<T>()};

  const Ops* ops_ = nullptr;
  std::shared_ptr<void> ptr_;
};

}  // namespace ombrix
