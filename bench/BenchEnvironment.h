// What the benchmarks that need the test services share: their environment (databases,
// servers, worker threads) is made once for the process, and a benchmark that cannot have it
// is skipped with the reason.
#pragma once

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace VantorServer::Bench {

// Makes the T with `make` on the first call; later calls give the same object, or the error
// of the first try again.
template <class T, class Make>
T* MakeOnce(Make make) {
  static std::once_flag once;
  static std::unique_ptr<T> instance;
  static std::string error;
  std::call_once(once, [&] {
    try {
      instance = make();
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  if (!instance) throw std::runtime_error(error);
  return instance.get();
}

// T::Get(), or none after marking the benchmark skipped with the reason.
template <class T>
T* GetOrSkip(benchmark::State& state) {
  try {
    return T::Get();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

}  // namespace VantorServer::Bench
