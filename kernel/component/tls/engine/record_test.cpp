// The record layer's read buffer under a bulk reader, and its write scratch between writes.
#include "kernel/component/tls/engine/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/tls/engine/crypto.h"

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

// The records a writer seals go out from a pooled scratch region that the writer gives back
// once they are written: a connection between writes, the idle one's case, holds none, after
// a bulk write as after a handshake flight. The bulk write's records come out whole and in
// order at the reader, each full but the last, under both record formats.
TEST(TlsRecordLayer, AConnectionBetweenWritesHoldsNoWriteScratch) {
  for (uint16_t suite_id : {kAes128GcmSha256, kEcdheRsaAes128GcmSha256}) {
    SCOPED_TRACE(suite_id);
    RunTask([&]() -> netio::Task<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto [a, b] = co_await zelk::testing::TcpPair();
      const SuiteInfo* suite = LookupSuite(suite_id);
      CO_ASSERT_TRUE(suite != nullptr);
      const std::vector<uint8_t> secret(32, 7);
      const ByteView key = ByteView(secret).first(suite->key_len);
      const ByteView iv = ByteView(secret).first(suite->tls13 ? 12 : 4);
      RecordLayer writer(a), reader(b);
      auto seal = RecordCipher::New(*suite, key, iv, true);
      auto open = RecordCipher::New(*suite, key, iv, false);
      CO_ASSERT_TRUE(seal && open);
      writer.SetWriteCipher(std::move(*seal));
      reader.SetReadCipher(std::move(*open));

      CO_ASSERT_TRUE(writer.Queue(ContentType::kHandshake, ByteView(secret)));
      CO_ASSERT_TRUE(co_await writer.Flush());
      EXPECT_EQ(writer.WriteScratchForTesting(), 0u) << "after a flight";

      // Several batches and a last partial record.
      std::vector<uint8_t> sent(5 * kMaxPlaintext + 1000);
      for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 131 + i / 977);
      std::vector<uint8_t> got;
      std::vector<size_t> sizes;
      auto write = [&]() -> netio::Task<void> {
        EXPECT_TRUE(co_await writer.WriteApplicationData(ByteView(sent)));
      };
      auto read = [&]() -> netio::Task<void> {
        auto first = co_await reader.ReadRecord();
        CO_ASSERT_TRUE(first);
        EXPECT_EQ(first->type, ContentType::kHandshake);
        while (got.size() < sent.size()) {
          auto rec = co_await reader.ReadRecord();
          CO_ASSERT_TRUE(rec);
          CO_ASSERT_EQ(rec->type, ContentType::kApplicationData);
          sizes.push_back(rec->data.size());
          got.insert(got.end(), rec->data.begin(), rec->data.end());
        }
      };
      co_await (write() && read());
      EXPECT_EQ(writer.WriteScratchForTesting(), 0u) << "after a bulk write";
      EXPECT_TRUE(got == sent);
      const std::vector<size_t> want = {kMaxPlaintext, kMaxPlaintext, kMaxPlaintext, kMaxPlaintext, kMaxPlaintext,
                                        1000};
      EXPECT_EQ(sizes, want);
    });
  }
}

}  // namespace
}  // namespace zelk::tls
