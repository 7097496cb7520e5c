// A logging scope: while the object lives, every entry logged by the same flow of work (a
// thread, or a coroutine spawned through SpawnWithLogScopes) carries the scope's text.
//
//   auto connectionScope = logger->BeginScope("ConnectionId:{ConnectionId}", id);
//   logger->LogInformation("Accepted");   // console: "... info: Category[0] => ConnectionId:7 Accepted"
//
// Scopes nest (outermost first in the console line) and end in the reverse order of opening.
// The open scopes are kept per flow, not per thread: a coroutine spawned with
// SpawnWithLogScopes (LogScopeExecutor.h) starts with a copy of its spawner's scopes and keeps
// its own across every suspension, so that two connections resumed on the same thread never
// see each other's scopes. A scope opened in a coroutine that was spawned without it would
// stay on the thread while the coroutine is suspended; open scopes in coroutines only in
// flows spawned that way.
#pragma once

#include <memory>
#include <string>

namespace VantorServer {

class LogScope {
 public:
  // One open scope and, through Parent, the scopes around it. Never changed once made, so that
  // a chain can be shared by the flows that inherited it.
  struct Node {
    std::string Text;
    std::shared_ptr<const Node> Parent;
  };

  // The open scopes of one flow of work. Only the flow itself reads and changes it: the
  // executor of a flow must run its handlers one at a time (a single-threaded io_context, a
  // strand), as a coroutine's are.
  struct Flow : std::enable_shared_from_this<Flow> {
    std::shared_ptr<const Node> Innermost;
  };

  // No scope.
  LogScope() noexcept = default;
  // Opens a scope with this text in the running flow.
  explicit LogScope(std::string text);
  ~LogScope();
  LogScope(LogScope&& other) noexcept = default;
  LogScope& operator=(LogScope&& other) noexcept;
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

  // The innermost open scope of the running flow, nullptr when none is open. Valid until the
  // flow opens or ends a scope.
  static const Node* Innermost() noexcept;

  // A new flow that starts with the open scopes of the running one.
  static std::shared_ptr<Flow> ForkFlow();

  // Makes `flow` the running flow of this thread and returns the one that was running, which
  // the caller hands back when the flow's handler has returned.
  static Flow* SwapRunningFlow(Flow* flow) noexcept;

 private:
  void Close() noexcept;

  std::shared_ptr<Flow> flow_;
  std::shared_ptr<const Node> node_;
};

}  // namespace VantorServer
