/*
 * Exercises a container that maps a type to an instance or to a factory. A factory receives the
 * container itself and resolves its dependencies through it, so one request can set off a chain of
 * creations. Single instances are created at the first request, kept and shared, while transient
 * ones are made anew for each request. The tests also pin down what disposal does to kept
 * instances and to later requests, and that registrations and disposal take effect on threads that
 * have already resolved something.
 */
#include "host/ServiceProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/StandardExceptions.h"
#include "host/logging/LoggerFactory.h"

namespace VantorServer {
namespace {

struct Shared {};
struct Repository {};
struct Service {
  Service(std::shared_ptr<Repository> r, std::shared_ptr<Shared> s) : repository(std::move(r)), shared(std::move(s)) {}
  std::shared_ptr<Repository> repository;
  std::shared_ptr<Shared> shared;
};

// Writes its name to a log when it is disposed, so the order of the entries is the order of
// disposal. It holds the log by reference, so the log has to outlive the recorder.
struct Recorder : IDisposable {
  Recorder(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  void Dispose() override { log_.push_back(name_); }
  std::vector<std::string>& log_;
  std::string name_;
};
// Registrations are keyed by type, so each recorder that needs its own registration gets its own
// type.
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
  // The dependencies follow their own registrations: two Service objects get two repositories but
  // the same Shared.
  EXPECT_NE(a->repository, b->repository);
  EXPECT_EQ(a->shared, b->shared);
}

TEST(ServiceProviderTest, MissingServiceYieldsNoneOrANamedError) {
  ServiceProvider services;
  EXPECT_EQ(services.GetService<Shared>(), nullptr);
  // With no LoggerFactory registered the result is a null logger, not an error.
  EXPECT_EQ(services.GetLogger("Program"), nullptr);
  try {
    services.GetRequiredService<Shared>();
    FAIL() << "expected an error";
  } catch (const InvalidOperationException& e) {
    // Only the type's name is looked for, so the rest of the message may change freely.
    EXPECT_NE(std::string(e.what()).find("Shared"), std::string::npos) << e.what();
  }
}

TEST(ServiceProviderTest, DisposesSingleInstancesInReverseCreationOrderOnce) {
  std::vector<std::string> log;
  // The test keeps its own reference, and the container receives a finished object instead of a
  // factory. That is why "given" must not appear in the log.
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
    // The container creates this one but does not dispose it: "transient" is missing from the
    // expected log although Recorder is disposable.
    services.AddTransient<Recorder>([&](ServiceProvider&) { return std::make_shared<Recorder>(log, "transient"); });

    // The factory of Second finishes after that of First, so the creation order is first, second
    // and the disposal order is second, first.
    services.GetRequiredService<Second>();
    services.GetRequiredService<Third>();
    services.GetRequiredService<Recorder>();
    services.Dispose();
    EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
    // After the disposal even GetService throws; a null result is kept for types that were never
    // registered.
    EXPECT_THROW(services.GetService<First>(), ObjectDisposedException);
  }
  // The destructor does not dispose a second time; the outside instance is never disposed.
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
}

// Each thread remembers what it resolved; none of that may outlive a change of the container.
TEST(ServiceProviderTest, WhatAThreadResolvedBeforeFollowsLaterRegistrationsAndTheDisposal) {
  ServiceProvider services;
  services.AddTransient<Repository>([](ServiceProvider&) { return std::make_shared<Repository>(); });
  services.AddSingleton<Shared>([](ServiceProvider&) { return std::make_shared<Shared>(); });
  auto factory = std::make_shared<LoggerFactory>();
  services.AddInstance<LoggerFactory>(factory);
  ASSERT_TRUE(services.GetService<Repository>());
  // The temporary shared_ptr dies at the end of this statement, so from here on the container
  // alone decides how long the instance lives.
  std::weak_ptr<Shared> shared = services.GetService<Shared>();
  const LoggerPtr logger = services.GetLogger("Some.Category");
  EXPECT_EQ(services.GetLogger("Some.Category"), logger);
  EXPECT_NE(services.GetLogger("Other.Category"), logger);

  // A later registration wins at once, for a type already resolved on this thread too.
  auto replaced = std::make_shared<Repository>();
  services.AddTransient<Repository>([replaced](ServiceProvider&) { return replaced; });
  EXPECT_EQ(services.GetService<Repository>(), replaced);
  auto otherFactory = std::make_shared<LoggerFactory>();
  services.AddInstance<LoggerFactory>(otherFactory);
  // The logger must be the one the new factory gives for this category, which shows that the
  // logger remembered from the first factory was dropped.
  EXPECT_EQ(services.GetLogger("Some.Category"), otherFactory->CreateLogger("Some.Category"));

  // The disposal releases the single instance (nothing else holds it) and refuses every type.
  services.Dispose();
  // This fails if a per-thread memory still holds a reference after the disposal.
  EXPECT_TRUE(shared.expired());
  EXPECT_THROW(services.GetService<Repository>(), ObjectDisposedException);
  EXPECT_THROW(services.GetService<Shared>(), ObjectDisposedException);
  EXPECT_THROW(services.GetLogger("Some.Category"), ObjectDisposedException);
}

TEST(ServiceProviderTest, ThreadsResolvingAtOnceGetFreshInstancesAndTheOneSharedInstance) {
  ServiceProvider services;
  // Counts the runs of the factory: threads that race for the first request must still cause a
  // single creation.
  std::atomic<int> made{0};
  services.AddSingleton<Shared>([&](ServiceProvider&) {
    ++made;
    return std::make_shared<Shared>();
  });
  services.AddTransient<Repository>([](ServiceProvider&) { return std::make_shared<Repository>(); });
  services.AddTransient<Service>([](ServiceProvider& sp) {
    return std::make_shared<Service>(sp.GetRequiredService<Repository>(), sp.GetRequiredService<Shared>());
  });
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  // Each thread appends to its own inner vector, so no lock is needed. Keeping every Service alive
  // also keeps its repository alive, so no address can be reused and the set below counts distinct
  // objects: 4 * 2000 = 8000.
  std::vector<std::vector<std::shared_ptr<Service>>> madeBy(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) madeBy[t].push_back(services.GetRequiredService<Service>());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made.load(), 1);
  std::set<Repository*> repositories;
  for (const auto& ofThread : madeBy) {
    for (const auto& service : ofThread) {
      repositories.insert(service->repository.get());
      EXPECT_EQ(service->shared, madeBy[0][0]->shared);
    }
  }
  EXPECT_EQ(repositories.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace VantorServer
