/*
 * Runs a HelperPipe against a fake helper that listens on a real socket in a scratch directory. A
 * test first installs a hook or spoils a file, then makes an exchange and compares both its error
 * code and what the fake saw. Hooks can change the hello reply, the action's reply line or the
 * handler behind it. The fake counts connections and records action requests but not hellos, so an
 * empty request list shows that the pipe stopped before sending an action. Tests that block the
 * fake release it and stop it before the signals it waits on go out of scope.
 */
#include "client/desktop/core/helper_link/helper_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "client/base/clock.h"
#include "client/base/random.h"
#include "client/base/signal.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/helper_link/testing/fake_helper.h"

namespace kestrove::desktop {
namespace {

using testing::FakeHelper;

// A P-256 key: a valid public key of the wrong kind.
constexpr char kP256Key[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAElJ0oB9YmsIkJgmwV8Fzlcadptdmc\n"
    "2SboQ/oJwKTLfCbCM8j7ayuG4PYQOwtnATTQ4fCPlQcThQ2dmR6fGrD8XQ==\n"
    "-----END PUBLIC KEY-----\n";

// Sets only the action, because the pipe fills in the envelope (id, protocol, product, build)
// itself.
protocol::Request statusRequest() {
  protocol::Request r;
  r.action = "status";
  return r;
}

// Changes the first occurrence only: `"id":"` replaced by `"id":"0` puts a 0 in front of the id. A
// `from` that is not found fails the test, so a case cannot pass because its edit did nothing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in " << text;
  // EXPECT_NE does not return, and replacing at npos would throw, so the position is checked
  // again.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The pipe and the fake share one endpoint, so a change a test makes to the fake's socket or key
// file is what the pipe meets at its next exchange.
class HelperPipeTest : public ::testing::Test {
 protected:
  HelperPipeTest() : helper_(dir_.path()), pipe_(helper_.endpoint(), clock_, osRandom()) {}

  // The background context never ends, so only the pipe's own limit for "status" can cut this
  // exchange short.
  Result<protocol::Response> status() { return pipe_.exchange(Context::background(), statusRequest()); }

  // The order of these members matters: the helper is built from the directory and the pipe from
  // the helper's endpoint and the clock. Destruction runs the other way, so the pipe goes before
  // everything it refers to.
  ScratchDir dir_;
  SystemClock clock_;
  FakeHelper helper_;
  HelperPipe pipe_;
};

TEST_F(HelperPipeTest, StatusRoundTrip) {
  helper_.setHandler([&](const protocol::Request& r) { return helper_.reply(r, "Connected", true, true); });
  Result<protocol::Response> reply = status();
  ASSERT_TRUE(reply.ok()) << reply.error().describe();
  EXPECT_EQ(reply->state, "Connected");
  EXPECT_TRUE(reply->ready);
  EXPECT_TRUE(reply->owned);
  // One request, although a hello was sent on the same connection first.
  ASSERT_EQ(helper_.requests().size(), 1u);
  // Copied so that its id can be compared with that of the second exchange.
  const protocol::Request sent = helper_.requests()[0];
  EXPECT_EQ(sent.action, "status");
  EXPECT_EQ(sent.protocol, 1);
  EXPECT_EQ(sent.productId, testing::kFakeProductId);
  EXPECT_TRUE(protocol::validToken(sent.id));
  // The challenge belongs to the hello alone; the action's request must not carry one.
  EXPECT_FALSE(sent.challenge.has_value());

  // Every exchange is a connection of its own with fresh ids.
  ASSERT_TRUE(status().ok());
  EXPECT_EQ(helper_.connections(), 2u);
  EXPECT_NE(helper_.requests()[1].id, sent.id);
}

// A hello reply that does not prove the helper's key: the exchange fails and no action is sent.
TEST_F(HelperPipeTest, UnprovenHelloSendsNoAction) {
  // A real key pair, so its signature is well formed and only the signer is wrong.
  const Ed25519PrivateKey stranger = Ed25519PrivateKey::generate().value();
  struct Case {
    const char* name;
    std::function<void(protocol::Response&, const protocol::Request&)> tamper;
  };
  const std::string product(testing::kFakeProductId);
  const std::string build(testing::kFakeBuildId);
  const std::string otherToken(48, 'a');
  // The first four cases sign with one thing changed (build, product, challenge or key) and the
  // rest right, so each fails for that reason alone. The others alter the reply around the
  // signature or the signature's text.
  const Case cases[] = {
      {"another build id",
       [&](protocol::Response& r, const protocol::Request& h) {
         // The fake's build id begins with 3, as the edit in ReplyChecks relies on, so 64 zeros
         // are a different build.
         r.signature = protocol::signHelloMessage(helper_.key(), *h.challenge, product,
                                                  std::string(64, '0')).value();
       }},
      {"another product id",
       [&](protocol::Response& r, const protocol::Request& h) {
         r.signature =
             protocol::signHelloMessage(helper_.key(), *h.challenge, "other-product", build).value();
       }},
      {"another challenge",
       [&](protocol::Response& r, const protocol::Request&) {
         r.signature = protocol::signHelloMessage(helper_.key(), otherToken, product, build).value();
       }},
      {"another key",
       [&](protocol::Response& r, const protocol::Request& h) {
         r.signature = protocol::signHelloMessage(stranger, *h.challenge, product, build).value();
       }},
      {"no signature", [](protocol::Response& r, const protocol::Request&) { r.signature.clear(); }},
      {"padded signature", [](protocol::Response& r, const protocol::Request&) { r.signature += "=="; }},
      {"hello refused",
       [](protocol::Response& r, const protocol::Request&) {
         r.ok = false;
         // A code in a refused hello is not passed on, even one that the client knows: the caller
         // sees COMPONENTS_UNAVAILABLE. ReplyChecks shows the contrast, where the code in an
         // action's reply does reach the caller.
         r.error = "PERMISSION_REQUIRED";
       }},
      {"hello of another build",
       [](protocol::Response& r, const protocol::Request&) { r.buildId = std::string(64, 'f'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helper_.setHelloHook(c.tamper);
    EXPECT_EQ(failureCode(status()), ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  // Checked once after the loop, since the list only grows: a single action sent in any case would
  // show here.
  EXPECT_TRUE(helper_.requests().empty());
}

// The edits work on the text of the action's reply, after a hello that passed, so they can produce
// lines that a serializer would not, such as a duplicate member or a missing line feed.
TEST_F(HelperPipeTest, ReplyChecks) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
    // nullopt means that the exchange must succeed.
    std::optional<ErrorCode> expected;
  };
  // The unedited line comes first and must pass, which shows that the later failures come from the
  // edits. Where the reply says ok is false, the outcome depends on the code: NETWORK_CONFLICT and
  // AUTH_INVALID are returned as they are, while an unknown or absent code becomes
  // COMPONENTS_UNAVAILABLE.
  const Case cases[] = {
      {"as sent", [](std::string l) { return l; }, std::nullopt},
      {"another id", [](std::string l) { return replaced(l, "\"id\":\"", "\"id\":\"0"); },
       ErrorCode::COMPONENTS_UNAVAILABLE},
      {"another product",
       [](std::string l) { return replaced(l, "\"productId\":\"", "\"productId\":\"x"); },
       ErrorCode::COMPONENTS_UNAVAILABLE},
      {"another build", [](std::string l) { return replaced(l, "\"buildId\":\"3", "\"buildId\":\"4"); },
       ErrorCode::COMPONENTS_UNAVAILABLE},
      {"protocol 2", [](std::string l) { return replaced(l, "\"protocol\":1", "\"protocol\":2"); },
       ErrorCode::COMPONENTS_UNAVAILABLE},
      {"no version", [](std::string l) { return replaced(l, "\"version\":\"0.2.1\",", ""); },
       ErrorCode::COMPONENTS_UNAVAILABLE},
      {"undeclared member", [](std::string l) { return replaced(l, "{", "{\"extra\":1,"); },
       ErrorCode::COMPONENTS_UNAVAILABLE},
      {"duplicate member", [](std::string l) { return replaced(l, "{", "{\"ready\":true,"); },
       ErrorCode::COMPONENTS_UNAVAILABLE},
      {"no line feed", [](std::string l) { return l.substr(0, l.size() - 1); },
       ErrorCode::COMPONENTS_UNAVAILABLE},
      {"not JSON", [](std::string) { return std::string("ok\n"); }, ErrorCode::COMPONENTS_UNAVAILABLE},
      {"helper's own code",
       [](std::string l) { return replaced(l, "\"ok\":true", "\"ok\":false,\"error\":\"NETWORK_CONFLICT\""); },
       ErrorCode::NETWORK_CONFLICT},
      {"a code of the client's set the wire does not list",
       [](std::string l) { return replaced(l, "\"ok\":true", "\"ok\":false,\"error\":\"AUTH_INVALID\""); },
       ErrorCode::AUTH_INVALID},
      {"unknown code",
       [](std::string l) { return replaced(l, "\"ok\":true", "\"ok\":false,\"error\":\"BROKEN\""); },
       ErrorCode::COMPONENTS_UNAVAILABLE},
      {"refusal without a code", [](std::string l) { return replaced(l, "\"ok\":true", "\"ok\":false"); },
       ErrorCode::COMPONENTS_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helper_.setLineHook([&](const protocol::Request&, std::string line) { return c.edit(line); });
    EXPECT_EQ(failureCode(status()), c.expected);
  }
}

// Each case starts from a good key file and spoils one property of it or of its directory.
TEST_F(HelperPipeTest, KeyFileMustBeRootsAndAnEd25519Key) {
  const std::string key = helper_.keyPath();
  const std::string service = dir_.path() + "/service";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The linked case points at a good key in the same directory, so the link itself is what is
  // refused. Mode 0664 adds write permission for the group and 0646 for others; the directory case
  // leaves the file alone and opens only its parent.
  const Case cases[] = {
      {"missing", [&] { ::unlink(key.c_str()); }},
      {"too large",
       [&] {
         // Still the right key: line feeds pad it to 8193 bytes, one more than the limit of 8192,
         // so its size is the only thing wrong.
         std::string text = encodePEM("PUBLIC KEY", helper_.key().publicKey().toSPKI());
         text.resize(kMaxKeyFileBytes + 1, '\n');
         std::ofstream(key, std::ios::trunc) << text;
       }},
      {"a directory", [&] { ::unlink(key.c_str()); ::mkdir(key.c_str(), 0755); }},
      {"a link to the key",
       [&] {
         ::rename(key.c_str(), (service + "/real.pem").c_str());
         ::symlink((service + "/real.pem").c_str(), key.c_str());
       }},
      {"another kind of key", [&] { std::ofstream(key, std::ios::trunc) << kP256Key; }},
      {"no PEM block", [&] { std::ofstream(key, std::ios::trunc) << "not a key\n"; }},
      {"writable by its group", [&] { ::chmod(key.c_str(), 0664); }},
      {"writable by others", [&] { ::chmod(key.c_str(), 0646); }},
      {"in a directory others may write", [&] { ::chmod(service.c_str(), 0777); }},
      {"someone else's", [&] { (void)::chown(key.c_str(), 65534, 65534); }},
  };
  // Files the test creates belong to the user running it, and giving one away with chown needs
  // root as well.
  if (::geteuid() != 0) GTEST_SKIP() << "the key's owner checks need root";
  // Shows that the untouched setup works, and makes the one connection that the last check counts.
  ASSERT_TRUE(status().ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed rather than overwritten, because the previous case may have left a directory or a
    // link here. A new file also gets a new owner and mode, which undoes the chown and chmod
    // cases.
    std::filesystem::remove_all(key);
    std::filesystem::remove_all(service + "/real.pem");
    ::chmod(service.c_str(), 0755);
    helper_.writeKey(helper_.key().publicKey());
    c.arrange();
    EXPECT_EQ(failureCode(status()), ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  // None of them got as far as the helper.
  EXPECT_EQ(helper_.connections(), 1u);
}

// The key is read from the file at every exchange: a helper that was reinstalled with a new key
// is believed as soon as the file holds that key, and a key the file no longer holds proves
// nothing, whatever earlier exchanges verified.
TEST_F(HelperPipeTest, EveryExchangeProvesTheKeyTheFileHoldsThen) {
  const Ed25519PrivateKey& first = helper_.key();
  const Ed25519PrivateKey second = Ed25519PrivateKey::generate().value();
  struct Step {
    const char* name;
    const Ed25519PrivateKey* signer;  // the key the helper signs its hello with
    const Ed25519PrivateKey* file;    // the key the file holds
    // True exactly where `signer` and `file` are the same key.
    bool proven;
  };
  // All steps use one pipe, and their order is the test: the pipe keeps the verifier of the last
  // key it read. Step two can reuse it, step three must still refuse another signer with it, step
  // four must replace it, and step six must not fall back to the first key.
  const Step steps[] = {
      {"the first key", &first, &first, true},
      {"again", &first, &first, true},
      {"a new helper before its key file", &second, &first, false},
      {"the new key file", &second, &second, true},
      {"the new key again", &second, &second, true},
      {"the old helper with the new key file", &first, &second, false},
      {"the old key file back", &first, &first, true},
      {"the new helper with the old key file", &second, &first, false},
  };
  const std::string product(testing::kFakeProductId);
  const std::string build(testing::kFakeBuildId);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    helper_.writeKey(step.file->publicKey());
    // Signs the challenge, product and build that the pipe expects, so the key is the only
    // difference between steps.
    helper_.setHelloHook([&, signer = step.signer](protocol::Response& r, const protocol::Request& h) {
      r.signature = protocol::signHelloMessage(*signer, *h.challenge, product, build).value();
    });
    // Requests add up over the steps, so each step compares with the count before it.
    const std::size_t before = helper_.requests().size();
    Result<protocol::Response> reply = status();
    if (step.proven) {
      EXPECT_TRUE(reply.ok()) << reply.error().describe();
      EXPECT_EQ(helper_.requests().size(), before + 1);
    } else {
      EXPECT_EQ(failureCode(reply), ErrorCode::COMPONENTS_UNAVAILABLE);
      EXPECT_EQ(helper_.requests().size(), before);
    }
  }
}

// The last two blocks depend on each other: the second needs the owner that the first gives the
// socket.
TEST_F(HelperPipeTest, SocketMustBeTheServicesSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "the socket's owner checks need root";
  {
    SCOPED_TRACE("not a socket");
    HelperEndpoint e = helper_.endpoint();
    // The key file serves as a path that exists but is a regular file.
    e.socketPath = helper_.keyPath();
    HelperPipe pipe(e, clock_, osRandom());
    EXPECT_EQ(failureCode(pipe.exchange(Context::background(), statusRequest())),
              ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  {
    SCOPED_TRACE("no socket");
    HelperEndpoint e = helper_.endpoint();
    e.socketPath = dir_.path() + "/absent.sock";
    HelperPipe pipe(e, clock_, osRandom());
    EXPECT_EQ(failureCode(pipe.exchange(Context::background(), statusRequest())),
              ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  {
    SCOPED_TRACE("owned by someone else");
    ASSERT_EQ(::chown(helper_.socketPath().c_str(), 65534, 65534), 0);
    EXPECT_EQ(failureCode(status()), ErrorCode::COMPONENTS_UNAVAILABLE);
    // The owner is checked before dialling, so the fake sees no connection at all.
    EXPECT_EQ(helper_.connections(), 0u);
  }
  {
    // The socket is the expected user's, but root listens on it: the peer check refuses.
    SCOPED_TRACE("peer is not the service");
    HelperEndpoint e = helper_.endpoint();
    // Matches the owner set by the chown in the block above, so the check of the path passes and
    // only the peer's uid, still 0, is left to refuse.
    e.serviceUid = 65534;
    HelperPipe pipe(e, clock_, osRandom());
    EXPECT_EQ(failureCode(pipe.exchange(Context::background(), statusRequest())),
              ErrorCode::COMPONENTS_UNAVAILABLE);
    // The peer's uid is known only once connected, so this looks for requests and not for
    // connections.
    EXPECT_TRUE(helper_.requests().empty());
  }
}

// CANCELLED is expected whether the caller's context ended before the exchange or during it.
TEST_F(HelperPipeTest, EndedContextsAreCancelled) {
  {
    SCOPED_TRACE("ended before");
    CancelSource ended;
    ended.cancel();
    EXPECT_EQ(failureCode(pipe_.exchange(ended.context(), statusRequest())), ErrorCode::CANCELLED);
    EXPECT_EQ(helper_.connections(), 0u);
  }
  {
    SCOPED_TRACE("a helper that never answers the hello");
    Signal release;
    helper_.setHelloHook([&](protocol::Response&, const protocol::Request&) {
      release.wait(Context::background());
    });
    // 100 ms is far below the 11.5 s limit of "status", so it is the caller's context that ends
    // this exchange.
    CancelSource limited(Context::background(), clock_, milliseconds(100));
    EXPECT_EQ(failureCode(pipe_.exchange(limited.context(), statusRequest())), ErrorCode::CANCELLED);
    // The hook waits on a context that never ends, so it must be released before the helper is
    // stopped.
    release.fire();
    helper_.stop();  // its connection's thread still uses `release`
  }
}

// Each exchange ends at its action's limit, not a moment before, when the helper never answers:
// 1.8 s for a heartbeat, 120 s for "stage-update", 11.5 s for everything else.
TEST_F(HelperPipeTest, AnExchangeEndsExactlyAtItsActionsLimit) {
  struct Case {
    const char* action;
    Duration limit;
  };
  const Case cases[] = {
      {"heartbeat", milliseconds(1800)},
      {"stage-update", std::chrono::seconds(120)},
      {"status", milliseconds(11500)},
      {"stop", milliseconds(11500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Each case has its own fake clock and pipe, so time advanced for one limit does not count
    // towards the next.
    FakeClock clock;
    HelperPipe pipe(helper_.endpoint(), clock, osRandom());
    // Both signals are shared with the handler, which may still be running on the helper's thread
    // when this iteration has ended.
    auto received = std::make_shared<Signal>();
    auto release = std::make_shared<Signal>();
    helper_.setHandler([this, received, release](const protocol::Request& r) {
      received->fire();
      release->wait(Context::background());
      return helper_.reply(r, "Disconnected", true, true);
    });
    protocol::Request request;
    request.action = c.action;
    // A placeholder that differs from the expected CANCELLED, so a reply that was never assigned
    // would fail the last check.
    Result<protocol::Response> reply = ErrorCode::INVALID_INPUT;
    Signal answered;
    std::thread exchanging([&] {
      reply = pipe.exchange(Context::background(), request);
      // Fired after `reply` is written; the test reads `reply` only after the join, so the two
      // threads do not touch it at once.
      answered.fire();
    });
    // The test's own waits run on real time and give up after 20 s instead of hanging. The 120 s
    // case needs no such wait, because the fake clock jumps.
    SystemClock real;
    CancelSource bound(Context::background(), real, std::chrono::seconds(20));
    ASSERT_TRUE(received->wait(bound.context()));
    // Only the fake clock can end the wait now.
    clock.advance(c.limit - milliseconds(1));
    EXPECT_FALSE(answered.fired());
    // For a heartbeat 1799 ms have passed so far; this millisecond makes 1800, the limit itself.
    clock.advance(milliseconds(1));
    EXPECT_TRUE(answered.wait(bound.context()));
    // Released only after the exchange has ended, so the helper's answer cannot be what ended it.
    release->fire();
    exchanging.join();
    // The limit is part of the exchange's context, so running into it reads as CANCELLED and not
    // as a failure of the helper.
    EXPECT_EQ(failureCode(reply), ErrorCode::CANCELLED);
  }
  helper_.stop();  // its connections' threads use the signals above
}

TEST_F(HelperPipeTest, OversizedRequestIsRefusedBeforeItIsSent) {
  protocol::Request control;
  control.action = "control";
  protocol::ControlRequest http;
  http.url = "https://panel.test/";
  // The body alone is as long as the whole line may be, so the JSON around it pushes the request
  // over the limit.
  http.body.assign(protocol::kRequestLineLimit, 'x');
  control.http = std::move(http);
  EXPECT_EQ(failureCode(pipe_.exchange(Context::background(), std::move(control))),
            ErrorCode::COMPONENTS_UNAVAILABLE);
  EXPECT_TRUE(helper_.requests().empty());
}

TEST(HelperEndpointTest, ProductPaths) {
  // The slash at the end of the root must be dropped before "-service" is added:
  // "/opt/kestrove-network/" gives "/opt/kestrove-network-service", a directory beside the
  // application and not inside it.
  const HelperEndpoint e = helperEndpoint("/opt/kestrove-network/", "kestrove-network", "b");
  EXPECT_EQ(e.socketPath, "/run/kestrove-network.helper.v1");
  EXPECT_EQ(e.keyPath, "/opt/kestrove-network-service/server-public.pem");
  EXPECT_EQ(e.trustedRoot, "/");
  EXPECT_EQ(e.serviceUid, 0u);
}

}  // namespace
}  // namespace kestrove::desktop
