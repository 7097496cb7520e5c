#include "host/ServiceProvider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/StandardExceptions.h"

namespace VantorServer {
namespace {

struct Shared {};
struct Repository {};
struct Service {
  Service(std::shared_ptr<Repository> r, std::shared_ptr<Shared> s) : repository(std::move(r)), shared(std::move(s)) {}
  std::shared_ptr<Repository> repository;
  std::shared_ptr<Shared> shared;
};

struct Recorder : IDisposable {
  Recorder(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  void Dispose() override { log_.push_back(name_); }
  std::vector<std::string>& log_;
  std::string name_;
};
struct First : Recorder { using Recorder::Recorder; };
struct Second : Recorder { using Recorder::Recorder; };
struct Third : Recorder { using Recorder::Recorder; };

TEST(ServiceProviderTest, NewGivesFreshInstancesAndOneIsShared) {
  ServiceProvider services;
  services.AddSingleton<Shared>([](ServiceProvider&) { return std::make_shared<Shared>(); });
  services.AddTransient<Repository>([](ServiceProvider&) { return std::make_shared<Repository>(); });
  services.AddTransient<Service>([](ServiceProvider& sp) {
    return std::make_shared<Service>(sp.GetRequiredService<Repository>(), sp.GetRequiredService<Shared>());
  });

  auto a = services.GetService<Service>();
  auto b = services.GetService<Service>();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_NE(a->repository, b->repository);
  EXPECT_EQ(a->shared, b->shared);
}

TEST(ServiceProviderTest, MissingServiceYieldsNoneOrANamedError) {
  ServiceProvider services;
  EXPECT_EQ(services.GetService<Shared>(), nullptr);
  EXPECT_EQ(services.GetLogger("Program"), nullptr);
  try {
    services.GetRequiredService<Shared>();
    FAIL() << "expected an error";
  } catch (const InvalidOperationException& e) {
    EXPECT_NE(std::string(e.what()).find("Shared"), std::string::npos) << e.what();
  }
}

TEST(ServiceProviderTest, DisposesSingleInstancesInReverseCreationOrderOnce) {
  std::vector<std::string> log;
  auto given = std::make_shared<Third>(log, "given");
  {
    ServiceProvider services;
    services.AddInstance<Third>(given);
    services.AddSingleton<First>([&](ServiceProvider&) { return std::make_shared<First>(log, "first"); });
    // Second depends on First, yet is asked for first: First is created (and so disposed) inside it.
    services.AddSingleton<Second>([&](ServiceProvider& sp) {
      sp.GetRequiredService<First>();
      return std::make_shared<Second>(log, "second");
    });
    services.AddTransient<Recorder>([&](ServiceProvider&) { return std::make_shared<Recorder>(log, "transient"); });

    services.GetRequiredService<Second>();
    services.GetRequiredService<Third>();
    services.GetRequiredService<Recorder>();
    services.Dispose();
    EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
    EXPECT_THROW(services.GetService<First>(), ObjectDisposedException);
  }
  // The destructor does not dispose a second time; the outside instance is never disposed.
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
}

}  // namespace
}  // namespace VantorServer
