// The completion handler for a coroutine that ends only by returning or by cancellation.
#pragma once

#include <exception>

namespace VantorServer {

// Anything else escaping such a coroutine is a fault of ours: rethrown from the handler, it
// leaves the io_context's run() and reaches the worker's crash handler, which reports it and
// ends the process instead of leaving the program running without the loop.
struct RethrowFailure {
  void operator()(std::exception_ptr failure) const {
    if (failure) std::rethrow_exception(failure);
  }
};

}  // namespace VantorServer
