// The error, coroutine and byte-buffer operations that most of the kernel's files use,
// instantiated once in the kernel's precompiled header (see pch_json_uses.h): in the sanitizer
// build each was compiled again in 20 to 170 units. Nothing calls these functions.
#pragma once
#include <charconv>
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kernel/common/errors/error.h"
#include "kernel/common/log/log.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/conn.h"

namespace zelk::pch_detail {

// Formatting an error (its formatter's parse runs the whole parser of fmt's format options), lists
// of errors, and the Errorf forms most messages take.
inline void UseErrors(Error& e, const Error& ce, std::string& s, const std::string& cs, std::string_view& v,
                      size_t n, int i) {
  (void)fmt::format("{}", ce);
  std::vector<Error> list;
  list.push_back(ce);
  (void)Errorf("{}", e);
  (void)Errorf("{}", s);
  (void)Errorf("{}", cs);
  (void)Errorf("{}", std::string(cs));
  (void)Errorf("{}", v);
  (void)Errorf("{}", n);
  (void)Errorf("{}", i);
  (void)Errorf("{}: {}", cs, e);
  (void)Errorf("{}: {}", s, e);
  (void)Errorf("{}", Error(ce));
  (void)Errorf("{}", static_cast<uint8_t>(i));
  log::Warnln("{}", cs);
  (void)("" + cs);
  (void)fmt::format("{}", s);
  (void)fmt::format("{}", cs);
  (void)fmt::format("{}", v);
  (void)fmt::format("{}", n);
  (void)fmt::format("{}:{}", cs, n);
  Result<size_t> sized = n;
  Result<size_t> moved_size = std::move(sized);
  Result<void> done;
  Result<void> moved_done = std::move(done);
  (void)moved_size, (void)moved_done;
}

// Coroutines that return the results most coroutines return (their promises), a detached one,
// and awaiting those results.
inline boost::asio::awaitable<Result<void>> ReturnsDone() { co_return Result<void>{}; }
inline boost::asio::awaitable<Result<size_t>> ReturnsSize() { co_return size_t{0}; }
inline boost::asio::awaitable<Result<std::shared_ptr<netio::Conn>>> ReturnsConn() { co_return nullptr; }
inline boost::asio::awaitable<bool> ReturnsBool() { co_return false; }
inline boost::asio::awaitable<int> ReturnsInt() { co_return 0; }
inline boost::asio::awaitable<void> UseCoroutines(const boost::asio::any_io_executor& ex,
                                                  boost::asio::awaitable<void> spawned,
                                                  boost::asio::awaitable<Result<void>> a,
                                                  boost::asio::awaitable<Result<size_t>> b,
                                                  boost::asio::awaitable<Result<std::shared_ptr<netio::Conn>>> c,
                                                  boost::asio::steady_timer& timer) {
  boost::asio::co_spawn(ex, std::move(spawned), boost::asio::detached);
  (void)co_await std::move(a);
  (void)co_await std::move(b);
  (void)co_await std::move(c);
  (void)co_await ReturnsBool();
  (void)co_await ReturnsInt();
  timer.expires_after(std::chrono::seconds(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Addresses' copies and moves, and the callbacks' moves.
inline void UseValues(netio::Addr& addr, std::function<void()>& fn) {
  netio::Addr copy = addr;
  netio::Addr moved = std::move(copy);
  std::function<void()> moved_fn = std::move(fn);
  (void)moved, (void)moved_fn;
}

// The byte buffers' appends, copies and growth, and reading numbers of other bases.
inline void UseBuffers(std::vector<std::byte>& bytes, std::span<const std::byte> more, std::vector<uint8_t>& octets,
                       std::span<const uint8_t> more_octets, std::vector<std::string>& texts) {
  bytes.insert(bytes.end(), more.begin(), more.end());
  bytes.assign(more.begin(), more.end());
  bytes.resize(bytes.size() + 1);
  bytes.push_back(std::byte{0});
  std::vector<std::byte> bytes_copy = bytes;
  bytes_copy = bytes;
  octets.insert(octets.end(), more_octets.begin(), more_octets.end());
  octets.insert(octets.end(), octets.begin(), octets.end());
  octets.resize(octets.size() + 1);
  octets.push_back(0);
  std::vector<uint8_t> octets_copy = octets;
  octets_copy = octets;
  std::vector<std::string> texts_copy = texts;
  texts_copy = texts;
  texts.push_back(std::string());
  texts.emplace_back(std::string_view());
  texts.push_back(texts.front());
  bytes.reserve(1);
  std::vector<std::byte> bytes_of_span(more.begin(), more.end());
  std::vector<uint8_t> octets_of_span(more_octets.begin(), more_octets.end());
  unsigned int u32 = 0;
  unsigned long u64 = 0;
  (void)std::from_chars(static_cast<const char*>(nullptr), nullptr, u32, 16);
  (void)std::from_chars(static_cast<const char*>(nullptr), nullptr, u64, 16);
}

}  // namespace zelk::pch_detail
