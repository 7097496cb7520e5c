// An executor that carries a flow's logging scopes: every handler it runs (each resumption of
// a coroutine spawned on it) runs with that flow's scopes, and the thread's own come back after.
//
//   SpawnWithLogScopes(pool.NextContext().get_executor(), ServeConnection(std::move(socket)),
//                      [logger](std::exception_ptr e) { if (e) ... });
//
//   asio::awaitable<void> ServeConnection(tcp::socket socket) {
//     auto scope = logger->BeginScope("ConnectionId:{ConnectionId}", NextConnectionId());
//     co_await ReadRequest(socket);        // other connections run meanwhile with their own
//     logger->LogInformation("Request");   // still "=> ConnectionId:7"
//   }
//
// A coroutine spawned this way starts with the scopes open where it was spawned (the
// connection's scope for a request's coroutine) and its own never reach its spawner.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "host/logging/LogScope.h"

namespace VantorServer {

template <class Inner>
class LogScopeExecutor {
 public:
  LogScopeExecutor(Inner inner, std::shared_ptr<LogScope::Flow> flow) noexcept
      : inner_(std::move(inner)), flow_(std::move(flow)) {}

  const Inner& InnerExecutor() const noexcept { return inner_; }
  const std::shared_ptr<LogScope::Flow>& Flow() const noexcept { return flow_; }

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute(RunInFlow<std::decay_t<Function>>{flow_, std::forward<Function>(function)});
  }

  template <class Property>
    requires boost::asio::can_query<const Inner&, Property>::value
  typename boost::asio::query_result<const Inner&, Property>::type query(const Property& property) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value) {
    return boost::asio::query(inner_, property);
  }

  template <class Property>
    requires boost::asio::can_require<const Inner&, Property>::value
  auto require(const Property& property) const {
    using Required = std::decay_t<typename boost::asio::require_result<const Inner&, Property>::type>;
    return LogScopeExecutor<Required>(boost::asio::require(inner_, property), flow_);
  }

  template <class Property>
    requires boost::asio::can_prefer<const Inner&, Property>::value
  auto prefer(const Property& property) const {
    using Preferred = std::decay_t<typename boost::asio::prefer_result<const Inner&, Property>::type>;
    return LogScopeExecutor<Preferred>(boost::asio::prefer(inner_, property), flow_);
  }

  friend bool operator==(const LogScopeExecutor& a, const LogScopeExecutor& b) noexcept {
    return a.flow_ == b.flow_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const LogScopeExecutor& a, const LogScopeExecutor& b) noexcept { return !(a == b); }

 private:
  template <class Function>
  struct RunInFlow {
    std::shared_ptr<LogScope::Flow> Flow;
    Function Body;

    void operator()() {
      struct Restore {
        LogScope::Flow* Previous;
        ~Restore() { LogScope::SwapRunningFlow(Previous); }
      } restore{LogScope::SwapRunningFlow(Flow.get())};
      Body();
    }
  };

  Inner inner_;
  std::shared_ptr<LogScope::Flow> flow_;
};

// co_spawn on `executor` with a flow of its own that starts with the scopes open here. An
// executor that already carries a flow (a coroutine's own, spawning a child) is unwrapped
// first, so that the child's handlers do not set two flows in turn.
template <class Executor, class T, class AwaitableExecutor, class CompletionToken>
  requires boost::asio::execution::is_executor<Executor>::value
auto SpawnWithLogScopes(const Executor& executor, boost::asio::awaitable<T, AwaitableExecutor> awaitable,
                        CompletionToken&& token) {
  return boost::asio::co_spawn(LogScopeExecutor<Executor>(executor, LogScope::ForkFlow()), std::move(awaitable),
                               std::forward<CompletionToken>(token));
}

template <class Inner, class T, class AwaitableExecutor, class CompletionToken>
auto SpawnWithLogScopes(const LogScopeExecutor<Inner>& executor,
                        boost::asio::awaitable<T, AwaitableExecutor> awaitable, CompletionToken&& token) {
  return SpawnWithLogScopes(executor.InnerExecutor(), std::move(awaitable), std::forward<CompletionToken>(token));
}

// An io_context's executor inside the type-erased one is carried as itself: that carrier fits
// inside an any_io_executor, where one around an any_io_executor does not, and would cost the
// coroutine a heap copy of its executor that every handler then shares.
template <class T, class AwaitableExecutor, class CompletionToken>
auto SpawnWithLogScopes(const boost::asio::any_io_executor& executor,
                        boost::asio::awaitable<T, AwaitableExecutor> awaitable, CompletionToken&& token) {
  using Plain = boost::asio::io_context::executor_type;
  using Carried = LogScopeExecutor<Plain>;
  const Plain* plain = executor.target<Plain>();
  if (const Carried* carried = executor.target<Carried>()) plain = &carried->InnerExecutor();
  if (plain != nullptr) {
    return boost::asio::co_spawn(Carried(*plain, LogScope::ForkFlow()), std::move(awaitable),
                                 std::forward<CompletionToken>(token));
  }
  return boost::asio::co_spawn(LogScopeExecutor<boost::asio::any_io_executor>(executor, LogScope::ForkFlow()),
                               std::move(awaitable), std::forward<CompletionToken>(token));
}

}  // namespace VantorServer
