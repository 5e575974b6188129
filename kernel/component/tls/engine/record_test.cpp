// The record layer's read buffer under a bulk reader.
#include "kernel/component/tls/engine/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::tls {
namespace {

using zelk::testing::RunTask;

// Plaintext application-data records of kMaxPlaintext bytes, each filled with its index.
std::vector<std::byte> FullPlaintextRecords(size_t count) {
  std::vector<std::byte> out;
  for (size_t i = 0; i < count; ++i) {
    const std::byte head[kRecordHeader] = {std::byte{23}, std::byte{3}, std::byte{3},
                                           std::byte(kMaxPlaintext >> 8), std::byte(kMaxPlaintext & 0xFF)};
    out.insert(out.end(), std::begin(head), std::end(head));
    out.insert(out.end(), kMaxPlaintext, std::byte(i));
  }
  return out;
}

// A bulk reader's buffer is larger than the pool's classes, so each fresh one is an allocation
// of its own: the record cut by the buffer's end moves to the front of the same buffer, and every
// record, those that crossed the end included, comes out whole from that one region.
TEST(TlsRecordLayer, ABulkReaderKeepsOneReadBufferAcrossRefills) {
  RunTask([&]() -> netio::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b] = co_await zelk::testing::TcpPair();
    // The records' total is more than twice the buffer, and a buffer's end falls inside a record.
    constexpr size_t kRecords = 40;
    static_assert(kMaxReadRoom % (kRecordHeader + kMaxPlaintext) != 0);
    const auto wire = FullPlaintextRecords(kRecords);
    RecordLayer layer(a);
    layer.SetReadRoom(kMaxReadRoom);
    uintptr_t lowest = UINTPTR_MAX, highest = 0;
    size_t whole = 0;
    auto send = [&, b = b]() -> netio::Task<void> { EXPECT_TRUE(co_await b->Write(wire)); };
    auto read = [&]() -> netio::Task<void> {
      for (size_t i = 0; i < kRecords; ++i) {
        auto rec = co_await layer.ReadRecord();
        CO_ASSERT_TRUE(rec);
        CO_ASSERT_EQ(rec->data.size(), kMaxPlaintext);
        const bool same = std::all_of(rec->data.begin(), rec->data.end(), [&](uint8_t c) { return c == uint8_t(i); });
        if (same) ++whole;
        auto at = reinterpret_cast<uintptr_t>(rec->data.data());
        lowest = std::min(lowest, at);
        highest = std::max(highest, at + rec->data.size());
      }
    };
    co_await (send() && read());
    EXPECT_EQ(whole, kRecords);
    // All records lay in one region of the read room (a fresh buffer per refill spreads them
    // over two or more).
    EXPECT_LE(highest - lowest, kMaxReadRoom);
  });
}

}  // namespace
}  // namespace zelk::tls
