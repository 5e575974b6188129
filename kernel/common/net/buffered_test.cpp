/*
 * Checks two wrappers that serve bytes already taken from a stream before the stream itself: one
 * with a growable read buffer, the other with a fixed prefix. Each test scripts a source as a list
 * of chunks and runs its steps as one coroutine under RunTask. Most tests end by reading the
 * connection dry, which shows that no byte was lost, repeated or moved. Where it matters that a
 * call was answered from memory, the source's read counter is compared.
 */
#include "kernel/common/net/buffered.h"

#include <gtest/gtest.h>

#include "kernel/common/net/cached.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::net {
namespace {

using namespace testconn;

TEST(BufferedConn, NewBufferedConnNeverStacksASecondBuffer) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{"hello world"});
    auto bc = NewBufferedConn(src);
    EXPECT_FALSE(bc->Peeked());
    auto p = co_await bc->Peek(5);
    EXPECT_EQ(AsString(p.bytes), "hello");
    EXPECT_FALSE(p.error);
    EXPECT_TRUE(bc->Peeked());
    // Clears only the flag. The peeked bytes stay buffered, which the complete "hello world" at
    // the end of the test proves.
    bc->ResetPeeked();
    EXPECT_FALSE(bc->Peeked());
    // Wrapping a buffered connection returns the same object, so the bytes it holds keep a single
    // owner.
    auto again = NewBufferedConn(bc);
    EXPECT_EQ(again, bc);
    EXPECT_EQ(co_await ReadAll(*again), "hello world");
  });
}

TEST(BufferedConn, WarpWithReaderYieldsReadAheadBytesFirst) {
  testing::RunTask([]() -> Task<void> {
    // The head is 18 bytes long, 14 for the request line and 4 for the two line ends. The same
    // chunk also carries "early", so those five bytes are left in the reader after the discard.
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{"GET / HTTP/1.1\r\n\r\nearly", "-rest"});
    // Code that read a handshake through a reader of its own.
    auto reader = std::make_shared<BufferedReader>(src);
    auto head = co_await reader->Peek(18);
    EXPECT_EQ(AsString(head.bytes), "GET / HTTP/1.1\r\n\r\n");
    (void)co_await reader->Discard(18);
    auto conn = WarpConnWithBioReader(src, reader);
    CO_ASSERT_TRUE(conn != src);
    auto bc = std::dynamic_pointer_cast<BufferedConn>(conn);
    CO_ASSERT_TRUE(bc);
    // Bytes inherited from the reader count as peeked, although nobody has called Peek on this
    // wrapper.
    EXPECT_TRUE(bc->Peeked());
    EXPECT_EQ(WarpConnWithBioReader(conn, reader), conn);  // its own reader: unchanged
    EXPECT_EQ(co_await ReadAll(*conn), "early-rest");

    // With nothing read ahead (an empty reader, a null reader or an empty span) there is nothing
    // to put first, so the connection comes back unwrapped.
    auto empty = std::make_shared<BufferedReader>(src);
    EXPECT_EQ(WarpConnWithBioReader(src, empty), src);
    EXPECT_EQ(WarpConnWithBioReader(src, std::shared_ptr<BufferedReader>()), src);

    auto src2 = std::make_shared<ScriptConn>(std::deque<std::string>{" stream"});
    EXPECT_EQ(WarpConnWithBioReader(src2, std::span<const std::byte>()), src2);
    // The span form needs no reader: the given bytes are served first and then the source's "
    // stream".
    auto over_bytes = WarpConnWithBioReader(src2, AsBytes("leftover"));
    EXPECT_EQ(co_await ReadAll(*over_bytes), "leftover stream");
  });
}

TEST(BufferedConn, PeekBeyondTheBufferNeedsGrow) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{std::string(5000, 'x')});
    auto bc = NewBufferedConn(src);
    // One byte more than the 4096 the buffer holds by default, so this peek could not succeed
    // however much the peer sends.
    auto p = co_await bc->Peek(4097);
    CO_ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error->Kind(), ErrorKind::kBufferFull);
    EXPECT_EQ(p.bytes.size(), 0u);
    EXPECT_EQ(src->reads, 0);  // failed without waiting for the peer
    bc->Grow(4097);
    // The buffer went from 4096 to 8192 bytes, not to the 4097 asked for.
    EXPECT_EQ(bc->Reader()->Size(), 8192u);
    auto q = co_await bc->Peek(4097);
    EXPECT_FALSE(q.error);
    EXPECT_EQ(q.bytes.size(), 4097u);
  });
}

TEST(BufferedConn, PeekReturnsWhatArrivedWithTheReadError) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{"ab", "c"});
    auto bc = NewBufferedConn(src);
    // The peek has to go on past the first chunk: "ab" and "c" make three bytes, and then the
    // source ends before the fifth.
    auto p = co_await bc->Peek(5);
    EXPECT_EQ(AsString(p.bytes), "abc");
    CO_ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error->Kind(), ErrorKind::kEof);
    // Discard follows the same rule as Peek: it drops the three bytes there are, reports that
    // count and adds the error for the missing seven.
    auto d = co_await bc->Discard(10);
    EXPECT_EQ(d.discarded, 3u);
    CO_ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->Kind(), ErrorKind::kEof);
  });
}

TEST(BufferedConn, PrependDataPutsBytesInFrontOfTheStream) {
  struct Case {
    const char* name;
    size_t buffered;  // bytes the first chunk brings
    size_t skip;      // bytes read before the prepend (moves r)
    size_t size_after;
  };
  // The default buffer is 4096 bytes and the prepended data 5. With 10 bytes already read, the 5
  // fit into the gap in front. With none read, 100 + 5 still fit once the unread bytes move back.
  // In the last case 4094 + 5 = 4099 do not fit, so the buffer doubles.
  const Case cases[] = {
      {"room before the unread bytes", 110, 10, 4096},
      {"unread bytes moved back", 100, 0, 4096},
      {"buffer grows", 4094, 0, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RunTask([&c]() -> Task<void> {
      std::string first;
      // A running alphabet instead of one repeated letter, so that bytes moved to a wrong place
      // change the text compared at the end.
      for (size_t i = 0; i < c.buffered; ++i) first.push_back(static_cast<char>('a' + i % 26));
      auto src = std::make_shared<ScriptConn>(std::deque<std::string>{first, "|tail"});
      auto bc = NewBufferedConn(src);
      auto p = co_await bc->Peek(c.buffered);
      CO_ASSERT_EQ(p.bytes.size(), c.buffered);
      if (c.skip) (void)co_await bc->Discard(c.skip);
      bc->PrependData(AsBytes("12345"));
      EXPECT_EQ(bc->Reader()->Size(), c.size_after);
      // The three cases expect 105, 105 and 4099 bytes here.
      EXPECT_EQ(bc->Buffered(), c.buffered - c.skip + 5);
      EXPECT_FALSE(bc->UnreadByte());  // the undo information is gone
      EXPECT_EQ(co_await ReadAll(*bc, 7), "12345" + first.substr(c.skip) + "|tail");
    });
  }
}

TEST(BufferedConn, AppendDataGoesBehindTheBufferedBytes) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{"abc", "|stream"});
    auto bc = NewBufferedConn(src);
    (void)co_await bc->Peek(3);
    // 3 + 5000 = 5003 bytes exceed the default 4096, so appending has to grow the buffer and keep
    // "abc" in front while doing so.
    EXPECT_TRUE(bc->AppendData(AsBytes(std::string(5000, 'z'))));
    EXPECT_EQ(bc->Reader()->Size(), 8192u);
    auto all = co_await ReadAll(*bc);
    // Appended bytes go behind what is buffered but ahead of "|stream", which the source has not
    // delivered yet.
    EXPECT_EQ(all, "abc" + std::string(5000, 'z') + "|stream");
  });
}

TEST(BufferedConn, ReadByteAndUnreadByte) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{"xyz"});
    auto bc = NewBufferedConn(src);
    // No byte has been read so far, so there is nothing to step back over.
    auto none = bc->UnreadByte();
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "bufio: invalid use of UnreadByte");
    auto b = co_await bc->ReadByte();
    CO_ASSERT_TRUE(b);
    EXPECT_EQ(*b, std::byte{'x'});
    EXPECT_TRUE(bc->UnreadByte());
    EXPECT_FALSE(bc->UnreadByte());  // only one step back
    EXPECT_EQ(co_await ReadAll(*bc), "xyz");
  });
}

TEST(BufferedConn, ReadCachedHandsOverThenDetaches) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{"seven!!", "after"});
    auto bc = NewBufferedConn(src);
    (void)co_await bc->Peek(7);
    // While bytes are buffered, a caller that went on with the upstream connection directly would
    // skip them.
    EXPECT_FALSE(bc->ReaderReplaceable());
    auto cached = bc->ReadCached();
    CO_ASSERT_TRUE(cached);
    EXPECT_EQ(AsString(cached->Bytes()), "seven!!");
    // The handed-over buffer starts at 0 and has a capacity of 7 for its 7 bytes, so it leaves no
    // spare room on either side.
    EXPECT_EQ(cached->Start(), 0u);
    EXPECT_EQ(cached->Cap(), 7u);
    EXPECT_FALSE(cached->Managed());
    EXPECT_EQ(bc->Buffered(), 0u);
    EXPECT_TRUE(bc->ReaderReplaceable());
    // The second call finds nothing to hand over. After it the wrapper has no reader any more, and
    // reads go directly to the source, which still delivers "after".
    EXPECT_FALSE(bc->ReadCached());
    EXPECT_EQ(bc->Reader(), nullptr);
    EXPECT_EQ(bc->Upstream(), src);
    EXPECT_EQ(co_await ReadAll(*bc), "after");
  });
}

TEST(BufferedConn, ReadBufferServesBufferedBytesWithoutReading) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{"head", "body"});
    auto bc = NewBufferedConn(src);
    (void)co_await bc->Peek(4);
    // Taken after the peek, so that the comparison below counts only reads caused by ReadBuffer.
    int reads = src->reads;
    auto b = buf::Buffer::New(64);
    CO_ASSERT_TRUE(co_await bc->ReadBuffer(b));
    EXPECT_EQ(AsString(b.Bytes()), "head");
    EXPECT_EQ(src->reads, reads);
    // The buffer is drained now, so this call has to fetch the next chunk from the source.
    auto b2 = buf::Buffer::New(64);
    CO_ASSERT_TRUE(co_await bc->ReadBuffer(b2));
    EXPECT_EQ(AsString(b2.Bytes()), "body");
  });
}

TEST(CachedConn, PrefixComesFirstInReadersPieces) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{"STREAM"});
    auto cc = NewCachedConn(src, AsBytes("0123456789"));
    EXPECT_FALSE(cc->ReaderReplaceable());
    std::array<std::byte, 4> buf{};
    std::vector<std::string> got;
    // The 10-byte prefix fills two reads of 4 and leaves 2 for the third. That read stays short
    // instead of being topped up from the stream, which is why "89" stands alone.
    for (int i = 0; i < 4; ++i) {
      auto n = co_await cc->Read(buf);
      CO_ASSERT_TRUE(n);
      got.push_back(AsString(std::span(buf).first(*n)));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"0123", "4567", "89", "STRE"}));
    EXPECT_EQ(src->reads, 1);  // the prefix needed no read of the stream
    // The answer depends on the prefix alone, not on whether the stream has more to give.
    EXPECT_TRUE(cc->ReaderReplaceable());
  });
}

TEST(CachedConn, ReadCachedAndBufferReadsTakeThePrefix) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{"tail"});
    auto cc = NewCachedConn(src, AsBytes("prefix"));
    // Room for only half of the prefix, so that ReadCached has to continue at "fix" and not start
    // over.
    auto b = buf::Buffer::New(3);
    CO_ASSERT_TRUE(co_await cc->ReadBuffer(b));
    EXPECT_EQ(AsString(b.Bytes()), "pre");
    auto rest = cc->ReadCached();
    CO_ASSERT_TRUE(rest);
    EXPECT_EQ(AsString(rest->Bytes()), "fix");
    EXPECT_FALSE(rest->Managed());
    EXPECT_FALSE(cc->ReadCached());
    EXPECT_EQ(co_await ReadAll(*cc), "tail");
  });
}

}  // namespace
}  // namespace zelk::net
