// Line framing of the helper's socket, for both ends: a message is complete only with its line
// feed, a line longer than its limit is refused before more of it is read, and everything read
// from one connection stays under a total limit.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "client/base/context.h"
#include "client/base/result.h"

namespace kestrove::protocol {

// Where the bytes of a connection come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `out.size()` bytes (at least one) and returns how many; 0 at the end of the
  // stream.
  virtual Result<std::size_t> read(std::span<char> out) = 0;
};

// Reads lines through one buffer of `bufferSize` bytes, never more than `totalLimit` bytes from
// the source in all. Bytes after a line stay buffered for the next one.
class LineReader {
 public:
  LineReader(ByteSource& source, std::size_t bufferSize, std::size_t totalLimit);

  // The next line without its line feed. "INVALID_INPUT" when the line, its line feed included,
  // would be longer than `maxBytes`, or when the stream (or the total limit) ends before the line
  // feed; a failure of the source is passed on. After a failure the reader is spent.
  [[nodiscard]] Result<std::string> readLine(std::size_t maxBytes);

  // Bytes taken from the source so far.
  std::size_t consumed() const { return consumed_; }

 private:
  ByteSource& source_;
  std::string buffer_;
  std::size_t start_ = 0;  // first unread byte of buffer_
  std::size_t end_ = 0;    // one past the last byte read into buffer_
  std::size_t totalLimit_;
  std::size_t consumed_ = 0;
  bool spent_ = false;
};

// A connected stream socket read and written within a context: every wait also watches the
// context, whose end (its cancellation or its deadline) fails the call with "CANCELLED". Writes
// never raise SIGPIPE. The descriptor stays the caller's.
class SocketStream final : public ByteSource {
 public:
  SocketStream(int fd, const Context& ctx) : fd_(fd), ctx_(ctx) {}

  Result<std::size_t> read(std::span<char> out) override;
  // Later waits watch `ctx` instead (a shorter limit for one part of the exchange).
  void within(const Context& ctx) { ctx_ = ctx; }
  // Writes all of `bytes`.
  [[nodiscard]] Status writeAll(std::string_view bytes);

 private:
  // Waits until the socket is ready for `events` or the context ends.
  Status wait(short events);

  int fd_;
  Context ctx_;
};

}  // namespace kestrove::protocol
