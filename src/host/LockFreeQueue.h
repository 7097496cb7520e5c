// A first-in first-out queue that many threads fill at once without a lock and one thread
// empties: what loggers use to hand finished entries to a writer thread.
#pragma once

#include <atomic>

namespace VantorServer {

// Dmitry Vyukov's intrusive multi-producer single-consumer queue. `Node` carries a
// `std::atomic<Node*> Next` and is owned by the queue between Push and TryPop, so an entry
// costs no allocation of the queue's own. A push is one atomic exchange and a store, and
// never waits for another thread; the order of the exchanges is the order in which nodes
// come out. Between a producer's exchange and its link the nodes behind it are not yet
// reachable: TryPop then returns none while HasItem is true, and the consumer finds them
// on a later look. Producers therefore announce a node (signal) only after Push returns.
template <class Node>
class LockFreeQueue {
 public:
  LockFreeQueue() : head_(&stub_), tail_(&stub_) {}
  LockFreeQueue(const LockFreeQueue&) = delete;
  LockFreeQueue& operator=(const LockFreeQueue&) = delete;

  // Any thread.
  void Push(Node* node) {
    node->Next.store(nullptr, std::memory_order_relaxed);
    Node* previous = head_.exchange(node, std::memory_order_acq_rel);
    previous->Next.store(node, std::memory_order_release);
  }

  // Consumer only: whether a node has been queued and not taken out yet.
  bool HasItem() const { return tail_ != &stub_ || stub_.Next.load(std::memory_order_acquire) != nullptr; }

  // Consumer only (one thread at a time): the oldest node, now the caller's, or none.
  Node* TryPop() {
    Node* tail = tail_;
    Node* next = tail->Next.load(std::memory_order_acquire);
    if (tail == &stub_) {
      if (next == nullptr) return nullptr;
      tail_ = next;
      tail = next;
      next = next->Next.load(std::memory_order_acquire);
    }
    if (next != nullptr) {
      tail_ = next;
      return tail;
    }
    if (tail != head_.load(std::memory_order_acquire)) return nullptr;  // a push is half done
    // `tail` is the last node: put the placeholder behind it so that it can leave.
    Push(&stub_);
    next = tail->Next.load(std::memory_order_acquire);
    if (next != nullptr) {
      tail_ = next;
      return tail;
    }
    return nullptr;
  }

 private:
  alignas(64) std::atomic<Node*> head_;  // producers
  alignas(64) Node* tail_;               // consumer
  Node stub_{};
};

}  // namespace VantorServer
