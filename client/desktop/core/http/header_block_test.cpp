/*
 * Drives the header block reader with literal lines and checks what it keeps, joins and refuses.
 * `feed` builds each block and stops at the first refusal, so a test sees the state at that point.
 * The lines carry their own line ends, as the reader expects.
 */
#include "client/desktop/core/http/header_block.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrove::desktop {
namespace {

using Line = ResponseHeaderBlock::Line;

// Feeds lines until one is refused; returns the block.
ResponseHeaderBlock feed(std::initializer_list<std::string_view> lines,
                         std::size_t maxBytes = 4096) {
  ResponseHeaderBlock block(maxBytes);
  for (std::string_view line : lines) {
    if (block.take(line) == Line::kMalformed) break;
  }
  return block;
}

// The blank line after status 100 does not end the block; the one after 206 does. X-Interim goes
// when the second status line arrives, and X-Trailer comes after the end, which leaves one header.
TEST(ResponseHeaderBlock, KeepsTheFinalAnswerAfterInterimOnes) {
  const ResponseHeaderBlock block =
      feed({"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 206 Partial\r\n",
            "Content-Range: bytes 0-1/2\r\n", "\r\n", "X-Trailer: late\r\n"});
  ASSERT_TRUE(block.done());
  EXPECT_FALSE(block.malformed());
  EXPECT_EQ(block.status(), 206);
  EXPECT_EQ(block.headers().size(), 1u);
  EXPECT_EQ(block.headers().at("content-range"), "bytes 0-1/2");
}

TEST(ResponseHeaderBlock, JoinsRepeatedNamesAndFoldedLines) {
  const ResponseHeaderBlock block = feed({"HTTP/1.1 200 OK\r\n", "Vary: A\r\n", "VARY:  B \r\n",
                                          "X-Long: first\r\n", "\t second\r\n", "\r\n"});
  ASSERT_TRUE(block.done());
  EXPECT_EQ(block.headers().at("vary"), "A,B");
  EXPECT_EQ(block.headers().at("x-long"), "first second");
}

TEST(ResponseHeaderBlock, RefusesWhatCannotBeRead) {
  struct Case {
    const char* name;
    std::initializer_list<std::string_view> lines;
    std::size_t maxBytes;
  };
  // `Case` has to stay an aggregate: that is what keeps the arrays behind the `lines` lists alive
  // as long as `cases`. In the size case the lines are 17 and 19 bytes, so the total of 36 passes
  // 24 only on the second.
  const Case cases[] = {
      {"fold before any header", {"HTTP/1.1 200 OK\r\n", " orphan\r\n"}, 4096},
      {"no colon", {"HTTP/1.1 200 OK\r\n", "NoColon\r\n"}, 4096},
      {"name with a space", {"HTTP/1.1 200 OK\r\n", "Bad Name: x\r\n"}, 4096},
      {"empty name", {"HTTP/1.1 200 OK\r\n", ": x\r\n"}, 4096},
      {"over the size limit", {"HTTP/1.1 200 OK\r\n", "X-Big: 0123456789\r\n"}, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHeaderBlock block = feed(c.lines, c.maxBytes);
    EXPECT_TRUE(block.malformed());
    EXPECT_FALSE(block.done());
    // Once refused, nothing more is taken.
    EXPECT_EQ(block.take("\r\n"), Line::kMalformed);
  }
}

TEST(ResponseHeaderBlock, UnreadableStatusLineGivesZero) {
  // The "x" among the three digits gives 0, yet the blank line still completes the block.
  const ResponseHeaderBlock block = feed({"HTTP/1.1 2x0 Odd\r\n", "\r\n"});
  ASSERT_TRUE(block.done());
  EXPECT_EQ(block.status(), 0);
}

}  // namespace
}  // namespace kestrove::desktop
