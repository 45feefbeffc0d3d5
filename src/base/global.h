// Typed UI globals with change notification.
#pragma once
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

// Ends a subscription when it goes (or on reset()); movable, not copyable.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

// One owned value of type T, touched only on the UI thread. Every update runs
// the observers afterwards, in the order they subscribed.
template <class T>
class Global {
 public:
  using Observer = std::function<void(const T&)>;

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

  // Adds an observer for the life of the process; the id ends it early.
  uint64_t subscribe(Observer observer) {
    observers_.push_back({++last_id_, std::move(observer)});
    return last_id_;
  }
  // Removes an observer; one removed while observers are being told is not
  // told again.
  void unsubscribe(uint64_t id) {
    for (auto& o : observers_)
      if (o.id == id) o.run = nullptr;
    if (depth_ == 0) compact();
  }
  // An observer that lasts as long as the returned subscription.
  [[nodiscard]] Subscription watch(Observer observer) {
    const uint64_t id = subscribe(std::move(observer));
    return Subscription([this, id] { unsubscribe(id); });
  }
  size_t observer_count() const {
    size_t n = 0;
    for (auto& o : observers_) n += o.run != nullptr;
    return n;
  }

  void notify() {
    // Observers may subscribe or unsubscribe while being told: iterate by
    // index over a stable count, and run a copy of each.
    ++depth_;
    const size_t n = observers_.size();
    for (size_t i = 0; i < n; ++i) {
      if (!observers_[i].run) continue;
      Observer run = observers_[i].run;
      run(value_);
    }
    if (--depth_ == 0) compact();
  }

 private:
  struct Entry {
    uint64_t id;
    Observer run;
  };
  void compact() {
    std::erase_if(observers_, [](const Entry& o) { return !o.run; });
  }
  T value_{};
  std::vector<Entry> observers_;
  uint64_t last_id_ = 0;
  int depth_ = 0;
};

}  // namespace base
