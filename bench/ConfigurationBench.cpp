// What a key look-up costs: a key of the key table read from a root of some fifty keys, as
// the readers of "config.json" do, in ASCII and in a key with letters beyond ASCII.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/configuration/ConfigurationBuilder.h"
#include "host/configuration/ConfigurationKeyComparer.h"

namespace {

using namespace VantorServer;

std::shared_ptr<ConfigurationRoot> MakeRoot() {
  std::vector<std::pair<std::string, std::optional<std::string>>> values;
  for (int i = 0; i < 40; ++i) values.emplace_back("Section" + std::to_string(i) + ":Setting", "x");
  for (const char* key : {"LogsPath", "APIListenPort", "APIUseTls", "APITlsListenPort", "APIPlayerKey", "APICSKey",
                          "StatusServerIPAddress", "StatusServerPort", "ConnectionStrings:qx_user_db",
                          "ConnectionStrings:redis", "Logging:LogLevel:Default", "\xC3\x89tat:Cl\xC3\xA9"}) {
    values.emplace_back(key, "value");
  }
  return ConfigurationBuilder().AddInMemoryCollection(std::move(values)).Build();
}

void GetAsciiKey(benchmark::State& state) {
  const auto root = MakeRoot();
  for (auto _ : state) benchmark::DoNotOptimize(root->Get("connectionstrings:REDIS"));
}
BENCHMARK(GetAsciiKey);

void GetKeyBeyondAscii(benchmark::State& state) {
  const auto root = MakeRoot();
  for (auto _ : state) benchmark::DoNotOptimize(root->Get("\xC3\xA9TAT:CL\xC3\x89"));
}
BENCHMARK(GetKeyBeyondAscii);

void CompareAsciiKeys(benchmark::State& state) {
  const std::string left = "ConnectionStrings:qx_vantor_db";
  const std::string right = "CONNECTIONSTRINGS:QX_VANTOR_DB";
  for (auto _ : state) benchmark::DoNotOptimize(ConfigurationKeyComparer::CompareIgnoreCase(left, right));
}
BENCHMARK(CompareAsciiKeys);

}  // namespace

BENCHMARK_MAIN();
