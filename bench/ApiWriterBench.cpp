// Answer writing: the "/version/check" answer (the largest, the Root model) written by our
// writer beside RapidJSON's own writers producing the same document from the same values.
// Run: build/bench/bench_ApiWriterBench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "api/ApiModels.h"
#include "api/ApiSettings.h"
#include "api/JsonModelWriter.h"
#include "api/JsonModelReader.h"
#include "api/RequestBodyText.h"
#include "api/StartupEndpoints.h"

namespace VantorServer::Api {
namespace {

// Times how long one fixed Root document takes to become JSON text through JsonModelWriter and
// through RapidJSON's pretty and compact writers, with a fresh buffer per round and, except for
// the compact writer, also with a buffer kept across rounds. The writing benchmarks take the model
// from Answer() before their timed loop; it is built on the first call and the same object is
// returned afterwards, so building it is not measured. WriteWithRapidJson walks that model for the
// RapidJSON cases. The last benchmark goes the other way, from a request body to a UserDevice.
const Root& Answer() {
  static const Root answer = StartupEndpoints::VersionCheckAnswer(ApiSettings(nullptr));
  return answer;
}

// The same document through RapidJSON's SAX writer: members by hand, as a user of that
// library writes a model.
template <class Writer>
void WriteWithRapidJson(Writer& writer, const Root& root) {
  // The key is written even when the value is absent, which then becomes null; a present but empty
  // text becomes "". The set of members therefore does not depend on the values.
  const auto text = [&](const char* name, const JsonText& value) {
    writer.Key(name);
    if (value) writer.String(value->data(), static_cast<rapidjson::SizeType>(value->size()));
    else writer.Null();
  };
  // Requires root.Data to be set, since it is dereferenced unchecked.
  const Data& d = *root.Data;
  writer.StartObject();
  writer.Key("Data");
  writer.StartObject();
  // Names and order are spelled out by hand, so a member added to Data has to be added here too,
  // or the writers stop producing the same document.
  text("VantorServerURL", d.VantorServerURL);
  text("VantorServerList", d.VantorServerList);
  text("PaymentServerURL", d.PaymentServerURL);
  text("EventServerURL", d.EventServerURL);
  text("AuthServerURL", d.AuthServerURL);
  text("MaintenanceURL", d.MaintenanceURL);
  text("ServiceURL", d.ServiceURL);
  text("PrivacyURL", d.PrivacyURL);
  text("OperationURL", d.OperationURL);
  text("SubscriptionURL", d.SubscriptionURL);
  text("CommunityURL", d.CommunityURL);
  text("CustomerURL", d.CustomerURL);
  text("CSURL", d.CSURL);
  text("ReportTyposURL", d.ReportTyposURL);
  text("GameguideURL", d.GameguideURL);
  text("HelpURL", d.HelpURL);
  text("CouponURL", d.CouponURL);
  text("OneStoreLogOutURL", d.OneStoreLogOutURL);
  text("PolicyURL", d.PolicyURL);
  text("CaliforniaPrivacyPolicyURL", d.CaliforniaPrivacyPolicyURL);
  text("HotAndNewURL", d.HotAndNewURL);
  text("VantorBannerURL", d.VantorBannerURL);
  text("ProfileURL", d.ProfileURL);
  text("ImgUploadURL", d.ImgUploadURL);
  text("IOSConsumeURL", d.IOSConsumeURL);
  text("HumanAuthURL", d.HumanAuthURL);
  text("StoreURL", d.StoreURL);
  text("OrvelWebAuthURL", d.OrvelWebAuthURL);
  text("OrvelOAuthURL", d.OrvelOAuthURL);
  text("OrvelRedirectURL", d.OrvelRedirectURL);
  text("SteamAuthURL", d.SteamAuthURL);
  text("AdUnitAndroid", d.AdUnitAndroid);
  text("AdUnitiOS", d.AdUnitiOS);
  // Flags and the status number go in as bare JSON values, not as quoted text.
  writer.Key("isGuestLoginAllowed");
  writer.Bool(d.isGuestLoginAllowed);
  writer.Key("IsGameJoin");
  writer.Bool(d.IsGameJoin);
  writer.Key("IsMantenance");
  writer.Bool(d.IsMantenance);
  writer.Key("UpdateStatus");
  writer.Int(d.UpdateStatus);
  writer.Key("IsWhiteList");
  writer.Bool(d.IsWhiteList);
  text("MaintenanceList", d.MaintenanceList);
  text("IsGameJoinList", d.IsGameJoinList);
  // Closes the inner object first, so that Code and Msg become members of the root beside "Data".
  writer.EndObject();
  text("Code", root.Code);
  text("Msg", root.Msg);
  writer.EndObject();
}

// A new string each round, so the time includes allocating and releasing its memory.
void BM_OurWriter(benchmark::State& state) {
  const Root& root = Answer();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = JsonModelWriter::Write(root);
    // Kept outside the loop because the text dies with each round; the document is constant, so
    // the last size stands for them all.
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // Total over the run: 1000 rounds of 2000 bytes give 2,000,000, which the library divides by the
  // time to report a rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_OurWriter);

void BM_RapidJsonPrettyWriter(benchmark::State& state) {
  const Root& root = Answer();
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    // RapidJSON indents by four spaces unless told otherwise, which would make the text longer.
    writer.SetIndent(' ', 2);
    WriteWithRapidJson(writer, root);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RapidJsonPrettyWriter);

// Without whitespace the text is shorter, so compare this case by time per round; its byte rate is
// taken over fewer bytes.
void BM_RapidJsonCompactWriter(benchmark::State& state) {
  const Root& root = Answer();
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    WriteWithRapidJson(writer, root);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RapidJsonCompactWriter);

// The buffers kept from round to round, as a server that reuses its answer buffer would.
void BM_OurWriterReusedBuffer(benchmark::State& state) {
  const Root& root = Answer();
  std::string text;
  for (auto _ : state) {
    // Empties the string but keeps its capacity, so later rounds need not grow it again.
    text.clear();
    JsonModelWriter::WriteTo(text, root);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OurWriterReusedBuffer);

void BM_RapidJsonPrettyWriterReusedBuffer(benchmark::State& state) {
  const Root& root = Answer();
  rapidjson::StringBuffer buffer;
  for (auto _ : state) {
    // Without this, each round would append its document to the one before; the memory already
    // allocated is kept.
    buffer.Clear();
    // Only the buffer is reused: the writer is made anew for each document and still pays for its
    // own nesting stack.
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 2);
    WriteWithRapidJson(writer, root);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.GetSize()));
}
BENCHMARK(BM_RapidJsonPrettyWriterReusedBuffer);

// Reading a request body (decoding included) as its model, for scale.
void BM_ReadUserDevice(benchmark::State& state) {
  const std::string body =
      R"({"UserAgent":"GameClient/5.0 Linux 13","Channel":"store","DeviceID":"8f14e45fceea167a5a36dedd4bea2543",)"
      R"("AccessToken":"example-token-0123456789abcdef","AccessSecret":"s3cr3t","FCMToken":"push-0123456789abcdef"})";
  for (auto _ : state) {
    // Decoding, parsing and destroying the model all fall inside the timed round.
    auto model = JsonModelReader::Read<UserDevice>(RequestBodyText::Decode(body));
    benchmark::DoNotOptimize(model);
  }
}
BENCHMARK(BM_ReadUserDevice);

}  // namespace
}  // namespace VantorServer::Api

BENCHMARK_MAIN();
