/*
 * Tests the control relay and physical resolution against an HTTP client in memory, with a fake
 * clock and no network. FakeHTTP records each exchange, answers those addressed to kResolver as
 * DNS, and gives every other one the prepared `answer`. A relay to a named host therefore normally
 * leaves two records, the A query and then the request itself. The tests set `answer`, `onDNS` or
 * `whileSending` before a call, then compare the returned code or response, and in some cases the
 * recorded exchanges.
 */
#include "client/helper/network/control.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/base/clock.h"
#include "client/base/testing/error_codes.h"
#include "client/helper/network/dns_message.h"
#include "client/helper/network/testing/test_messages.h"
#include "client/helper/os/common.h"

namespace kestrove::helper {
namespace {

using namespace std::string_literals;

// FakeHTTP tells DNS queries from relayed requests by comparing with this URL, so the settings
// under test must use it too.
constexpr std::string_view kResolver = "https://192.0.2.53/dns-query";

using testing::dnsAnswerTo;
using testing::queryType;

// The resolver answers A queries with 198.51.100.9 (or as `onDNS` says); every other request
// gets `answer`.
struct FakeHTTP final : HTTPClient {
  // Copies of the requests in the order they were made, DNS queries included.
  std::vector<HTTPExchange> sent;
  std::function<Result<HTTPAnswer>(const HTTPExchange&)> onDNS = [](const HTTPExchange& r) {
    HTTPAnswer a;
    a.status = 200;
    // The four bytes are 198, 51, 100 and 9. Any other query type gets a record of type 5, a
    // CNAME, which holds no address. The `s` suffix keeps the NUL that ends the name "x"; a plain
    // literal would be cut there.
    a.body = queryType(r.body) == kDNSTypeA ? dnsAnswerTo(r.body, kDNSTypeA, "\xc6\x33\x64\x09"s)
                                            : dnsAnswerTo(r.body, 5, "\x01x\x00"s);
    return a;
  };
  Result<HTTPAnswer> answer = HTTPAnswer{.status = 200, .headers = {}, .body = "{}", .overLimit = false};
  // Runs while the relayed request is on its way.
  std::function<void()> whileSending = [] {};

  Result<HTTPAnswer> exchange(const Context& ctx, const HTTPExchange& request) override {
    sent.push_back(request);
    if (request.url == kResolver) return onDNS(request);
    // Runs before the context is checked, so a hook that advances the clock can end the exchange
    // while it is under way.
    whileSending();
    // As the real client: an exchange whose context ended is "CANCELLED", whatever came back.
    if (ctx.done()) return helper::failure(ErrorCode::CANCELLED);
    if (!answer.ok()) return answer;
    HTTPAnswer a = *answer;
    // Imitates a client that stops reading just past the limit: with maxBytes 100, a body of 150
    // bytes is cut to 101 and flagged, while one of exactly 100 passes whole.
    if (a.body.size() > request.maxBytes) {
      a.body.resize(request.maxBytes + 1);
      a.overLimit = true;
    }
    return a;
  }
};

class ControlTest : public ::testing::Test {
 protected:
  // Uses a fresh Context, so the only time limit on the exchange is the one controlRequest sets
  // itself.
  Result<ControlResponse> relay(const ControlRequest& r) {
    return controlRequest(Context(), r, physical_, settings_, http_, clock_);
  }
  ControlRequest get(std::string url = "https://panel.example/api/v1/user") {
    ControlRequest r;
    r.url = std::move(url);
    // Gives the optional an empty map, so that test cases can write through `*r.headers`.
    r.headers.emplace();
    return r;
  }
  Interface physical_{.name = "eth0", .index = 2, .gateway = "", .addresses = {}, .dns = {}};
  PhysicalSettings settings_{.resolverURL = std::string(kResolver),
                             .controlOrigins = {"https://panel.example", "https://api.example:8443"},
                             .version = "0.2.1"};
  FakeHTTP http_;
  FakeClock clock_;
};

TEST_F(ControlTest, RefusedRequests) {
  struct Case {
    const char* name;
    std::function<void(ControlRequest&)> change;
  };
  // Each entry edits a fresh request from get(), which would be relayed if left unchanged.
  const Case kCases[] = {
      {"another origin", [](ControlRequest& r) { r.url = "https://other.example/x"; }},
      {"explicit :443", [](ControlRequest& r) { r.url = "https://panel.example:443/x"; }},
      {"plain http", [](ControlRequest& r) { r.url = "http://panel.example/x"; }},
      {"user information", [](ControlRequest& r) { r.url = "https://u:p@panel.example/x"; }},
      {"fragment", [](ControlRequest& r) { r.url = "https://panel.example/x#f"; }},
      {"URL too long", [](ControlRequest& r) { r.url += "?" + std::string(kControlURLLimit, 'a'); }},
      {"a 13th header",
       [](ControlRequest& r) {
         for (int i = 0; i < 13; ++i) (*r.headers)["Accept" + std::string(i, ' ')] = "x";
       }},
      {"CR in a value", [](ControlRequest& r) { (*r.headers)["Authorization"] = "Bearer a\rb"; }},
      {"LF in a value", [](ControlRequest& r) { (*r.headers)["Accept"] = "a\nb"; }},
      {"NUL in a value", [](ControlRequest& r) { (*r.headers)["Accept"] = "a\0b"s; }},
      {"value too long", [](ControlRequest& r) { (*r.headers)["Accept"] = std::string(8193, 'a'); }},
      {"User-Agent", [](ControlRequest& r) { (*r.headers)["User-Agent"] = "x"; }},
      {"one name in two cases",
       [](ControlRequest& r) {
         (*r.headers)["Authorization"] = "a";
         (*r.headers)["authorization"] = "b";
       }},
      {"PUT", [](ControlRequest& r) { r.method = "PUT"; }},
      {"lower-case get", [](ControlRequest& r) { r.method = "get"; }},
      {"body too long", [](ControlRequest& r) { r.body = std::string(kControlBodyLimit + 1, 'a'); }},
      {"maxBytes over the limit", [](ControlRequest& r) { r.maxBytes = kControlMaxBytesLimit + 1; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ControlRequest r = get();
    c.change(r);
    // Clears what earlier cases recorded, so the emptiness check below speaks for this case alone.
    http_.sent.clear();
    EXPECT_EQ(failureCode(relay(r)), ErrorCode::INVALID_INPUT);
    EXPECT_TRUE(http_.sent.empty());  // nothing went out
  }
  // An absent request has its own check, made before the optional is dereferenced.
  EXPECT_EQ(failureCode(controlRequest(Context(), std::nullopt, physical_, settings_, http_, clock_)),
            ErrorCode::INVALID_INPUT);
}

TEST_F(ControlTest, AnAllowedRequestGoesOutPinnedAndShaped) {
  ControlRequest r = get("https://api.example:8443/api/v1/user?x=1");
  r.method = "POST";
  r.body = "{\"a\":1}";
  // The names use different letter case on purpose: both must go out in canonical form. 'C' (0x43)
  // sorts before 'a' (0x61), so the content type comes first in the map and in the headers sent.
  r.headers = std::map<std::string, std::string>{{"authorization", "Bearer t"}, {"CONTENT-TYPE", "application/json"}};
  // Covers the filter on answer headers: the second content type loses to the first, the empty
  // etag gives way to the later "v2", and set-cookie is dropped because it is not on the relayed
  // list.
  http_.answer = HTTPAnswer{.status = 200,
                            .headers = {{"content-type", "application/json"},
                                        {"Content-Type", "text/html"},
                                        {"etag", ""},
                                        {"ETag", "\"v2\""},
                                        {"set-cookie", "s=1"}},
                            .body = "{\"ok\":true}",
                            .overLimit = false};
  const Result<ControlResponse> got = relay(r);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "{\"ok\":true}");
  EXPECT_EQ(got->headers, (std::map<std::string, std::string>{
                              {"content-type", "application/json"}, {"etag", "\"v2\""}}));
  ASSERT_EQ(http_.sent.size(), 2u);  // the resolution, then the request
  // The DNS query must use the physical interface as well, not only the relayed request.
  EXPECT_EQ(http_.sent[0].physical->name, "eth0");
  const HTTPExchange& sent = http_.sent[1];
  // The address from the fake A answer, which shows that the request is pinned to what resolution
  // returned.
  EXPECT_EQ(sent.connectAddress, "198.51.100.9");
  EXPECT_EQ(sent.physical->index, 2);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "{\"a\":1}");
  // In the order the request's object holds them (names sorted by bytes).
  EXPECT_EQ(sent.headers, (std::vector<Header>{{"Content-Type", "application/json"},
                                               {"Authorization", "Bearer t"},
                                               {"User-Agent", "quillmere/0.2.1"},
                                               {"Accept-Encoding", "identity"}}));
  // The request sets no maxBytes of its own, so the default reaches the client as its limit.
  EXPECT_EQ(sent.maxBytes, static_cast<std::size_t>(kControlDefaultMaxBytes));
}

TEST_F(ControlTest, WhatComesBack) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::int64_t maxBytes;
    std::optional<ErrorCode> code;
  };
  // An empty `code` means that the answer is relayed. The cases of 100 and 101 bytes sit on both
  // sides of a limit of 100, and maxBytes 0 shows the default of 524288 in use. The byte 0xff
  // never occurs in UTF-8, so that body is refused.
  const Case kCases[] = {
      {"404 relays", 404, "not here", 0, std::nullopt},
      {"500 relays", 500, "", 0, std::nullopt},
      {"304", 304, "", 0, ErrorCode::CONTROL_UNAVAILABLE},
      {"302", 302, "", 0, ErrorCode::CONTROL_UNAVAILABLE},
      {"exactly maxBytes", 200, std::string(100, 'a'), 100, std::nullopt},
      {"one byte more", 200, std::string(101, 'a'), 100, ErrorCode::CONTROL_UNAVAILABLE},
      {"maxBytes 0 allows 524288", 200, std::string(524288, 'a'), 0, std::nullopt},
      {"not UTF-8", 200, "\xff\xfe{}", 0, ErrorCode::CONTROL_UNAVAILABLE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ControlRequest r = get();
    r.maxBytes = c.maxBytes;
    // overLimit starts as false even for the body that is too long; FakeHTTP sets it from the
    // request's own maxBytes.
    http_.answer = HTTPAnswer{.status = c.status, .headers = {}, .body = c.body, .overLimit = false};
    const Result<ControlResponse> got = relay(r);
    EXPECT_EQ(failureCode(got), c.code);
    // The status and body exist only on success; calling through a failed result would have
    // nothing to compare.
    if (got.ok()) {
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->body, c.body);
    }
  }
  http_.answer = helper::failure(ErrorCode::CONTROL_UNAVAILABLE);
  EXPECT_EQ(failureCode(relay(get())), ErrorCode::CONTROL_UNAVAILABLE);
  // No address for the host.
  http_.onDNS = [](const HTTPExchange&) -> Result<HTTPAnswer> { return HTTPAnswer{.status = 503, .headers = {}, .body = "", .overLimit = false}; };
  // A 503 from the resolver fails both the A and the AAAA attempt. resolvePhysical then gives
  // CONNECT_TIMEOUT, which the relay reports as CONTROL_UNAVAILABLE.
  EXPECT_EQ(failureCode(relay(get())), ErrorCode::CONTROL_UNAVAILABLE);
}

TEST_F(ControlTest, TheActionsTimeEndingDuringTheExchangeIsUnavailable) {
  // The outer limit of 8 s is longer than the relay's own 6 s, so advancing by 8 s during the
  // exchange ends both. The fake client then answers CANCELLED, and the relay must not pass that
  // code on.
  CancelSource action(Context(), clock_, std::chrono::seconds(8));
  http_.whileSending = [&] { clock_.advance(std::chrono::seconds(8)); };
  EXPECT_EQ(failureCode(controlRequest(action.context(), get(), physical_, settings_, http_, clock_)),
            ErrorCode::CONTROL_UNAVAILABLE);
  // Confirms that the action's own context ended, and not just the shorter limit inside the relay.
  EXPECT_TRUE(action.context().done());
}

TEST(ResolvePhysical, LiteralsNamesAndFailures) {
  FakeHTTP http;
  const Interface physical{.name = "eth0", .index = 2, .gateway = "", .addresses = {}, .dns = {}};
  const PhysicalSettings settings{.resolverURL = std::string(kResolver), .controlOrigins = {}, .version = "1"};
  // An IPv6 literal comes back in canonical form: lower case, with the longest run of zeros
  // shortened.
  EXPECT_EQ(resolvePhysical(Context(), "2001:DB8:0::1", physical, settings, http).value(), "2001:db8::1");
  EXPECT_EQ(resolvePhysical(Context(), "192.0.2.1", physical, settings, http).value(), "192.0.2.1");
  // Literals must be answered without any exchange. The count of two further down also relies on
  // nothing having been sent up to that point.
  EXPECT_TRUE(http.sent.empty());
  // The underscore makes this an invalid name, which is refused before a query is built.
  EXPECT_EQ(failureCode(resolvePhysical(Context(), "bad_name", physical, settings, http)),
            ErrorCode::INVALID_INPUT);

  // An A answer with only a CNAME fails that attempt, and the AAAA attempt follows.
  http.onDNS = [](const HTTPExchange& r) -> Result<HTTPAnswer> {
    HTTPAnswer a{.status = 200, .headers = {}, .body = "", .overLimit = false};
    // The AAAA data is 4 bytes, 11 zeros and a final 7, 16 in all, which reads as 2001:db8::7.
    a.body = queryType(r.body) == kDNSTypeA
                 ? dnsAnswerTo(r.body, 5, "\x01x\x00"s)
                 : dnsAnswerTo(r.body, kDNSTypeAAAA, "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x07"s);
    return a;
  };
  EXPECT_EQ(resolvePhysical(Context(), "node.example", physical, settings, http).value(), "2001:db8::7");
  ASSERT_EQ(http.sent.size(), 2u);
  EXPECT_EQ(http.sent[0].method, "POST");
  EXPECT_EQ(http.sent[0].headers, (std::vector<Header>{{"Content-Type", "application/dns-message"},
                                                        {"Accept", "application/dns-message"}}));
  // Each DNS attempt has its own 2.5 s, so A and AAAA together can take up to 5 s.
  EXPECT_EQ(http.sent[0].totalTimeout, std::chrono::milliseconds(2500));

  // An answer whose id is not the query's is refused, even with a valid record.
  http.onDNS = [](const HTTPExchange& r) -> Result<HTTPAnswer> {
    // The record has the right type and length for either query, 4 bytes for A or 16 for AAAA, so
    // only the id can cause the refusal.
    std::string body = dnsAnswerTo(r.body, queryType(r.body), queryType(r.body) == kDNSTypeA ? "\x01\x02\x03\x04"s : std::string(16, '\1'));
    // A DNS message begins with its two-byte id. XOR with 0x55 always changes the first byte, so
    // the id can never match the query's.
    body[0] = static_cast<char>(body[0] ^ 0x55);
    return HTTPAnswer{.status = 200, .headers = {}, .body = body, .overLimit = false};
  };
  // Both attempts get a mismatched id, so neither yields an address and the result is the timeout
  // code.
  EXPECT_EQ(failureCode(resolvePhysical(Context(), "node.example", physical, settings, http)),
            ErrorCode::CONNECT_TIMEOUT);
}

}  // namespace
}  // namespace kestrove::helper
