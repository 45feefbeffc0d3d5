// Typed UI globals with change notification.
#pragma once
#include <functional>
#include <utility>
#include <vector>

namespace base {

// One owned value of type T, touched only on the UI thread. Every update runs
// the observers afterwards, in the order they subscribed.
template <class T>
class Global {
 public:
  Global() = default;
  explicit Global(T value) : value_(std::move(value)) {}

  const T& get() const { return value_; }
  const T* operator->() const { return &value_; }

  // Applies `change` in place, then notifies.
  template <class F>
  decltype(auto) update(F&& change) {
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      change(value_);
      notify();
    } else {
      auto result = change(value_);
      notify();
      return result;
    }
  }
  void set(T value) {
    value_ = std::move(value);
    notify();
  }
  // Changes the value without telling anyone (for state observers never see).
  T& quiet() { return value_; }

  void subscribe(std::function<void(const T&)> observer) { observers_.push_back(std::move(observer)); }
  void notify() {
    // Observers may subscribe while being told; iterate by index over a stable count.
    const size_t n = observers_.size();
    for (size_t i = 0; i < n; ++i) observers_[i](value_);
  }

 private:
  T value_{};
  std::vector<std::function<void(const T&)>> observers_;
};

}  // namespace base
