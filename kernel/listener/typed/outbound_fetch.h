// Test support: a GET through one of our protocol outbounds, built from its YAML entry, to the
// test origin on loopback, run on a strand of the rig.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/common/structure/decoder.h"
#include "kernel/common/structure/value.h"
#include "kernel/listener/typed/test_support.h"

namespace zelk::listener::typed {

// A TCP connection's metadata to 127.0.0.1:`port`.
inline api::MetadataPtr LoopbackTCP(int port) {
  auto m = std::make_shared<api::Metadata>();
  m->NetWork = api::NetWork::TCP;
  m->DstIP = netio::ParseIP("127.0.0.1");
  m->DstPort = static_cast<uint16_t>(port);
  return m;
}

// GET `path` through the proxy (the body, or what failed). `toEnd`: this side then half-closes
// and reads the answer to its end before the close, as the relay ends a finished connection.
// `answerWithin`: how long the answer may take once the request is written.
template <class Proxy>
netio::Task<std::string> FetchThrough(Proxy proxy, int port, std::string path, bool toEnd = false,
                                      std::chrono::seconds answerWithin = std::chrono::seconds(5)) {
  auto c = co_await proxy->DialContext(Context::Background(), LoopbackTCP(port));
  if (!c) co_return c.error().Message();
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
  if (!co_await (*c)->Write(std::as_bytes(std::span(req)))) co_return "write failed";
  (void)(*c)->SetReadDeadline(Clock::now() + answerWithin);
  std::string out;
  std::array<std::byte, 4096> b;
  while (out.find("\r\n\r\n") == std::string::npos || out.size() < out.find("\r\n\r\n") + 4 + 7 + path.size()) {
    auto n = co_await (*c)->Read(b);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  if (toEnd) {
    (void)(*c)->CloseWrite();
    while (co_await (*c)->Read(b)) {
    }
  }
  (void)(*c)->Close();
  const size_t body = out.find("\r\n\r\n");
  co_return body == std::string::npos ? "no answer: " + out : out.substr(body + 4);
}

// The outbound of the entry, decoded into Option and built by make; null when either fails.
template <class Option, class Make>
auto OutboundOf(const std::string& entry, Make make) -> std::remove_cvref_t<decltype(*make(Option{}))> {
  auto v = structure::ParseYaml(entry);
  Option option;
  if (!v || !v->IsMap() || !structure::ProxyDecoder().Decode(v->AsMap(), &option)) return nullptr;
  auto proxy = make(std::move(option));
  if (!proxy) return nullptr;
  return *proxy;
}

// FetchThrough for the outbound of the entry.
template <class T>
T RunOn(Rig& rig, netio::Task<T> task);

template <class Option, class Make>
std::string FetchThroughOutbound(Rig& rig, const std::string& entry, Make make, int originPort,
                                 const std::string& path,
                                 std::chrono::seconds answerWithin = std::chrono::seconds(5)) {
  auto proxy = OutboundOf<Option>(entry, make);
  if (!proxy) return "bad entry";
  return RunOn(rig, FetchThrough(proxy, originPort, path, false, answerWithin));
}

// Runs the task on a strand of the rig and waits for its result.
template <class T>
T RunOn(Rig& rig, netio::Task<T> task) {
  return boost::asio::co_spawn(boost::asio::make_strand(rig.Executor()), std::move(task), boost::asio::use_future)
      .get();
}

// Each text as a datagram through the proxy's UDP to the echo at 127.0.0.1:`to`, and the
// replies: "text@source " per datagram, or what failed.
template <class Proxy>
netio::Task<std::string> EchoThrough(Proxy proxy, uint16_t to, std::vector<std::string> texts) {
  auto m = std::make_shared<api::Metadata>();
  m->NetWork = api::NetWork::UDP;
  m->DstIP = netio::ParseIP("127.0.0.1");
  m->DstPort = to;
  auto pc = co_await proxy->ListenPacketContext(Context::Background(), m);
  if (!pc) co_return pc.error().Message();
  const auto target = netio::Addr::FromIP("udp", *m->DstIP, to);
  std::string out;
  for (const std::string& text : texts) {
    if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(text)), target); !w) co_return w.error().Message();
    (void)(*pc)->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    std::array<std::byte, 256> b;
    auto r = co_await (*pc)->ReadFrom(b);
    if (!r) co_return r.error().Message();
    out += std::string(reinterpret_cast<const char*>(b.data()), r->n) + "@" + r->from.String() + " ";
  }
  (void)(*pc)->Close();
  co_return out;
}

// The inbound user that the tunnel's connection to the origin at `originPort` carries while the
// proxy holds it open ("no connection" when none showed up, or what failed).
template <class Proxy>
std::string InUserThrough(Rig& rig, Proxy proxy, int originPort) {
  auto conn = RunOn(rig, [](Proxy proxy, int port) -> netio::Task<Result<netio::ConnPtr>> {
    auto m = std::make_shared<api::Metadata>();
    m->NetWork = api::NetWork::TCP;
    m->DstIP = netio::ParseIP("127.0.0.1");
    m->DstPort = static_cast<uint16_t>(port);
    auto c = co_await proxy->DialContext(Context::Background(), m);
    if (!c) co_return Fail(c.error());
    // A request without its end keeps the origin waiting, so the connection stays open.
    const std::string req = "GET /held HTTP/1.1\r\nHost: o\r\n";
    if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
    co_return *c;
  }(proxy, originPort));
  if (!conn) return conn.error().Message();
  std::string user = "no connection";
  for (int i = 0; i < 500 && user == "no connection"; ++i) {
    rig.Tunnel()->Manager()->Range([&](const auto& t) {
      const auto& m = t->Info()->Metadata;
      if (m->NetWork != api::NetWork::TCP || m->DstPort != originPort) return true;
      user = m->InUser;
      return false;
    });
    if (user == "no connection") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RunOn(rig, [](netio::ConnPtr c) -> netio::Task<void> {
    (void)c->Close();
    co_return;
  }(*conn));
  return user;
}

}  // namespace zelk::listener::typed
