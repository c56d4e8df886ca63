/*
 * Drives the line reader from an in-memory source whose piece size and ending are chosen per test,
 * then runs the socket stream over a connected pair of Unix sockets. A failure leaves a reader
 * spent, so each limit case builds a fresh source and reader. The socket tests add what the
 * in-memory source cannot show: a closed peer seen from both directions, and a wait cut short by
 * its context.
 */
#include "client/protocol/line_framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "client/base/testing/error_codes.h"
#include "client/base/unique_fd.h"
#include "client/protocol/helper_wire.h"

namespace kestrove::protocol {
namespace {

// Hands out a text in pieces of at most `piece` bytes, then the end of the stream (or a failure).
class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string text, std::size_t piece = 1 << 20, bool failAtEnd = false)
      : text_(std::move(text)), piece_(piece), failAtEnd_(failAtEnd) {}

  Result<std::size_t> read(std::span<char> out) override {
    // The failure comes once the whole text has been handed out, so by then the reader already
    // holds an unfinished line.
    if (offset_ == text_.size() && failAtEnd_) return Error::plain("connection reset");
    // At the end of the text this is 0, which ByteSource defines as the end of the stream.
    const std::size_t n = std::min({out.size(), piece_, text_.size() - offset_});
    std::copy_n(text_.data() + offset_, n, out.data());
    offset_ += n;
    // Records the room offered rather than the bytes returned, so small pieces do not hide a
    // reader that asks for more than its buffer holds.
    largestAsk_ = std::max(largestAsk_, out.size());
    return n;
  }

  std::size_t largestAsk() const { return largestAsk_; }

 private:
  std::string text_;
  std::size_t piece_;
  bool failAtEnd_;
  std::size_t offset_ = 0;
  std::size_t largestAsk_ = 0;
};

TEST(LineReader, LinesAndTheirLimits) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t limit;
    std::size_t piece;
    std::optional<std::string> line;  // nothing: refused
  };
  // The limit counts the line feed: 2047 letters plus the feed make 2048 and pass, while 2048
  // letters make 2049 and are refused.
  const Case cases[] = {
      {"hello of exactly 2048 bytes", std::string(2047, 'h') + "\n", kHelloLineLimit, 4096,
       std::string(2047, 'h')},
      {"hello of 2049 bytes", std::string(2048, 'h') + "\n", kHelloLineLimit, 4096, std::nullopt},
      {"a byte at a time", "{\"a\":1}\nrest", 64, 1, std::string("{\"a\":1}")},
      {"unterminated", "{\"a\":1}", 64, 4096, std::nullopt},
      {"nothing at all", "", 64, 4096, std::nullopt},
      {"empty line", "\n", 64, 4096, std::string()},
      {"carriage return kept", "x\r\n", 64, 4096, std::string("x\r")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextSource source(c.input, c.piece);
    LineReader reader(source, kServerReadBuffer, kServerReadLimit);
    const Result<std::string> line = reader.readLine(c.limit);
    if (c.line) {
      ASSERT_TRUE(line.ok());
      EXPECT_EQ(*line, *c.line);
    } else {
      EXPECT_EQ(failureCode(line), ErrorCode::INVALID_INPUT);
    }
  }
}

TEST(LineReader, KeepsWhatFollowsALine) {
  // The pieces arrive as "first", "\nseco", "nd\nth" and "i". The first line's feed therefore
  // comes in a later read than its text, the second line spans two reads, and "th" waits in the
  // buffer for the third call, which then meets the end of the stream.
  TextSource source("first\nsecond\nthi", 5);
  LineReader reader(source, 8, 1 << 20);
  EXPECT_EQ(*reader.readLine(64), "first");
  EXPECT_EQ(*reader.readLine(64), "second");
  EXPECT_EQ(failureCode(reader.readLine(64)), ErrorCode::INVALID_INPUT);
  // A spent reader stays spent.
  EXPECT_EQ(failureCode(reader.readLine(64)), ErrorCode::INVALID_INPUT);
  EXPECT_LE(source.largestAsk(), 8u);
}

TEST(LineReader, SourceFailureIsPassedOn) {
  TextSource source("partial", 4096, /*failAtEnd=*/true);
  LineReader reader(source, 4096, 1 << 20);
  const Result<std::string> line = reader.readLine(64);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().message(), "connection reset");
}

TEST(LineReader, TotalLimit) {
  // Two lines of 10 bytes each; the reader may take only 15 bytes in all.
  TextSource source("123456789\n123456789\n", 4096);
  // The first read is offered 15 bytes, which bring the whole first line and "12345" of the
  // second. The next call uses up those five, finds no allowance left and fails without asking the
  // source again.
  LineReader reader(source, 4096, 15);
  EXPECT_EQ(*reader.readLine(64), "123456789");
  EXPECT_EQ(failureCode(reader.readLine(64)), ErrorCode::INVALID_INPUT);
  EXPECT_EQ(reader.consumed(), 15u);
}

TEST(LineReader, RequestLineLimit) {
  // After a hello, a request line of exactly the limit is read; one byte more is refused, and the
  // reader never takes more than the connection's total.
  const std::string hello = std::string(100, 'h') + "\n";
  for (const std::size_t size : {kRequestLineLimit, kRequestLineLimit + 1}) {
    SCOPED_TRACE(size);
    std::string input = hello;
    // One byte is kept back for the line feed, so `size` is the length of the whole framed line.
    input.append(size - 1, 'r');
    input.push_back('\n');
    TextSource source(std::move(input), kServerReadBuffer);
    LineReader reader(source, kServerReadBuffer, kServerReadLimit);
    ASSERT_TRUE(reader.readLine(kHelloLineLimit).ok());
    const Result<std::string> line = reader.readLine(kRequestLineLimit);
    if (size == kRequestLineLimit) {
      ASSERT_TRUE(line.ok());
      EXPECT_EQ(line->size(), kRequestLineLimit - 1);
    } else {
      EXPECT_EQ(failureCode(line), ErrorCode::INVALID_INPUT);
    }
    EXPECT_LE(reader.consumed(), kServerReadLimit);
  }
}

struct SocketPair {
  SocketPair() {
    int fds[2];
    // An ASSERT cannot be used in a constructor, because it returns from the function on failure.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = UniqueFd(fds[0]);
    b = UniqueFd(fds[1]);
  }
  // These own the descriptors; a SocketStream merely borrows the number, so the pair must stay
  // alive while a stream uses it.
  UniqueFd a;
  UniqueFd b;
};

TEST(SocketStream, ExchangesLines) {
  SocketPair pair;
  SocketStream client(pair.a.get(), Context::background());
  SocketStream server(pair.b.get(), Context::background());
  ASSERT_TRUE(client.writeAll("hello\nrequest\n").ok());
  LineReader reader(server, kServerReadBuffer, kServerReadLimit);
  EXPECT_EQ(*reader.readLine(kHelloLineLimit), "hello");
  EXPECT_EQ(*reader.readLine(kRequestLineLimit), "request");
  // Closing the client's end makes the server's recv return 0, which the reader reports as a
  // stream that ended before a line feed.
  pair.a.reset();
  EXPECT_EQ(failureCode(reader.readLine(kRequestLineLimit)), ErrorCode::INVALID_INPUT);
}

TEST(SocketStream, ContextEndsAWait) {
  SocketPair pair;
  CancelSource cancel;
  SocketStream stream(pair.b.get(), cancel.context());
  // Nothing is written to the other end, so the cancellation is what ends the read. Should it come
  // before the read starts waiting, the context check ahead of the poll gives the same code.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel.cancel();
  });
  char buffer[16];
  const Result<std::size_t> got = stream.read(buffer);
  // Joined before any check, since destroying a joinable thread would terminate the program.
  canceller.join();
  EXPECT_EQ(failureCode(got), ErrorCode::CANCELLED);
}

TEST(SocketStream, WritingToAClosedPeerFailsWithoutASignal) {
  SocketPair pair;
  pair.b.reset();
  SocketStream stream(pair.a.get(), Context::background());
  const Status s = stream.writeAll(std::string(1 << 16, 'x'));
  ASSERT_FALSE(s.ok());
  // A failed send carries a plain message and no error code, which tells it apart from a cancelled
  // wait. Without MSG_NOSIGNAL the signal would end the test process before this line.
  EXPECT_FALSE(s.error().firstCode().has_value());
}

}  // namespace
}  // namespace kestrove::protocol
