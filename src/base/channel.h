// Unbounded channels whose receiver drains on the UI thread.
#pragma once
#include <QObject>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/ui.h"

namespace base {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  bool closed = false;
  bool drain_posted = false;
  // Where items are handed over. Read only under `mutex`; cleared (and the
  // channel closed) by the context's own `destroyed` signal, so a sender on
  // another thread never looks at the object itself.
  QObject* context = nullptr;
  std::function<void(T)> receive;
  std::function<void()> on_close;
  int senders = 0;

  void drain() {
    for (;;) {
      T item;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
          drain_posted = false;
          return;
        }
        item = std::move(queue.front());
        queue.pop_front();
      }
      if (receive) receive(std::move(item));
    }
  }
};

// The sending half: cheap to copy, usable from any thread, never blocks.
// When the last copy is dropped the channel closes and the receiver's
// on_close step runs on the UI thread after the queued items.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the channel is closed (the item is dropped).
  bool send(T item) const {
    if (!state_) return false;
    std::shared_ptr<ChannelState<T>> s = state_;
    // Posted under the lock: the context cannot finish going away meanwhile.
    std::lock_guard lock(s->mutex);
    if (s->closed) return false;
    s->queue.push_back(std::move(item));
    if (!s->drain_posted) {
      s->drain_posted = true;
      post(s->context, [s] { s->drain(); });
    }
    return true;
  }
  explicit operator bool() const { return state_ != nullptr; }

  // Closes the channel for every sender.
  void close() const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::shared_ptr<ChannelState<T>> s = std::move(state_);
    std::lock_guard lock(s->mutex);
    if (--s->senders != 0) return;
    s->closed = true;
    if (s->on_close)
      post(s->context, [s] {
        s->drain();
        if (s->on_close) s->on_close();
      });
  }
  std::shared_ptr<ChannelState<T>> state_;
};

// Makes a channel whose items are handed to `receive` on the thread of
// `context`, in order. Items sent after `context` is gone are dropped.
template <class T>
Sender<T> channel(QObject* context, std::function<void(T)> receive, std::function<void()> on_close = {}) {
  auto s = std::make_shared<ChannelState<T>>();
  s->context = context;
  s->closed = context == nullptr;
  s->receive = std::move(receive);
  s->on_close = std::move(on_close);
  // Runs on the context's thread as it is destroyed (a direct connection).
  if (context)
    QObject::connect(context, &QObject::destroyed, [weak = std::weak_ptr<ChannelState<T>>(s)] {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        state->closed = true;
        state->context = nullptr;
      }
    });
  return Sender<T>(std::move(s));
}

}  // namespace base
