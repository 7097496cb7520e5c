// Cost of framing on top of the protobuf library: building whole reply frames and parsing
// received frames, each beside the library's bare serialize or parse of the same message in
// the same run. Framing should add at most 10%. Parsing a frame also reads its strings as
// UTF-8 (a scan of the encoding), which adds its own share on top: the request that the
// server decodes most (60004) shows what that costs where it matters.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "protocol/FrameCutter.h"
#include "protocol/Packet.h"
#include "protocol/packet_auth.pb.h"

namespace {

using VantorServer::FrameCutter;
using VantorServer::Packet;
using VantorServer::PacketType;
namespace tm = TavoMobile;

// A 152 reply as the world list query fills it: 20 worlds with the list marks set.
tm::VANTOR_CLIENT_SERVICE_AUTH_V3 MakeServiceAuthReply() {
  tm::VANTOR_CLIENT_SERVICE_AUTH_V3 reply;
  reply.set_user_uid(100000123456ULL);
  reply.set_player_key("player_account_0042");
  for (int i = 1; i <= 20; ++i) {
    tm::WORLD_INFO* world = reply.add_world_list();
    world->set_index(i);
    world->set_state(1);
    world->set_name("World " + std::to_string(i));
    world->set_ip("203.0.113." + std::to_string(10 + i));
    world->set_port(7000 + i);
    world->set_recommend_server(i == 1 ? 1 : 0);
    world->set_new_server(0);
    world->set_user_connect(1);
    world->set_character_create(1);
    world->set_congestion(static_cast<unsigned>(i % 4));
    world->set_non_pk_server(0);
    world->set_nft_server(0);
    world->set_nft_block(0);
  }
  return reply;
}

// A 166 reply with 10 characters.
tm::VANTOR_CLIENT_WORLD_CHARACTER_INFO MakeCharacterReply() {
  tm::VANTOR_CLIENT_WORLD_CHARACTER_INFO reply;
  for (int i = 1; i <= 10; ++i) {
    tm::_vantor_world_character_info* character = reply.add_character_info();
    character->set_world_id(2);
    character->set_class_id(i % 5);
    character->set_name("Character" + std::to_string(i));
    character->set_level(30 + i);
    character->set_last_login_date(1700000000ULL + static_cast<unsigned>(i) * 3600);
  }
  return reply;
}

// A 60004 request as a client sends it.
tm::CLIENT_VANTOR_SERVICE_AUTH MakeServiceAuthRequest() {
  tm::CLIENT_VANTOR_SERVICE_AUTH request;
  request.set_player_key("player_account_0042");
  request.set_token_id("3f2b9c1e-8d4a-4f6b-9e1a-7c5d2b8e0f13");
  request.set_os_type(1);
  request.set_device("Pixel 7 Pro / Android 14");
  request.set_store_type(1);
  return request;
}

template <class T>
const T& Reply();
template <>
const tm::CLIENT_VANTOR_SERVICE_AUTH& Reply() {
  static const auto request = MakeServiceAuthRequest();
  return request;
}
template <>
const tm::VANTOR_CLIENT_SERVICE_AUTH_V3& Reply() {
  static const auto reply = MakeServiceAuthReply();
  return reply;
}
template <>
const tm::VANTOR_CLIENT_WORLD_CHARACTER_INFO& Reply() {
  static const auto reply = MakeCharacterReply();
  return reply;
}

template <class T>
constexpr PacketType kCommand = PacketType::NONE;
template <>
constexpr PacketType kCommand<tm::CLIENT_VANTOR_SERVICE_AUTH> = PacketType::CLIENT_VANTOR_SERVICE_AUTH;
template <>
constexpr PacketType kCommand<tm::VANTOR_CLIENT_SERVICE_AUTH_V3> = PacketType::VANTOR_CLIENT_SERVICE_AUTH_V3;
template <>
constexpr PacketType kCommand<tm::VANTOR_CLIENT_WORLD_CHARACTER_INFO> = PacketType::VANTOR_CLIENT_WORLD_CHARACTER_INFO;

// --- building ---

template <class T>
void BuildFrame(benchmark::State& state) {
  const T& reply = Reply<T>();
  for (auto _ : state) {
    Packet packet = Packet::Create(kCommand<T>, reply, 0);
    benchmark::DoNotOptimize(packet.Data().data());
  }
  state.SetLabel(std::to_string(17 + reply.ByteSizeLong()) + " bytes");
}

template <class T>
void BareSerializeToArray(benchmark::State& state) {
  const T& reply = Reply<T>();
  std::vector<std::uint8_t> buffer(reply.ByteSizeLong());
  for (auto _ : state) {
    reply.SerializeToArray(buffer.data(), static_cast<int>(buffer.size()));
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
}

template <class T>
void BareSerializeAsString(benchmark::State& state) {
  const T& reply = Reply<T>();
  for (auto _ : state) {
    std::string bytes = reply.SerializeAsString();
    benchmark::DoNotOptimize(bytes.data());
  }
}

// --- parsing ---

template <class T>
std::vector<std::uint8_t> FrameOf() {
  return std::move(Packet::Create(kCommand<T>, Reply<T>(), 0)).ReleaseData();
}

// What a connection does per frame once it has been cut: take the bytes, read the header,
// decode the payload in place. The buffer goes back and forth so that the frame copy, which
// belongs to the cutter, is measured separately below.
template <class T>
void ParseFrame(benchmark::State& state) {
  std::vector<std::uint8_t> frame = FrameOf<T>();
  for (auto _ : state) {
    Packet packet(std::move(frame));
    T message = packet.DeserializePayload<T>();
    benchmark::DoNotOptimize(message);
    frame = std::move(packet).ReleaseData();
  }
}

// The whole receive side: cut the frame out of the read buffer (one copy), then as above.
template <class T>
void CutAndParseFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> received = FrameOf<T>();
  for (auto _ : state) {
    FrameCutter::Result cut = FrameCutter::Cut(received);
    Packet packet(std::move(cut.Frames.front()));
    T message = packet.DeserializePayload<T>();
    benchmark::DoNotOptimize(message);
  }
}

template <class T>
void BareParse(benchmark::State& state) {
  const std::vector<std::uint8_t> frame = FrameOf<T>();
  for (auto _ : state) {
    T message;
    const bool parsed = message.ParsePartialFromArray(frame.data() + 17, static_cast<int>(frame.size() - 17));
    benchmark::DoNotOptimize(parsed);
    benchmark::DoNotOptimize(message);
  }
}

using ServiceAuth = tm::VANTOR_CLIENT_SERVICE_AUTH_V3;
using Characters = tm::VANTOR_CLIENT_WORLD_CHARACTER_INFO;

BENCHMARK(BuildFrame<ServiceAuth>)->Name("Build152/Frame");
BENCHMARK(BareSerializeToArray<ServiceAuth>)->Name("Build152/BareSerializeToArray");
BENCHMARK(BareSerializeAsString<ServiceAuth>)->Name("Build152/BareSerializeAsString");
BENCHMARK(BuildFrame<Characters>)->Name("Build166/Frame");
BENCHMARK(BareSerializeToArray<Characters>)->Name("Build166/BareSerializeToArray");
BENCHMARK(BareSerializeAsString<Characters>)->Name("Build166/BareSerializeAsString");
BENCHMARK(ParseFrame<ServiceAuth>)->Name("Parse152/Frame");
BENCHMARK(CutAndParseFrame<ServiceAuth>)->Name("Parse152/CutAndFrame");
BENCHMARK(BareParse<ServiceAuth>)->Name("Parse152/BareParse");
BENCHMARK(ParseFrame<tm::CLIENT_VANTOR_SERVICE_AUTH>)->Name("Parse60004/Frame");
BENCHMARK(BareParse<tm::CLIENT_VANTOR_SERVICE_AUTH>)->Name("Parse60004/BareParse");
BENCHMARK(ParseFrame<Characters>)->Name("Parse166/Frame");
BENCHMARK(CutAndParseFrame<Characters>)->Name("Parse166/CutAndFrame");
BENCHMARK(BareParse<Characters>)->Name("Parse166/BareParse");

}  // namespace

BENCHMARK_MAIN();
