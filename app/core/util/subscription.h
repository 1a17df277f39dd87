/*
 * Holds one cancel callback and runs it at most once, when the handle is cancelled, assigned over
 * or destroyed. Moving passes the callback on and leaves the source inactive.
 */
#pragma once

#include <functional>
#include <utility>

namespace velmora {

// RAII handle of a listener registration; cancelling twice is harmless.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  void cancel() {
    // Emptied before the call, so a callback that reaches cancel() again finds nothing to run.
    if (auto fn = std::exchange(cancel_, nullptr)) fn();
  }
  explicit operator bool() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

}  // namespace velmora
