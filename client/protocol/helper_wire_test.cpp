/*
 * Pins the helper's wire format down to the byte: action and code names, the signed hello, request
 * and reply lines, and the checks on nodes and candidates. Typical tests build a well-formed
 * value, encode it, compare the text, decode it again without its line feed and run the matching
 * check. The refusal tests start from a valid value and spoil it, then compare the error code,
 * where an empty optional from failureCode stands for success. Decoding and checking are separate
 * stages, so a line can read well and still be refused by a later check. Expected strings are
 * written out in full, which means a changed member order or default fails here.
 */
#include "client/protocol/helper_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/base/testing/error_codes.h"
#include "client/base/testing/fake_random.h"
#include "client/protocol/testing/sample_candidate.h"

namespace kestrove::protocol {
namespace {

using testing::sampleCandidate;
using testing::vlessRealityNode;

constexpr std::string_view kProduct = "kestrove-network";
// As long as the all-zero build id used in the mismatch cases, so those are refused for their
// content and not for their length.
constexpr std::string_view kBuild = "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";
// Milliseconds, and fixed instead of read from a clock, so that the expiry cases can sit exactly
// on a limit or one millisecond past it.
constexpr std::int64_t kNow = 1'800'000'000'000;

TEST(HelperWire, NamesAndOrders) {
  EXPECT_EQ(helperSocketPath(kProduct), "/run/kestrove-network.helper.v1");
  // The position of each name is the numeric value of its Action, as the loop below compares the
  // two. An action that is added or moved needs the same change here, at the same index.
  constexpr std::string_view kActions[] = {"status",  "control", "stop",  "recover",
                                           "heartbeat", "stage-update", "prepare", "protect",
                                           "start", "probe", "commit"};
  for (std::size_t i = 0; i < kActionCount; ++i) {
    SCOPED_TRACE(kActions[i]);
    const auto action = parseAction(kActions[i]);
    // Fatal on failure, since the next lines dereference the optional.
    ASSERT_TRUE(action.has_value());
    EXPECT_EQ(static_cast<std::size_t>(*action), i);
    EXPECT_EQ(actionName(*action), kActions[i]);
  }
  // "hello" is no Action: a hello is judged by checkHello instead. The other entries show that
  // letter case counts, that the empty text has no action and that the hyphen in "stage-update"
  // cannot be an underscore.
  for (std::string_view other : {"hello", "Status", "STOP", "", "stage_update"}) {
    EXPECT_FALSE(parseAction(other).has_value()) << other;
  }
  EXPECT_EQ(parseSessionState("RecoveryRequired"), SessionState::RecoveryRequired);
  EXPECT_EQ(sessionStateName(SessionState::Disconnected), "Disconnected");
  EXPECT_FALSE(parseSessionState("connected").has_value());

  // Listed in the order of kWireCodes, because the two are compared index by index.
  constexpr std::string_view kCodes[] = {
      "CANCELLED",         "INVALID_INPUT",          "NO_COMPATIBLE_NODES",
      "PERMISSION_REQUIRED", "NETWORK_CONFLICT",     "COMPONENTS_UNAVAILABLE",
      "CONNECT_TIMEOUT",   "NETWORK_RECOVERY_REQUIRED", "UPDATE_VERIFY_FAILED",
      "UPDATE_DOWNLOAD_FAILED", "STORAGE_FAILED",    "CONTROL_UNAVAILABLE"};
  // Must stop the test on a mismatch: the loop runs to the size of kWireCodes and would otherwise
  // index past the end of kCodes.
  ASSERT_EQ(kWireCodes.size(), std::size(kCodes));
  for (std::size_t i = 0; i < kWireCodes.size(); ++i) EXPECT_EQ(codeName(kWireCodes[i]), kCodes[i]);
}

// ---- Tokens and the hello ---------------------------------------------------------------------

TEST(HelperWire, TokenForm) {
  // The source repeats these three bytes. A token takes 24 random bytes, so the pattern appears
  // eight times, giving 8 x 6 = 48 digits. The byte 0x01 shows that a leading zero is kept, and
  // 0xff that bytes above 0x7f are not sign-extended.
  FixedRandom random("\x01\xab\xff");
  const Result<std::string> token = newToken(random);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "01abff01abff01abff01abff01abff01abff01abff01abff");
  EXPECT_TRUE(validToken(*token));

  // A token must not be made up when the random source fails; the failure goes back to the caller.
  FailingRandom failing;
  EXPECT_FALSE(newToken(failing).ok());

  struct Case {
    std::string_view text;
    bool valid;
  };
  // The form is exactly 48 lower-case hex digits, so 47 and 49 digits are both refused, as is a
  // text of the right length that ends in "g".
  constexpr Case kCases[] = {
      {"0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef", false},  // upper case
      {"0123456789abcdef0123456789abcdef0123456789abcde", false},   // 47 digits
      {"0123456789abcdef0123456789abcdef0123456789abcdef0", false},
      {"3f1c2a9e-7b4d-4e8a-9c21-5d6e7f8a9b0c", false},  // the text form of a UUID
      {"0123456789abcdef0123456789abcdef0123456789abcdeg", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validToken(c.text), c.valid);
  }
}

TEST(HelperWire, HelloSignature) {
  const auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key.ok());
  const std::string challenge(48, 'c');
  // Four parts joined by line feeds, with none at the end: a fixed first line, the challenge, the
  // product and the build. Signer and verifier both have to produce these exact bytes, so any
  // change to the layout breaks peers that still use the old one.
  EXPECT_EQ(helloMessage(challenge, kProduct, kBuild),
            "kestrove-helper-v1\n" + challenge + "\nkestrove-network\n" + std::string(kBuild));

  const Result<std::string> signature = signHelloMessage(*key, challenge, kProduct, kBuild);
  ASSERT_TRUE(signature.ok());
  // An Ed25519 signature has 64 bytes, or 512 bits. At six bits a character that takes 86
  // characters, and the "==" that would pad it to 88 is left off.
  EXPECT_EQ(signature->size(), 86u);
  // "+" and "/" belong to the standard base64 alphabet and "=" is padding; the URL-safe form has
  // none of them.
  EXPECT_EQ(signature->find_first_of("=+/"), std::string::npos);
  const Ed25519PublicKey pub = key->publicKey();
  EXPECT_TRUE(verifyHelloSignature(pub, *signature, challenge, kProduct, kBuild));

  // Anything else that the message holds, or another key, fails the check.
  const std::string otherChallenge(48, 'd');
  // The signature stays the same while one input at a time changes, so each refusal can be put
  // down to that input alone.
  EXPECT_FALSE(verifyHelloSignature(pub, *signature, otherChallenge, kProduct, kBuild));
  EXPECT_FALSE(verifyHelloSignature(pub, *signature, challenge, "kestrove-other", kBuild));
  EXPECT_FALSE(
      verifyHelloSignature(pub, *signature, challenge, kProduct, std::string(64, '0')));
  const auto stranger = Ed25519PrivateKey::generate();
  ASSERT_TRUE(stranger.ok());
  EXPECT_FALSE(verifyHelloSignature(stranger->publicKey(), *signature, challenge, kProduct, kBuild));
  // Only the unpadded URL-safe text is read.
  EXPECT_FALSE(verifyHelloSignature(pub, *signature + "==", challenge, kProduct, kBuild));
  // 85 characters is 21 groups of four and one left over, a length that no base64 text can have.
  EXPECT_FALSE(verifyHelloSignature(pub, signature->substr(0, 85), challenge, kProduct, kBuild));

  // The helper signs only a challenge of the agreed form.
  EXPECT_EQ(failureCode(signHelloMessage(*key, "3f1c2a9e-7b4d-4e8a-9c21-5d6e7f8a9b0c", kProduct,
                                         kBuild)),
            ErrorCode::INVALID_INPUT);
}

TEST(HelperWire, HelloCheck) {
  const std::string challenge(48, 'a');
  struct Case {
    const char* name;
    // Applied to a hello that is already well formed, so each case spoils one member and leaves
    // the others valid.
    std::function<void(Request&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"well formed", [](Request&) {}, true},
      {"other action", [](Request& r) { r.action = "status"; }, false},
      {"protocol 2", [](Request& r) { r.protocol = 2; }, false},
      {"other product", [](Request& r) { r.productId = "kestrove-other"; }, false},
      {"no challenge", [](Request& r) { r.challenge.reset(); }, false},
      {"UUID challenge",
       [](Request& r) { r.challenge = "3f1c2a9e-7b4d-4e8a-9c21-5d6e7f8a9b0c"; }, false},
      {"upper-case challenge", [](Request& r) { r.challenge = std::string(48, 'A'); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so a change made by one does not reach the next.
    Request hello = newRequest(kHelloAction, "id-1", kProduct);
    hello.challenge = challenge;
    c.change(hello);
    // A hello is refused with INVALID_INPUT, whereas checkEnvelope answers a wrong protocol or
    // product with COMPONENTS_UNAVAILABLE.
    EXPECT_EQ(failureCode(checkHello(hello, kProduct)),
              c.accepted ? std::nullopt : std::optional(ErrorCode::INVALID_INPUT));
  }
}

// ---- Request lines ----------------------------------------------------------------------------

TEST(HelperWire, RequestLineIsCanonicalAndReadsBack) {
  // The expected line shows the rules of the encoding: members in alphabetical order at every
  // level, optional members left out when unset, and plain members such as "automatic", "ai" and
  // "pool" written even at their defaults.
  Request r = newRequest("prepare", "r1", kProduct);
  Candidate c;
  c.authorizedUntil = kNow + 1000;
  c.mode = "global";
  c.node.protocol = "trojan";
  c.node.host = "h.example";
  c.node.port = 443;
  c.node.credential = "pw";
  c.node.transport = "tcp";
  c.node.security = "tls";
  c.node.sni = "";  // set but empty: still written
  c.rules.schemaVersion = 2;
  // An engaged but empty list, which is why the expected text has "sections":[].
  c.rules.sections.emplace();
  r.candidate = c;
  r.ticket = "";  // "stop" without a ticket of its own sends an empty one
  const Result<std::string> line = encodeRequestLine(r);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line,
            R"({"action":"prepare","candidate":{"authorizedUntil":1800000001000,"automatic":false,)"
            R"("mode":"global","node":{"ai":false,"credential":"pw","host":"h.example","port":443,)"
            R"("protocol":"trojan","security":"tls","sni":"","transport":"tcp"},"pool":[],)"
            R"("rules":{"schemaVersion":2,"sections":[]}},"id":"r1",)"
            R"("productId":"kestrove-network","protocol":1,"ticket":""})"
            "\n");

  Request back;
  // decodeRequest takes the line without its line feed, so the last byte is cut off first.
  ASSERT_TRUE(decodeRequest(std::string_view(*line).substr(0, line->size() - 1), back).ok());
  ASSERT_TRUE(back.candidate.has_value());
  EXPECT_EQ(back.candidate->node, c.node);
  EXPECT_EQ(back.ticket, std::optional<std::string>(""));
  // Members that the line does not have stay unset instead of turning into zero or an empty
  // object, so a later check can tell "absent" from "empty".
  EXPECT_FALSE(back.authorizedUntil.has_value());
  EXPECT_FALSE(back.http.has_value());
}

TEST(HelperWire, RequestReading) {
  struct Case {
    const char* line;
    bool read;
  };
  // Reading judges form and types, not meaning: a negative authorizedUntil reads, and so do lines
  // with no action at all. A null is taken for "headers" but not for "ticket". The number
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. A candidate that is
  // not built is still parsed, which is why the repeated "port" is refused even under "status".
  constexpr Case kCases[] = {
      {R"({"protocol":1,"productId":"p","id":"x","action":"status"})", true},
      // Names are matched without regard to letter case.
      {R"({"Protocol":1,"PRODUCTID":"p","id":"x","Action":"status"})", true},
      {R"({"protocol":1,"action":"heartbeat","authorizedUntil":-5,"ticket":"t"})", true},
      {R"({"action":"status","extra":1})", false},                // undeclared member
      {R"({"action":"status","action":"stop"})", false},          // the same key twice
      {R"({"action":"status","ACTION":"stop"})", false},          // two members for one key
      {R"({"action":"status"} {"action":"stop"})", false},        // two values
      {R"({"protocol":1.0,"action":"status"})", false},           // integers only from integers
      {R"({"authorizedUntil":9223372036854775808})", false},      // beyond 64 bits
      {R"({"ticket":null})", false},
      {R"({"action":"prepare","candidate":{"node":{"port":"443"}}})", false},
      // Only "prepare" builds its candidate; for any other action it is only read.
      {R"({"action":"status","candidate":{"node":{"port":"443"}}})", true},
      {R"({"action":"status","candidate":{"node":{"port":443,"port":1}}})", false},
      {R"({"candidate":{"rules":{"sections":null}}})", true},
      {R"({"candidate":{"rules":{"schemaVersion":3}}})", true},  // judged later, not here
      {R"({"http":{"url":"https://a.example/","headers":null,"maxBytes":0}})", true},
      {R"({"http":{"headers":{"Accept":1}}})", false},
      {"[]", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    // A new object for each line, so members read from an earlier one cannot linger and hide a
    // failure.
    Request r;
    const Status s = decodeRequest(c.line, r);
    EXPECT_EQ(failureCode(s), c.read ? std::nullopt : std::optional(ErrorCode::INVALID_INPUT));
  }

  Request r;
  // The case of the key is ignored, but the value must still land in the declared member and keep
  // its own spelling.
  ASSERT_TRUE(decodeRequest(R"({"Action":"hello","CHALLENGE":"c"})", r).ok());
  EXPECT_EQ(r.action, "hello");
  EXPECT_EQ(r.challenge, std::optional<std::string>("c"));
}

// Reading a request builds no more than its checks can use: the candidate only for "prepare",
// and of each list one element past its limit, so the check still refuses it.
TEST(HelperWire, RequestReadingBuildsOnlyWhatTheActionUses) {
  // Makes the JSON text of one request, optionally with "candidate" moved to the front. The reader
  // then meets the candidate before it knows the action, and the result must be the same in both
  // orders.
  const auto line = [](const std::string& action, const Candidate& candidate, bool candidateFirst) {
    Request r = newRequest(action, "r1", "kestrove-network");
    r.candidate = candidate;
    std::string text = *EncodeJSON(r);
    if (candidateFirst) {
      // The same members with "candidate" ahead of "action".
      const std::size_t at = text.find(",\"candidate\":");
      // Members are sorted, so "id" directly follows "candidate" and marks its end.
      const std::size_t end = text.find(",\"id\":");
      const std::string member = text.substr(at + 1, end - at - 1);
      // For {"action":"status","candidate":X,"id":... the comma before "candidate" is at 18.
      // substr(1, 17) is then "action":"status", and the text from `end` on brings its own leading
      // comma, giving {"candidate":X,"action":"status","id":...
      text = "{" + member + "," + text.substr(1, at - 1) + text.substr(end);
    }
    return text;
  };
  Candidate sample = testing::sampleCandidate(kNow);
  Candidate crowded = sample;
  // Both this count and the 100 sections below must stay more than one above their limits, or
  // nothing would be cut off and the case would prove nothing.
  crowded.pool.assign(200, sample.node);
  crowded.rules.sections.emplace();
  for (int i = 0; i < 100; ++i) {
    crowded.rules.sections->push_back(RuleSection{"proxy", {"full:a.example"}, {}});
  }
  Candidate manyRules = sample;
  // The limits count over all sections together. The first section alone uses up the domain limit,
  // so the second supplies the one extra entry. Each section has a little over half of the address
  // limit, so that limit is crossed partway through the second section, and the third must add
  // nothing.
  manyRules.rules.sections = std::vector<RuleSection>(
      3, RuleSection{"direct", std::vector<std::string>(kMaxDomainRules, "full:a.example"),
                     std::vector<std::string>(kMaxAddressRules / 2 + 7, "10.0.0.1")});

  struct Case {
    const char* name;
    std::string line;
    bool built;
    // Also decides the expected outcome: a count above kMaxPoolNodes means that validateCandidate
    // must refuse the candidate.
    std::size_t pool;
    // Zero means that the number of sections is not compared.
    std::size_t sections;
  };
  const std::vector<Case> cases = {
      {"prepare", line("prepare", sample, false), true, sample.pool.size(), 0},
      {"prepare, candidate first", line("prepare", sample, true), true, sample.pool.size(), 0},
      {"status", line("status", sample, false), false, 0, 0},
      {"status, candidate first", line("status", sample, true), false, 0, 0},
      {"prepare with long lists", line("prepare", crowded, false), true, kMaxPoolNodes + 1,
       kMaxRuleSections + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    ASSERT_TRUE(decodeRequest(c.line, r).ok());
    EXPECT_EQ(r.candidate.has_value(), c.built);
    // Without a candidate there is nothing to measure, and the lines below would dereference an
    // empty optional.
    if (!c.built) continue;
    EXPECT_EQ(r.candidate->pool.size(), c.pool);
    if (c.sections != 0) {
      EXPECT_EQ(r.candidate->rules.sections->size(), c.sections);
    }
    // What was kept still makes the check refuse what was sent.
    EXPECT_EQ(failureCode(validateCandidate(r.candidate, kNow)),
              c.pool > kMaxPoolNodes ? std::optional(ErrorCode::INVALID_INPUT) : std::nullopt);
  }

  // Rules over the whole rule set: one past each limit is built in all, and the check refuses.
  Request r;
  ASSERT_TRUE(decodeRequest(line("prepare", manyRules, false), r).ok());
  std::size_t domains = 0;
  std::size_t addresses = 0;
  for (const RuleSection& section : *r.candidate->rules.sections) {
    domains += section.domains.size();
    addresses += section.ips.size();
  }
  // One past the limit is the least that still lets check() see an excess. Cutting at the limit
  // itself would turn an oversized rule set into an acceptable one without a word.
  EXPECT_EQ(domains, kMaxDomainRules + 1);
  EXPECT_EQ(addresses, kMaxAddressRules + 1);
  EXPECT_EQ(failureCode(r.candidate->rules.check()), ErrorCode::INVALID_INPUT);

  // More headers than a relay takes: one more is built, and the relay refuses the request.
  Request control = newRequest("control", "r2", "kestrove-network");
  // Both the relay request and its header map are optional, so each has to be engaged before a
  // header can be added.
  control.http.emplace();
  control.http->headers.emplace();
  // The keys run from h100 to h139, all distinct, so the map really holds 40 entries. That number
  // has to stay above kMaxControlHeaders + 1 for the cut to show.
  for (int i = 0; i < 40; ++i) (*control.http->headers)["h" + std::to_string(100 + i)] = "v";
  Request back;
  ASSERT_TRUE(decodeRequest(*EncodeJSON(control), back).ok());
  EXPECT_EQ(back.http->headers->size(), kMaxControlHeaders + 1);
}

TEST(HelperWire, EnvelopeCheck) {
  // 128 bytes is the longest id accepted.
  Request r = newRequest("status", std::string(128, 'i'), kProduct);
  EXPECT_TRUE(checkEnvelope(r, kProduct).ok());
  r.id.push_back('i');  // 129 bytes
  EXPECT_EQ(failureCode(checkEnvelope(r, kProduct)), ErrorCode::COMPONENTS_UNAVAILABLE);
  // Starts over from a valid request; with the 129-byte id still in place, the wrong protocol
  // would not be what is tested.
  r = newRequest("status", "x", kProduct);
  r.protocol = 2;
  EXPECT_EQ(failureCode(checkEnvelope(r, kProduct)), ErrorCode::COMPONENTS_UNAVAILABLE);
  r = newRequest("status", "x", "kestrove-other");
  EXPECT_EQ(failureCode(checkEnvelope(r, kProduct)), ErrorCode::COMPONENTS_UNAVAILABLE);
}

TEST(HelperWire, LineLimitsOnWriting) {
  // A hello must fit its 2048 bytes; a request its 35,651,584.
  Request hello = newRequest(kHelloAction, "", kProduct);
  // Measures the line with an empty id, its line feed included. Each "i" then adds exactly one
  // byte, as it needs no escape.
  // {"action":"hello","id":"","productId":"kestrove-network","protocol":1} and the line feed make
  // 71 bytes, which leaves 1977 of the 2048 for the id.
  const std::size_t fixed = encodeRequestLine(hello)->size();
  hello.id.assign(kHelloLineLimit - fixed, 'i');
  ASSERT_TRUE(encodeRequestLine(hello).ok());
  EXPECT_EQ(encodeRequestLine(hello)->size(), kHelloLineLimit);
  hello.id.push_back('i');
  // One byte over fails in the encoder, so an overlong line is never handed back for sending.
  EXPECT_EQ(failureCode(encodeRequestLine(hello)), ErrorCode::INVALID_INPUT);

  // The action picks the limit: only a hello is held to the small one here, and this request may
  // fill the large one.
  Request big = newRequest("stage-update", "", kProduct);
  // Set to empty before measuring, so that the member's key and quotes are already counted in
  // `base`. Left unset, it would be missing from the line, and filling it later would overshoot
  // the limit.
  big.releaseEnvelope = "";
  const std::size_t base = encodeRequestLine(big)->size();
  big.releaseEnvelope->assign(kRequestLineLimit - base, 'e');
  ASSERT_TRUE(encodeRequestLine(big).ok());
  EXPECT_EQ(encodeRequestLine(big)->size(), kRequestLineLimit);
  big.releaseEnvelope->push_back('e');
  EXPECT_EQ(failureCode(encodeRequestLine(big)), ErrorCode::INVALID_INPUT);
}

// ---- Replies ----------------------------------------------------------------------------------

Response sampleResponse() {
  Response r;
  // The angle brackets make the encoder's escaping visible in the expected lines.
  r.id = "r<1>";
  r.productId = std::string(kProduct);
  r.buildId = std::string(kBuild);
  r.version = "0.2.1";
  r.state = "Disconnected";
  r.ready = true;
  return r;
}

TEST(HelperWire, ResponseLine) {
  Response r = sampleResponse();
  Result<std::string> line = encodeResponseLine(r);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, R"({"id":"r\u003c1\u003e","ok":true,"protocol":1,"productId":"kestrove-network",)"
                   R"("buildId":")" + std::string(kBuild) +
                       R"(","version":"0.2.1","state":"Disconnected","ready":true,"owned":false})"
                       "\n");

  // Now the optional members are filled in, to fix their places: "signature" comes first, "error"
  // directly after "ok", and "ticket", "proof" and "http" at the end.
  r.signature = "sig";
  r.ok = false;
  r.error = "NETWORK_CONFLICT";
  r.ticket = "t";
  r.proof = Proof{true, false, true, false};
  r.http = ControlResponse{404, {{"content-type", "text/html"}}, "<p>&</p>"};
  line = encodeResponseLine(r);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, R"({"signature":"sig","id":"r\u003c1\u003e","ok":false,"error":"NETWORK_CONFLICT",)"
                   R"("protocol":1,"productId":"kestrove-network","buildId":")" +
                       std::string(kBuild) +
                       R"(","version":"0.2.1","state":"Disconnected","ready":true,"owned":false,)"
                       R"("ticket":"t","proof":{"tcp":true,"udp":false,"dns":true,"ipv6":false},)"
                       R"("http":{"status":404,"headers":{"content-type":"text/html"},)"
                       R"("body":"\u003cp\u003e\u0026\u003c/p\u003e"}})"
                       "\n");

  Response back;
  ASSERT_TRUE(decodeResponse(std::string_view(*line).substr(0, line->size() - 1), back).ok());
  EXPECT_EQ(back.http, r.http);
  EXPECT_EQ(back.proof, r.proof);
  EXPECT_EQ(back.id, "r<1>");
  // Passes although `ok` is false and the signature is only "sig". This check is about whether the
  // reply belongs to the request and the expected peer, by id, protocol, product and build; it
  // does not judge the outcome or the signature.
  EXPECT_TRUE(checkResponse(back, "r<1>", kProduct, kBuild).ok());
}

TEST(HelperWire, ResponseReadingAndCheck) {
  const std::string good = *encodeResponseLine(sampleResponse());
  const std::string body = good.substr(0, good.size() - 1);
  Response r;
  ASSERT_TRUE(decodeResponse(body, r).ok());

  struct Edit {
    const char* name;
    // Has to occur in the encoded sample: a failed find gives npos, and replace then throws.
    std::string from;
    std::string to;
  };
  // Replies are read more strictly than requests: a missing "version" is an error, and "OK" is not
  // taken for "ok", where a request would match its keys in any case.
  const Edit refused[] = {
      {"no version", R"("version":"0.2.1",)", ""},
      {"undeclared member", R"("ok":true)", R"("ok":true,"extra":1)"},
      {"key in another case", R"("ok":true)", R"("OK":true)"},
  };
  for (const Edit& e : refused) {
    SCOPED_TRACE(e.name);
    std::string text = body;
    text.replace(text.find(e.from), e.from.size(), e.to);
    // Kept apart from `r`, which must remain the well-formed reply for the checks after the loop.
    Response out;
    EXPECT_EQ(failureCode(decodeResponse(text, out)), ErrorCode::INVALID_INPUT);
  }

  EXPECT_EQ(failureCode(checkResponse(r, "other", kProduct, kBuild)),
            ErrorCode::COMPONENTS_UNAVAILABLE);
  EXPECT_EQ(failureCode(checkResponse(r, "r<1>", "kestrove-other", kBuild)),
            ErrorCode::COMPONENTS_UNAVAILABLE);
  EXPECT_EQ(failureCode(checkResponse(r, "r<1>", kProduct, std::string(64, '0'))),
            ErrorCode::COMPONENTS_UNAVAILABLE);
  // Changes the reply itself rather than the expected values, so it has to come after the
  // comparisons that rely on an otherwise valid `r`.
  r.protocol = 2;
  EXPECT_EQ(failureCode(checkResponse(r, "r<1>", kProduct, kBuild)),
            ErrorCode::COMPONENTS_UNAVAILABLE);
}

// ---- Node and candidate checks ----------------------------------------------------------------

struct NodeCase {
  const char* name;
  // Called when the case runs, so each case gets a node of its own.
  std::function<Node()> make;
  // Empty when the node must be accepted.
  std::optional<ErrorCode> code;
};

// Takes the node by value, so the change is made to a copy, which is returned for use inside a
// single expression.
Node with(Node n, const std::function<void(Node&)>& change) {
  change(n);
  return n;
}

TEST(HelperWire, NodeValidation) {
  using namespace testing;
  const auto reality = [](const std::function<void(Node&)>& f) { return with(vlessRealityNode(), f); };
  const auto trojan = [](const std::function<void(Node&)>& f) { return with(trojanNode(), f); };
  const auto vmess = [](const std::function<void(Node&)>& f) { return with(vmessNode(), f); };
  const auto ss = [](const std::function<void(Node&)>& f) { return with(shadowsocksNode(), f); };
  constexpr auto kNCN = ErrorCode::NO_COMPATIBLE_NODES;
  constexpr auto kII = ErrorCode::INVALID_INPUT;
  // INVALID_INPUT means a malformed node; NO_COMPATIBLE_NODES means a well-formed one that cannot
  // be used. Hence "grpc", no known transport, gives the first, while "ws" under trojan gives the
  // second. Lengths are probed at their edges: a REALITY key is 32 bytes in 43 unpadded
  // characters, so dropping one leaves 42, and a short id of 18 digits is even but too long. The
  // path with NUL passes its length of 3 explicitly, as the string would otherwise end before the
  // NUL.
  const NodeCase cases[] = {
      {"vless reality", [] { return vlessRealityNode(); }, std::nullopt},
      {"vless tls ws", [] { return vlessTLSNode(); }, std::nullopt},
      {"vmess", [] { return vmessNode(); }, std::nullopt},
      {"trojan", [] { return trojanNode(); }, std::nullopt},
      {"shadowsocks", [] { return shadowsocksNode(); }, std::nullopt},
      // Step 1: the shape of the node.
      {"port 0", [&] { return trojan([](Node& n) { n.port = 0; }); }, kII},
      {"port 65536", [&] { return trojan([](Node& n) { n.port = 65536; }); }, kII},
      {"port 65535", [&] { return trojan([](Node& n) { n.port = 65535; }); }, std::nullopt},
      {"host with a bad label", [&] { return trojan([](Node& n) { n.host = "a..b"; }); }, kII},
      {"host with a zone", [&] { return trojan([](Node& n) { n.host = "fe80::1%eth0"; }); }, kII},
      {"empty credential", [&] { return trojan([](Node& n) { n.credential.clear(); }); }, kII},
      {"credential of 2048 bytes",
       [&] { return trojan([](Node& n) { n.credential.assign(2048, 'p'); }); }, std::nullopt},
      {"credential of 2049 bytes",
       [&] { return trojan([](Node& n) { n.credential.assign(2049, 'p'); }); }, kII},
      {"transport grpc", [&] { return trojan([](Node& n) { n.transport = "grpc"; }); }, kII},
      // Steps 2 to 5: what the session cannot carry.
      {"unknown fingerprint", [&] { return trojan([](Node& n) { n.fingerprint = "opera"; }); }, kNCN},
      {"tls without a server name", [&] { return trojan([](Node& n) { n.sni.reset(); }); }, kNCN},
      {"trojan over ws", [&] { return trojan([](Node& n) { n.transport = "ws"; }); }, kNCN},
      {"trojan without tls", [&] { return trojan([](Node& n) { n.security = "none"; }); }, kNCN},
      {"vless tls with vision",
       [] { return with(vlessTLSNode(), [](Node& n) { n.flow = "xtls-rprx-vision"; }); }, kNCN},
      {"vless tls with an empty flow",
       [] { return with(vlessTLSNode(), [](Node& n) { n.flow = ""; }); }, std::nullopt},
      {"vless without security",
       [&] { return reality([](Node& n) { n.security = "none"; }); }, kNCN},
      {"vless with a non-UUID id",
       [&] { return reality([](Node& n) { n.credential = "not-a-uuid"; }); }, kNCN},
      {"reality over ws", [&] { return reality([](Node& n) { n.transport = "ws"; }); }, kNCN},
      {"reality key of 42",
       [&] { return reality([](Node& n) { n.publicKey = n.publicKey->substr(1); }); }, kNCN},
      {"reality key with +",
       [&] { return reality([](Node& n) { (*n.publicKey)[0] = '+'; }); }, kNCN},
      {"reality short id odd", [&] { return reality([](Node& n) { n.shortId = "abc"; }); }, kNCN},
      {"reality short id of 18",
       [&] { return reality([](Node& n) { n.shortId = std::string(18, 'a'); }); }, kNCN},
      {"reality short id upper case",
       [&] { return reality([](Node& n) { n.shortId = "ABCDEF0123456789"; }); }, std::nullopt},
      {"reality without short id", [&] { return reality([](Node& n) { n.shortId.reset(); }); },
       std::nullopt},
      {"reality other flow",
       [&] { return reality([](Node& n) { n.flow = "xtls-rprx-vision-udp443"; }); }, kNCN},
      {"vmess over tcp", [&] { return vmess([](Node& n) { n.transport = "tcp"; }); }, kNCN},
      {"vmess cipher", [&] { return vmess([](Node& n) { n.method = "aes-256-cfb"; }); }, kNCN},
      {"vmess auto", [&] { return vmess([](Node& n) { n.method = "auto"; }); }, std::nullopt},
      {"ws path without slash", [&] { return vmess([](Node& n) { n.wsPath = "v"; }); }, kNCN},
      {"ws path with a line feed", [&] { return vmess([](Node& n) { n.wsPath = "/v\n"; }); }, kNCN},
      {"ws path with NUL",
       [&] { return vmess([](Node& n) { n.wsPath = std::string("/v\0", 3); }); }, kNCN},
      {"ws path of 2049",
       [&] { return vmess([](Node& n) { n.wsPath = "/" + std::string(2048, 'p'); }); }, kNCN},
      {"ws without a host", [&] { return vmess([](Node& n) { n.wsHost.reset(); }); }, kNCN},
      {"shadowsocks without method", [&] { return ss([](Node& n) { n.method.reset(); }); }, kNCN},
      {"shadowsocks over tls", [&] { return ss([](Node& n) { n.security = "tls"; }); }, kNCN},
      {"unknown protocol", [&] { return ss([](Node& n) { n.protocol = "socks"; }); }, kNCN},
      {"protocol in capitals", [&] { return trojan([](Node& n) { n.protocol = "Trojan"; }); }, kNCN},
  };
  for (const NodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A named, mutable node is needed because validateNode may write to it: it fills in the
    // default fingerprint.
    Node node = c.make();
    EXPECT_EQ(failureCode(validateNode(node)), c.code);
  }
}

TEST(HelperWire, EmptyFingerprintBecomesTheDefault) {
  // Unset and set-but-empty must end the same way, so code that runs after validation finds a
  // fingerprint in both cases.
  for (const std::optional<std::string>& given : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Node node = testing::vlessRealityNode();
    node.fingerprint = given;
    ASSERT_TRUE(validateNode(node).ok());
    EXPECT_EQ(node.fingerprint, std::optional<std::string>("hellochrome_120"));
  }
}

TEST(HelperWire, CandidateValidation) {
  using testing::trojanNode;
  struct Case {
    const char* name;
    // Receives the optional itself and not the candidate, so that a case can also remove the
    // candidate altogether.
    std::function<void(std::optional<Candidate>&)> change;
    std::optional<ErrorCode> code;
  };
  // The end of authorisation must be later than now and at most kMaxAuthorizedAheadMs ahead, that
  // limit included: 7 days are 604,800,000 ms, and with 2000 more it is 604,802,000. The largest
  // 64-bit value is there to show that the comparison holds at the end of the range.
  const Case cases[] = {
      {"sample", [](auto&) {}, std::nullopt},
      {"absent", [](auto& c) { c.reset(); }, ErrorCode::INVALID_INPUT},
      {"mode Rule", [](auto& c) { c->mode = "Rule"; }, ErrorCode::INVALID_INPUT},
      {"mode global", [](auto& c) { c->mode = "global"; }, std::nullopt},
      {"authorised until now", [](auto& c) { c->authorizedUntil = kNow; },
       ErrorCode::INVALID_INPUT},
      {"one millisecond ahead", [](auto& c) { c->authorizedUntil = kNow + 1; }, std::nullopt},
      {"7 days and 2000 ms ahead",
       [](auto& c) { c->authorizedUntil = kNow + kMaxAuthorizedAheadMs; }, std::nullopt},
      {"one millisecond more",
       [](auto& c) { c->authorizedUntil = kNow + kMaxAuthorizedAheadMs + 1; },
       ErrorCode::INVALID_INPUT},
      {"the largest end",
       [](auto& c) { c->authorizedUntil = std::numeric_limits<std::int64_t>::max(); },
       ErrorCode::INVALID_INPUT},
      {"63 pool nodes", [&](auto& c) { c->pool.assign(63, trojanNode()); }, std::nullopt},
      {"64 pool nodes", [&](auto& c) { c->pool.assign(64, trojanNode()); },
       ErrorCode::INVALID_INPUT},
      // The first failing node decides, and the rules come last.
      {"bad pool node",
       [&](auto& c) {
         c->pool.assign(3, trojanNode());
         // Node 1 is incompatible and node 2 malformed. NO_COMPATIBLE_NODES shows that each node
         // is checked completely before the next; checking the shape of all nodes first would give
         // INVALID_INPUT.
         c->pool[1].transport = "ws";
         c->pool[2].port = 0;
       },
       ErrorCode::NO_COMPATIBLE_NODES},
      {"bad node before bad rules",
       [](auto& c) {
         c->node.port = 0;
         c->rules.schemaVersion = 3;
       },
       ErrorCode::INVALID_INPUT},
      {"incompatible node before bad rules",
       [](auto& c) {
         // The two faults have different codes, so the result tells which was found first: bad
         // rules would give INVALID_INPUT.
         c->node.fingerprint = "opera";
         c->rules.schemaVersion = 3;
       },
       ErrorCode::NO_COMPATIBLE_NODES},
      {"bad rules", [](auto& c) { c->rules.sections->at(0).target = "Proxy"; },
       ErrorCode::INVALID_INPUT},
      {"no sections", [](auto& c) { c->rules.sections.reset(); }, std::nullopt},
      {"a zone in a bare address",
       [](auto& c) { c->rules.sections->at(0).ips = {"fe80::1%3"}; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Candidate> candidate = sampleCandidate(kNow);
    c.change(candidate);
    EXPECT_EQ(failureCode(validateCandidate(candidate, kNow)), c.code);
  }

  // The replacement of an empty fingerprint reaches the pool nodes too.
  std::optional<Candidate> candidate = sampleCandidate(kNow);
  // Makes sure that index 0 exists, whatever pool the sample comes with.
  candidate->pool.push_back(trojanNode());
  candidate->pool[0].fingerprint.reset();
  ASSERT_TRUE(validateCandidate(candidate, kNow).ok());
  // Validation changes the candidate in place, so the caller must go on with this object and not
  // with a copy taken earlier.
  EXPECT_EQ(candidate->pool[0].fingerprint, std::optional<std::string>("hellochrome_120"));
}

TEST(HelperWire, UUIDForm) {
  // The form is 36 characters, hex digits in groups of 8, 4, 4, 4 and 12 with hyphens between
  // them. Upper case is accepted, unlike in a token. Missing hyphens, a missing digit, an
  // underscore for a hyphen and surrounding braces are each refused.
  EXPECT_TRUE(validUUID("3f1c2a9e-7b4d-4e8a-9c21-5d6e7f8a9b0c"));
  EXPECT_TRUE(validUUID("3F1C2A9E-7B4D-4E8A-9C21-5D6E7F8A9B0C"));
  EXPECT_FALSE(validUUID("3f1c2a9e7b4d4e8a9c215d6e7f8a9b0c"));
  EXPECT_FALSE(validUUID("3f1c2a9e-7b4d-4e8a-9c21-5d6e7f8a9b0"));
  EXPECT_FALSE(validUUID("3f1c2a9e-7b4d-4e8a-9c21_5d6e7f8a9b0c"));
  EXPECT_FALSE(validUUID("{3f1c2a9e-7b4d-4e8a-9c21-5d6e7f8a9b0}"));
}

}  // namespace
}  // namespace kestrove::protocol
