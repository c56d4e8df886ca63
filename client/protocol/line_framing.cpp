#include "client/protocol/line_framing.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrove::protocol {
namespace {

Error socketFailure(std::string_view what, int err) {
  char buffer[256];
  // The GNU form returns the message, which may or may not be in `buffer`.
  const char* message = ::strerror_r(err, buffer, sizeof buffer);
  std::string text(what);
  text += ": ";
  text += message;
  return Error::plain(std::move(text));
}

}  // namespace

LineReader::LineReader(ByteSource& source, std::size_t bufferSize, std::size_t totalLimit)
    : source_(source), buffer_(std::max<std::size_t>(bufferSize, 1), '\0'), totalLimit_(totalLimit) {}

Result<std::string> LineReader::readLine(std::size_t maxBytes) {
  if (spent_) return ErrorCode::INVALID_INPUT;
  std::string line;
  for (;;) {
    const char* first = buffer_.data() + start_;
    const char* feed = static_cast<const char*>(std::memchr(first, '\n', end_ - start_));
    const std::size_t take = feed != nullptr ? static_cast<std::size_t>(feed - first) : end_ - start_;
    // The line so far plus its line feed must stay within the limit.
    if (line.size() + take + 1 > maxBytes) {
      spent_ = true;
      return ErrorCode::INVALID_INPUT;
    }
    // Grown by doubling, but never past the line's own limit: a line near the limit would
    // otherwise leave close to twice its size reserved (and three times while it moves).
    if (line.capacity() < line.size() + take) {
      line.reserve(std::min(std::max(line.capacity() * 2, line.size() + take), maxBytes));
    }
    line.append(first, take);
    if (feed != nullptr) {
      start_ += take + 1;
      return line;
    }
    start_ = end_ = 0;
    const std::size_t room = std::min(buffer_.size(), totalLimit_ - consumed_);
    if (room == 0) {
      spent_ = true;
      return ErrorCode::INVALID_INPUT;
    }
    Result<std::size_t> got = source_.read(std::span<char>(buffer_.data(), room));
    if (!got.ok()) {
      spent_ = true;
      return std::move(got).error();
    }
    if (*got == 0) {
      spent_ = true;
      return ErrorCode::INVALID_INPUT;  // the connection ended inside a message
    }
    consumed_ += *got;
    end_ = *got;
  }
}

Status SocketStream::wait(short events) {
  for (;;) {
    KN_TRY(ctx_.check());
    pollfd fds[2] = {{fd_, events, 0}, {ctx_.fd(), POLLIN, 0}};
    // Without a descriptor for the context, look at it again every 50 ms.
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    const int n = ::poll(fds, count, count == 2 ? -1 : 50);
    if (n < 0) {
      if (errno == EINTR) continue;
      return socketFailure("poll", errno);
    }
    if (count == 2 && fds[1].revents != 0) return ctx_.check();
    if (fds[0].revents != 0) return okStatus();
  }
}

Result<std::size_t> SocketStream::read(std::span<char> out) {
  for (;;) {
    KN_TRY(wait(POLLIN));
    const ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return socketFailure("recv", errno);
  }
}

Status SocketStream::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    KN_TRY(wait(POLLOUT));
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return socketFailure("send", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return okStatus();
}

}  // namespace kestrove::protocol
