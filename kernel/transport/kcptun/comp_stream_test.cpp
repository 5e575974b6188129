/*
 * Runs the compressed stream over real TCP pairs. One test sends data from a wrapped writer to a
 * wrapped reader; the others write hand-made chunks to the raw connection, to reach input that the
 * writer does not produce. Errors are compared by message text.
 */
#include "kernel/transport/kcptun/comp_stream.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::kcptun {
namespace {

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

// Compressible and random blocks, across the 64 KiB block size, arrive whole and in order;
// a short write is readable at once without more data behind it.
TEST(CompStream, RoundTrip) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto w = NewCompStream(a);
    auto r = NewCompStream(b);
    std::string small(100, 'x');
    // The reader gets this before the big write begins, so the test would hang here if the writer
    // held data back.
    CO_ASSERT_TRUE((co_await w->Write(Bytes(small))).has_value());
    std::string got(100, '\0');
    CO_ASSERT_TRUE((co_await netio::ReadFull(*r, std::as_writable_bytes(std::span(got)))).has_value());
    EXPECT_EQ(got, small);

    std::string big(200000, '\0');
    uint32_t x = 1;
    for (size_t i = 0; i < big.size(); ++i) {
      x = x * 1103515245 + 12345;
      // 200,000 bytes make three full blocks and one of 3,392. The first 100,000 repeat seven
      // letters and compress; the rest is noise from the generator's high byte, so the last two
      // blocks go out stored.
      big[i] = i < 100000 ? char('a' + i % 7) : char(x >> 24);
    }
    CO_ASSERT_TRUE((co_await w->Write(Bytes(big))).has_value());
    std::string back(big.size(), '\0');
    CO_ASSERT_TRUE((co_await netio::ReadFull(*r, std::as_writable_bytes(std::span(back)))).has_value());
    EXPECT_TRUE(back == big);
    (void)w->Close();
    (void)r->Close();
  });
}

TEST(CompStream, BrokenStreams) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // The length is given because the text holds zero bytes, which would otherwise end it early.
  const std::string id("\xff\x06\x00\x00sNaPpY", 10);
  // The stored chunk has length 5: four checksum bytes and "x". Without the identifier it fails
  // before its checksum is looked at; with it, the zero checksum is what fails. The cut chunk
  // announces 9 bytes and brings one.
  for (const auto& c :
       {Case{"no stream identifier", std::string("\x01\x05\x00\x00\x00\x00\x00\x00x", 9), "snappy: corrupt input"},
        Case{"bad checksum", id + std::string("\x01\x05\x00\x00\x00\x00\x00\x00x", 9), "snappy: corrupt input"},
        Case{"reserved unskippable chunk", id + std::string("\x02\x01\x00\x00z", 5), "snappy: unsupported input"},
        Case{"cut chunk", id + std::string("\x01\x09\x00\x00\x00", 5), "unexpected EOF"}}) {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await zelk::testing::TcpPair();
      CO_ASSERT_TRUE((co_await a->Write(Bytes(c.bytes))).has_value());
      (void)a->Close();
      auto r = NewCompStream(b);
      std::vector<std::byte> buf(64);
      auto n = co_await r->Read(buf);
      CO_ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().Message(), c.error) << c.what;
      (void)r->Close();
    });
  }
}

// Padding and skippable chunks between data chunks are passed over.
TEST(CompStream, SkipsPadding) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto w = NewCompStream(a);
    CO_ASSERT_TRUE((co_await w->Write(Bytes("ab"))).has_value());
    // Written to the raw connection under w, so both chunks land between its two data chunks: 0xfe
    // with two bytes of body, then 0x90 with one.
    CO_ASSERT_TRUE(
        (co_await a->Write(Bytes(std::string("\xfe\x02\x00\x00\x00\x00\x90\x01\x00\x00q", 11)))).has_value());
    CO_ASSERT_TRUE((co_await w->Write(Bytes("cd"))).has_value());
    auto r = NewCompStream(b);
    std::string got(4, '\0');
    // Needs two reads at least, as one Read never joins the data of two chunks.
    CO_ASSERT_TRUE((co_await netio::ReadFull(*r, std::as_writable_bytes(std::span(got)))).has_value());
    EXPECT_EQ(got, "abcd");
    (void)w->Close();
    (void)r->Close();
  });
}

}  // namespace
}  // namespace zelk::kcptun
