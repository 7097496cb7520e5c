#include "host/logging/LogScope.h"

#include <utility>

namespace VantorServer {
namespace {

// Read by every log entry: a plain pointer that needs no initialisation on first use, so that
// entries without scopes pay one thread-local load.
constinit thread_local LogScope::Flow* tRunning = nullptr;

// The flow of a thread outside any spawned flow, made by the first scope opened there.
struct ThreadFlow {
  std::shared_ptr<LogScope::Flow> Flow;
  ~ThreadFlow() {
    if (tRunning == Flow.get()) tRunning = nullptr;
  }
};
thread_local ThreadFlow tThreadFlow;

LogScope::Flow& RunningFlowForScope() {
  if (tRunning != nullptr) return *tRunning;
  if (!tThreadFlow.Flow) tThreadFlow.Flow = std::make_shared<LogScope::Flow>();
  tRunning = tThreadFlow.Flow.get();
  return *tRunning;
}

}  // namespace

LogScope::LogScope(std::string text) {
  Flow& flow = RunningFlowForScope();
  node_ = std::make_shared<const Node>(Node{std::move(text), flow.Innermost});
  flow_ = flow.shared_from_this();
  flow.Innermost = node_;
}

LogScope::~LogScope() { Close(); }

LogScope& LogScope::operator=(LogScope&& other) noexcept {
  if (this != &other) {
    Close();
    flow_ = std::move(other.flow_);
    node_ = std::move(other.node_);
  }
  return *this;
}

void LogScope::Close() noexcept {
  if (!node_) return;
  // A scope that ends out of order leaves the inner ones as they are; they restore the chain
  // they were opened in when they end.
  if (flow_->Innermost == node_) flow_->Innermost = node_->Parent;
  node_.reset();
  flow_.reset();
}

const LogScope::Node* LogScope::Innermost() noexcept {
  const Flow* flow = tRunning;
  return flow != nullptr ? flow->Innermost.get() : nullptr;
}

std::shared_ptr<LogScope::Flow> LogScope::ForkFlow() {
  auto flow = std::make_shared<Flow>();
  if (tRunning != nullptr) flow->Innermost = tRunning->Innermost;
  return flow;
}

LogScope::Flow* LogScope::SwapRunningFlow(Flow* flow) noexcept { return std::exchange(tRunning, flow); }

}  // namespace VantorServer
