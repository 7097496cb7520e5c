// A first-in first-out queue that many threads fill at once without a lock and one thread
// empties: what loggers use to hand finished entries to a writer thread.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace VantorServer {

// An unbounded node queue after Dmitry Vyukov's multi-producer single-consumer design.
// A push is one allocation and one atomic exchange and never waits for another thread; the
// order of the exchanges is the order in which entries come out. Between a producer's
// exchange and its link the entries behind it are not yet visible: the consumer then sees
// the queue as empty and finds them on its next look, which is why producers announce an
// entry (signal) only after Push returns.
template <class T>
class LockFreeQueue {
 public:
  LockFreeQueue() : head_(&stub_), tail_(&stub_) {}
  LockFreeQueue(const LockFreeQueue&) = delete;
  LockFreeQueue& operator=(const LockFreeQueue&) = delete;
  ~LockFreeQueue() {
    while (TryPop()) {
    }
    if (tail_ != &stub_) delete tail_;
  }

  // Any thread.
  void Push(T value) {
    Node* node = new Node(std::move(value));
    Node* previous = head_.exchange(node, std::memory_order_acq_rel);
    previous->next.store(node, std::memory_order_release);
  }

  // Consumer only (one thread at a time).
  bool HasItem() const { return tail_->next.load(std::memory_order_acquire) != nullptr; }

  // Consumer only. The node in front is a placeholder whose value was taken already; the
  // next node's value is moved out and that node becomes the placeholder.
  std::optional<T> TryPop() {
    Node* tail = tail_;
    Node* next = tail->next.load(std::memory_order_acquire);
    if (next == nullptr) return std::nullopt;
    std::optional<T> value(std::move(*next->value));
    next->value.reset();
    tail_ = next;
    if (tail != &stub_) delete tail;
    return value;
  }

 private:
  struct Node {
    Node() = default;
    explicit Node(T v) : value(std::move(v)) {}
    std::atomic<Node*> next{nullptr};
    std::optional<T> value;
  };

  alignas(64) std::atomic<Node*> head_;  // producers
  alignas(64) Node* tail_;               // consumer
  Node stub_;
};

}  // namespace VantorServer
