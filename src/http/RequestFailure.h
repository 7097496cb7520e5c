// Where a request's failure becomes its answer. Every caller of a handler (each route of the
// API, the router, both protocol layers) awaits it through AnswerFailures, so that a failure is
// answered alike wherever it is caught: with the status an HttpStatusException carries, else
// 500, and an empty body. The caller only says how its own log tells the failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <utility>

#include "http/HttpMessage.h"

namespace VantorServer::Http {

// The status a failure is answered with: an HttpStatusException's own, else 500.
int FailureStatus(const std::exception_ptr& failure);

// The answer to `failure`; `tell(failure, answer)` writes the caller's log line and may give
// the answer a text.
template <class Tell>
HttpResponse FailureAnswer(const std::exception_ptr& failure, Tell&& tell) {
  HttpResponse answer;
  answer.status = FailureStatus(failure);
  std::forward<Tell>(tell)(failure, answer);
  return answer;
}

// The answer of `handle()` (an awaitable<HttpResponse>), or FailureAnswer's when it throws.
// Never throws but what `tell` throws.
template <class Handle, class Tell>
boost::asio::awaitable<HttpResponse> AnswerFailures(Handle handle, Tell tell) {
  // A failure is carried out of the catch block, where no await is allowed.
  std::exception_ptr failure;
  try {
    co_return co_await handle();
  } catch (...) {
    failure = std::current_exception();
  }
  co_return FailureAnswer(failure, tell);
}

}  // namespace VantorServer::Http
