#include "client/desktop/core/telemetry/telemetry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_writer.h"
#include "client/base/mutex.h"
#include "client/base/task_group.h"
#include "client/base/testing/fake_random.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/http/testing/fake_transport.h"
#include "client/base/testing/scratch_dir.h"
#include "client/base/testing/error_codes.h"

namespace kestrove::desktop {
namespace {

using testing::FakeTransport;

JSONValue num(std::string text) {
  return JSONValue::number(std::move(text));
}
JSONValue str(std::string text) {
  return JSONValue::string(std::move(text));
}

std::string encoded(const JSONValue& v) {
  Result<std::string> text = EncodeJSON(v);
  return text.ok() ? *text : "<unwritable>";
}

// The "n" member of an event, as text.
std::string nOf(const JSONValue& event) {
  const JSONValue* n = event.find("n");
  return n != nullptr && n->isNumber() ? n->numberText() : "<none>";
}

JSONValue numbered(int n) {
  return JSONValue::object({{"n", num(std::to_string(n))}});
}

// Counts the sender's waits, so a test moves the fake clock only once the sender is waiting.
class WaitCounter {
 public:
  void bump() {
    {
      MutexLock lock(mu_);
      ++count_;
    }
    cv_.notifyAll();
  }
  // The real-time bound only keeps a broken test from hanging.
  bool reached(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    MutexLock lock(mu_);
    while (count_ < n) {
      if (!cv_.waitUntil(lock, until)) return count_ >= n;
    }
    return true;
  }
  int count() {
    MutexLock lock(mu_);
    return count_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ KN_GUARDED_BY(mu_) = 0;
};

class TelemetryTest : public ::testing::Test {
 protected:
  std::shared_ptr<Telemetry> make(std::vector<std::string> feeds = {
                                      "https://t1.kestrove.net/feed",
                                      "https://t2.kestrove.net/feed"}) {
    BuildConfig build;
    build.updateFeedUrls = std::move(feeds);
    TelemetryOptions options;
    options.random = &random_;
    options.senderWaits = [this] { waits_.bump(); };
    return NewTelemetry(path(), transport_, identity(), build, clock_, options);
  }
  TelemetryIdentity identity() {
    return [] { return TelemetryInfo{"user@example.com", "1.2.3", "linux", "x64", "Debian 12"}; };
  }
  std::string path() const { return dir_.file("data/telemetry.json"); }
  // The queue as stored, or an empty queue when the file does not decode.
  TelemetryQueue stored() const {
    Result<TelemetryQueue> q = DecodeTelemetryQueue(readFile(path()));
    return q.ok() ? *q : TelemetryQueue{};
  }
  void writeStored(const std::string& text) {
    std::filesystem::create_directories(dir_.file("data"));
    std::ofstream(path(), std::ios::binary) << text;
  }
  // The events of a request body.
  static std::vector<JSONValue> sentEvents(const HTTPRequest& request) {
    Result<JSONValue> body = StrictJSON(request.Body, request.Body.size(), kPlainJSON);
    if (!body.ok() || body->find("events") == nullptr) return {};
    return body->find("events")->items();
  }

  ScratchDir dir_;
  FakeClock clock_;
  FixedRandom random_{"telemetry-install-id"};
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>(FakeTransport::response(204));
  WaitCounter waits_;
};

// ---- Events -----------------------------------------------------------------------------------

TEST_F(TelemetryTest, RecordStampsAndKeepsValidEventsDropsOthers) {
  JSONValue::Object many;
  for (int i = 0; i < 38; ++i) many.emplace_back("m" + std::to_string(i), JSONValue::boolean(true));
  JSONValue::Object tooMany = many;
  tooMany.emplace_back("m38", JSONValue());
  struct Case {
    const char* name;
    JSONValue fields;
    bool kept;
  };
  const Case cases[] = {
      {"flat values",
       JSONValue::object({{"a", JSONValue()},
                          {"b", JSONValue::boolean(false)},
                          {"c", num("1.5")},
                          {"d", str("text")}}),
       true},
      {"no fields", JSONValue(), true},
      {"40 members with type and at", JSONValue::object(many), true},
      {"41 members", JSONValue::object(tooMany), false},
      {"list value", JSONValue::object({{"a", JSONValue::array({num("1")})}}), false},
      {"nested object", JSONValue::object({{"a", JSONValue::object({{"b", num("1")}})}}), false},
      {"name beginning with a digit", JSONValue::object({{"1a", num("1")}}), false},
      {"name beginning with _", JSONValue::object({{"_a", num("1")}}), false},
      {"name with a hyphen", JSONValue::object({{"a-b", num("1")}}), false},
      {"name of 32 characters", JSONValue::object({{"a" + std::string(31, 'b'), num("1")}}), true},
      {"name of 33 characters", JSONValue::object({{"a" + std::string(32, 'b'), num("1")}}), false},
      {"invalid UTF-8 text", JSONValue::object({{"a", str("x\xff")}}), false},
      {"lone surrogate form", JSONValue::object({{"a", str("\xed\xa0\x80")}}), true},
      {"number beyond a double", JSONValue::object({{"a", num("1e400")}}), false},
      {"integer beyond 2^53 - 1", JSONValue::object({{"a", num("9007199254740993")}}), false},
      {"not a number", JSONValue::object({{"a", num("0x10")}}), false},
      {"fields not an object", JSONValue::array(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    auto telemetry = make();
    clock_.advance(std::chrono::milliseconds(7));
    telemetry->Record("kind", c.fields, false);
    std::vector<JSONValue> events = telemetry->Recent(10);
    ASSERT_EQ(events.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(*events[0].find("type"), str("kind"));
    EXPECT_EQ(*events[0].find("at"), num(std::to_string(clock_.wallMs())));
  }
}

TEST_F(TelemetryTest, RecordedTypeAndTimeReplaceTheCallersOwn) {
  auto telemetry = make();
  telemetry->Record("real", JSONValue::object({{"type", str("fake")}, {"at", num("1")}}), false);
  ASSERT_EQ(telemetry->Recent(1).size(), 1u);
  EXPECT_EQ(encoded(telemetry->Recent(1)[0]),
            "{\"at\":" + std::to_string(clock_.wallMs()) + ",\"type\":\"real\"}");
}

TEST(NormalizeEvent, NumbersBecomeDoublesAndLongTextsAreCutOnCharacterBoundaries) {
  std::string threeByte;
  for (int i = 0; i < 200; ++i) threeByte += "\xe4\xb8\xad";  // 600 bytes
  const std::string ascii(600, 'a');
  JSONValue fields = JSONValue::object({{"i", num("5")},
                                        {"f", num("1.50")},
                                        {"e", num("1e2")},
                                        {"z", num("-0")},
                                        {"big", num("9007199254740993")},
                                        {"cjk", str(threeByte)},
                                        {"ascii", str(ascii)},
                                        {"short", str("ok")},
                                        {"flag", JSONValue::boolean(true)}});
  JSONValue out = normalizeEvent(fields);
  EXPECT_EQ(out.find("i")->numberText(), "5");
  EXPECT_EQ(out.find("f")->numberText(), "1.5");
  EXPECT_EQ(out.find("e")->numberText(), "100");
  EXPECT_EQ(out.find("z")->numberText(), "0");
  EXPECT_EQ(out.find("big")->numberText(), "9007199254740992");
  EXPECT_EQ(out.find("cjk")->stringValue(), threeByte.substr(0, 510));
  EXPECT_EQ(out.find("ascii")->stringValue(), ascii.substr(0, 512));
  EXPECT_EQ(out.find("short")->stringValue(), "ok");
  EXPECT_TRUE(out.find("flag")->booleanValue());
  EXPECT_FALSE(validEvent(out)) << "2^53 is beyond the integers a document may hold";
  out.set("big", num("1"));
  EXPECT_TRUE(validEvent(out));
}

TEST_F(TelemetryTest, TheThousandAndFirstEventDropsTheOldest) {
  auto telemetry = make();
  for (int i = 0; i < 1001; ++i) telemetry->Record("e", numbered(i), false);
  std::vector<JSONValue> events = telemetry->Recent(5000);
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(nOf(events.front()), "1");
  EXPECT_EQ(nOf(events.back()), "1000");
  std::vector<JSONValue> last = telemetry->Recent(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(nOf(last[0]), "999");
}

// ---- The queue file ---------------------------------------------------------------------------

TEST_F(TelemetryTest, AFreshInstanceLoadsWhatWasSaved) {
  std::string install;
  {
    auto telemetry = make();
    install = telemetry->Install();
    EXPECT_EQ(install.size(), 36u);
    for (int i = 0; i < 3; ++i) telemetry->Record("e", numbered(i), false);
    telemetry->Persist();
  }
  EXPECT_EQ(modeOf(path()), 0600u);
  auto restarted = make();
  EXPECT_EQ(restarted->Install(), install);
  std::vector<JSONValue> events = restarted->Recent(10);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(nOf(events[0]), "0");
  EXPECT_EQ(nOf(events[2]), "2");
}

TEST_F(TelemetryTest, ANewInstallIdIsSavedEvenBeforeAnyEvent) {
  std::string install;
  {
    auto telemetry = make();
    install = telemetry->Install();
    telemetry->Persist();
  }
  EXPECT_EQ(stored().install, install);
  EXPECT_EQ(make()->Install(), install);
}

TEST_F(TelemetryTest, AFileThatCannotBeUsedGivesAnEmptyQueueAndANewInstallId) {
  const std::string event = R"({"type":"e","at":1})";
  std::string thousandAndOne;
  for (int i = 0; i < 1001; ++i) thousandAndOne += (i ? "," : "") + event;
  struct Case {
    const char* name;
    std::string text;
    bool usable;
  };
  const Case cases[] = {
      {"valid", R"({"install":"kept-id","events":[)" + event + "]}", true},
      {"unknown members and null events",
       R"({"install":"kept-id","events":null,"extra":{"deep":[1,2]}})", true},
      {"not JSON", "{\"install\":", false},
      {"not an object", "[]", false},
      {"install not a text", R"({"install":5,"events":[]})", false},
      {"install of 65 characters", R"({"install":")" + std::string(65, 'a') + R"(","events":[]})",
       false},
      {"event with a list", R"({"install":"x","events":[{"type":"e","l":[1]}]})", false},
      {"event not an object", R"({"install":"x","events":[1]})", false},
      {"empty event", R"({"install":"x","events":[{}]})", false},
      {"1001 events", R"({"install":"x","events":[)" + thousandAndOne + "]}", false},
      {"repeated member", R"({"install":"x","install":"y","events":[]})", false},
      {"larger than 4 MiB",
       R"({"install":"x","events":[],"pad":")" + std::string(4194304, 'p') + "\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeStored(c.text);
    auto telemetry = make();
    if (c.usable) {
      EXPECT_EQ(telemetry->Install(), "kept-id");
    } else {
      EXPECT_NE(telemetry->Install(), "x");
      EXPECT_EQ(telemetry->Install().size(), 36u);
      EXPECT_TRUE(telemetry->Recent(10).empty());
    }
  }
}

TEST(TelemetryQueueFile, AQueueTooLargeForTheReaderLosesItsOldestEventsInTheFile) {
  std::vector<JSONValue> events;
  for (int i = 0; i < 5; ++i) {
    events.push_back(
        JSONValue::object({{"n", num(std::to_string(i))}, {"t", str(std::string(100, 'x'))}}));
  }
  const std::string all = EncodeTelemetryQueue("id", events);
  Result<TelemetryQueue> whole = DecodeTelemetryQueue(all);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->events.size(), 5u);

  const std::string cut = EncodeTelemetryQueue("id", events, all.size() - 1);
  EXPECT_LE(cut.size(), all.size() - 1);
  Result<TelemetryQueue> kept = DecodeTelemetryQueue(cut);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->events.size(), 4u);
  EXPECT_EQ(nOf(kept->events.front()), "1");

  Result<TelemetryQueue> none = DecodeTelemetryQueue(EncodeTelemetryQueue("id", events, 10));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->events.empty());
}

TEST_F(TelemetryTest, SavesWhenUrgentOrWhenTheLastSaveIsOlderThan15Seconds) {
  auto telemetry = make();
  telemetry->Record("e", numbered(0), false);  // never saved before: saved now
  EXPECT_EQ(stored().events.size(), 1u);
  clock_.advance(std::chrono::seconds(15));
  telemetry->Record("e", numbered(1), false);  // exactly 15 s: not yet
  EXPECT_EQ(stored().events.size(), 1u);
  telemetry->Record("e", numbered(2), true);  // urgent: at once
  EXPECT_EQ(stored().events.size(), 3u);
  clock_.advance(std::chrono::seconds(15) + std::chrono::milliseconds(1));
  telemetry->Record("e", numbered(3), false);
  EXPECT_EQ(stored().events.size(), 4u);
}

TEST_F(TelemetryTest, AFailedSaveIsRetriedAtTheNextSave) {
  std::filesystem::create_directories(dir_.path());
  std::ofstream(dir_.file("data")) << "a file where the directory should be";
  auto telemetry = make();
  telemetry->Record("e", numbered(0), true);
  EXPECT_FALSE(fileExists(path()));
  std::filesystem::remove(dir_.file("data"));
  telemetry->Persist();
  ASSERT_EQ(stored().events.size(), 1u);
  EXPECT_EQ(stored().install, telemetry->Install());
}

// ---- Sending ----------------------------------------------------------------------------------

TEST(TelemetryOrigins, HTTPSFeedsGiveTheirOriginsInOrder) {
  BuildConfig build;
  build.updateFeedUrls = {"https://a.kestrove.net/feed/index.json",
                          "http://plain.kestrove.net/feed",
                          "HTTPS://b.kestrove.net:8443/x?y=1",
                          "https://user:secret@c.kestrove.net/feed",
                          "https://a.kestrove.net/other",
                          "https://bad host/feed",
                          "relative/feed"};
  EXPECT_EQ(telemetryOrigins(build),
            (std::vector<std::string>{"https://a.kestrove.net", "https://b.kestrove.net:8443",
                                      "https://c.kestrove.net", "https://a.kestrove.net"}));
}

TEST_F(TelemetryTest, FlushSendsBatchesOf200OldestFirstAndEmptiesTheQueue) {
  auto telemetry = make();
  for (int i = 0; i < 450; ++i) telemetry->Record("e", numbered(i), false);
  ASSERT_TRUE(telemetry->Flush(Context::background()).ok());

  std::vector<HTTPRequest> requests = transport_->requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::size_t sizes[] = {200, 200, 50};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].URL, "https://t1.kestrove.net/v1/telemetry");
    EXPECT_EQ(requests[i].Method, "POST");
    EXPECT_EQ(requests[i].Headers,
              (std::map<std::string, std::string>{{"content-type", "application/json"}}));
    EXPECT_EQ(requests[i].MaxBytes, 4096);
    std::vector<JSONValue> events = sentEvents(requests[i]);
    ASSERT_EQ(events.size(), sizes[i]);
    EXPECT_EQ(nOf(events.front()), std::to_string(200 * i));
  }
  const std::string prefix = "{\"install\":\"" + telemetry->Install() +
                             "\",\"email\":\"user@example.com\",\"version\":\"1.2.3\","
                             "\"platform\":\"linux\",\"arch\":\"x64\",\"os\":\"Debian 12\","
                             "\"events\":[{";
  EXPECT_EQ(requests[0].Body.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(telemetry->Recent(1000).empty());
  EXPECT_TRUE(stored().events.empty());

  EXPECT_TRUE(telemetry->Flush(Context::background()).ok());
  EXPECT_EQ(transport_->requestCount(), 3u) << "an empty queue sends nothing";
}

TEST_F(TelemetryTest, EachOriginIsTriedInOrderAndFailuresKeepTheQueue) {
  struct Case {
    const char* name;
    std::vector<FakeTransport::Answer> answers;
    std::optional<ErrorCode> error;  // none: sent
  };
  const Case cases[] = {
      {"503 then 204", {FakeTransport::response(503), FakeTransport::response(204)}, {}},
      {"failure then 200",
       {Error(ErrorCode::CONTROL_UNAVAILABLE), FakeTransport::response(200, "whatever")},
       {}},
      {"both 500",
       {FakeTransport::response(500), FakeTransport::response(500)},
       ErrorCode::CONTROL_UNAVAILABLE},
      {"302 then 404",
       {FakeTransport::response(302), FakeTransport::response(404)},
       ErrorCode::CONTROL_UNAVAILABLE},
      {"the last failure's code",
       {FakeTransport::response(503), Error(ErrorCode::INVALID_INPUT)},
       ErrorCode::INVALID_INPUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto transport = std::make_shared<FakeTransport>();
    for (const auto& a : c.answers) transport->push(a);
    transport->setFallback(Error(ErrorCode::STORAGE_FAILED));  // a third request would show
    Telemetry telemetry(dir.file("telemetry.json"), transport, identity(),
                        {"https://t1.kestrove.net", "https://t2.kestrove.net"}, clock_);
    telemetry.Record("e", numbered(1), false);
    telemetry.Record("e", numbered(2), false);
    Status flushed = telemetry.Flush(Context::background());
    std::vector<HTTPRequest> requests = transport->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].URL, "https://t1.kestrove.net/v1/telemetry");
    EXPECT_EQ(requests[1].URL, "https://t2.kestrove.net/v1/telemetry");
    EXPECT_EQ(requests[0].Body, requests[1].Body);
    if (c.error) {
      ASSERT_FALSE(flushed.ok());
      EXPECT_EQ(CodeOf(flushed.error()), *c.error);
      EXPECT_EQ(telemetry.Recent(10).size(), 2u);
    } else {
      EXPECT_TRUE(flushed.ok());
      EXPECT_TRUE(telemetry.Recent(10).empty());
    }
  }
}

TEST_F(TelemetryTest, AContextEndedAfterAFailedAttemptStopsAtOnce) {
  auto telemetry = make();
  telemetry->Record("e", numbered(1), false);
  CancelSource source;
  transport_->onRequest = [&](const Context&, const HTTPRequest&) {
    source.cancel();
    return std::optional<FakeTransport::Answer>(FakeTransport::response(503));
  };
  Status flushed = telemetry->Flush(source.context());
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(CodeOf(flushed.error()), ErrorCode::CANCELLED);
  EXPECT_EQ(transport_->requestCount(), 1u);
  EXPECT_EQ(telemetry->Recent(10).size(), 1u);
}

TEST_F(TelemetryTest, EventsPushedOutDuringASendAreNotMistakenForSentOnes) {
  auto telemetry = make();
  for (int i = 0; i < 1000; ++i) telemetry->Record("e", numbered(i), false);
  bool first = true;
  transport_->onRequest = [&](const Context&, const HTTPRequest&) {
    if (first) {
      first = false;
      // The queue is full: these push out events 0 to 49 of the batch in flight.
      for (int i = 1000; i < 1050; ++i) telemetry->Record("e", numbered(i), false);
    }
    return std::optional<FakeTransport::Answer>();
  };
  ASSERT_TRUE(telemetry->Flush(Context::background()).ok());
  std::vector<HTTPRequest> requests = transport_->requests();
  ASSERT_EQ(requests.size(), 6u);
  // Events 50 to 199 were sent and are removed although 0 to 49 went first; nothing is sent twice
  // even though every event has the same type and time.
  EXPECT_EQ(nOf(sentEvents(requests[1]).front()), "200");
  EXPECT_EQ(nOf(sentEvents(requests[5]).back()), "1049");
  std::size_t total = 0;
  for (const HTTPRequest& r : requests) total += sentEvents(r).size();
  EXPECT_EQ(total, 1050u);
  EXPECT_TRUE(telemetry->Recent(2000).empty());
}

TEST_F(TelemetryTest, EventsRecordedDuringASendStayQueued) {
  auto telemetry = make();
  telemetry->Record("e", numbered(0), false);
  transport_->onRequest = [&](const Context&, const HTTPRequest&) {
    if (transport_->requestCount() == 1) telemetry->Record("e", numbered(1), false);
    // Only the first request succeeds.
    return transport_->requestCount() == 1
               ? std::optional<FakeTransport::Answer>()
               : std::optional<FakeTransport::Answer>(Error(ErrorCode::CONTROL_UNAVAILABLE));
  };
  Status flushed = telemetry->Flush(Context::background());
  ASSERT_EQ(failureCode(flushed), ErrorCode::CONTROL_UNAVAILABLE);
  std::vector<JSONValue> left = telemetry->Recent(10);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(nOf(left[0]), "1");
  EXPECT_EQ(stored().events.size(), 1u) << "the removal is saved";
}

TEST_F(TelemetryTest, OnlyOneFlushRunsAtATime) {
  auto telemetry = make();
  telemetry->Record("e", numbered(0), false);
  Signal release;
  transport_->onRequest = [&](const Context& ctx, const HTTPRequest&) {
    release.wait(ctx);
    return std::optional<FakeTransport::Answer>();
  };
  TaskGroup group;
  group.spawn([&](const Context&) { EXPECT_TRUE(telemetry->Flush(Context::background()).ok()); });
  ASSERT_TRUE(transport_->waitForRequests(1));
  EXPECT_TRUE(telemetry->Flush(Context::background()).ok());
  EXPECT_EQ(transport_->requestCount(), 1u);
  release.fire();
  group.wait();
  EXPECT_TRUE(telemetry->Recent(10).empty());
}

TEST_F(TelemetryTest, WithoutEndpointsEventsAreKeptAndNothingIsSent) {
  auto telemetry = make({"http://plain.kestrove.net/feed"});
  EXPECT_FALSE(telemetry->Enabled());
  telemetry->Record("e", numbered(0), true);
  EXPECT_EQ(stored().events.size(), 1u);
  EXPECT_TRUE(telemetry->Flush(Context::background()).ok());
  Result<std::string> report = telemetry->Report(Context::background(), "note", {}, {});
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(CodeOf(report.error()), ErrorCode::CONFIGURATION_REQUIRED);
  EXPECT_EQ(transport_->requestCount(), 0u);
  EXPECT_EQ(telemetry->Recent(10).size(), 1u);
  EXPECT_TRUE(make()->Enabled());
}

// ---- The sender on the fake clock -------------------------------------------------------------

class SenderTest : public TelemetryTest {
 protected:
  void start() {
    telemetry_ = make();
    run();
    ASSERT_TRUE(waits_.reached(1));
  }
  void run() {
    group_.spawn([this](const Context& ctx) { telemetry_->Run(ctx); });
  }
  void TearDown() override { group_.stop(); }

  std::shared_ptr<Telemetry> telemetry_;
  TaskGroup group_;
};

TEST_F(SenderTest, EveryTickSavesAndEveryTwelfthFlushes) {
  start();
  telemetry_->Record("e", numbered(0), false);  // saved: the first save
  telemetry_->Record("e", numbered(1), false);  // within 15 s: not saved
  ASSERT_EQ(stored().events.size(), 1u);

  clock_.advance(std::chrono::seconds(15));
  ASSERT_TRUE(waits_.reached(2));
  EXPECT_EQ(stored().events.size(), 2u) << "the tick saved the queue";

  for (int tick = 2; tick <= 11; ++tick) {
    clock_.advance(std::chrono::seconds(15));
    ASSERT_TRUE(waits_.reached(tick + 1));
  }
  EXPECT_EQ(transport_->requestCount(), 0u);

  clock_.advance(std::chrono::seconds(15));  // 180 s
  ASSERT_TRUE(waits_.reached(13));
  ASSERT_EQ(transport_->requestCount(), 1u);
  EXPECT_EQ(sentEvents(transport_->requests()[0]).size(), 2u);
  EXPECT_TRUE(telemetry_->Recent(10).empty());
  EXPECT_TRUE(stored().events.empty());
}

TEST_F(SenderTest, ABurstOfUrgentEventsIsSavedAtOnceAndFlushedOnce5SecondsLater) {
  // The burst comes before the sender takes its wake-up, so the ten wake-ups are one.
  telemetry_ = make();
  for (int i = 0; i < 10; ++i) telemetry_->Record("dropped", numbered(i), true);
  EXPECT_EQ(stored().events.size(), 10u);
  run();

  ASSERT_TRUE(waits_.reached(2));  // the delay after the wake-up has begun
  clock_.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(transport_->requestCount(), 0u);
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(transport_->waitForRequests(1));
  ASSERT_TRUE(waits_.reached(3));  // back to waiting
  EXPECT_EQ(sentEvents(transport_->requests()[0]).size(), 10u);

  clock_.advance(std::chrono::seconds(9));  // up to the first tick, no second flush
  EXPECT_EQ(waits_.count(), 3);
  EXPECT_EQ(transport_->requestCount(), 1u);
}

TEST_F(SenderTest, AnUrgentEventDuringTheDelayKeepsItsOwnWakeUp) {
  // The first flush fails at both origins; the next one is answered.
  transport_->push(FakeTransport::response(503));
  transport_->push(FakeTransport::response(503));
  start();
  telemetry_->Record("dropped", numbered(0), true);
  ASSERT_TRUE(waits_.reached(2));                    // the delay has begun
  telemetry_->Record("dropped", numbered(1), true);  // during the delay
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(transport_->waitForRequests(2));
  ASSERT_TRUE(waits_.reached(4)) << "the second event's wake-up starts another delay";
  EXPECT_EQ(telemetry_->Recent(10).size(), 2u) << "the failed flush kept both events";

  clock_.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(transport_->requestCount(), 2u);
  clock_.advance(std::chrono::milliseconds(1));  // 10 s after the first event, not 180 s
  ASSERT_TRUE(transport_->waitForRequests(3));
  ASSERT_TRUE(waits_.reached(5));
  EXPECT_EQ(sentEvents(transport_->requests()[2]).size(), 2u);
  EXPECT_TRUE(telemetry_->Recent(10).empty());
}

TEST_F(SenderTest, AFlushIsCutOffAfter20SecondsAndKeepsItsEvents) {
  transport_->onRequest = [](const Context& ctx, const HTTPRequest&) {
    ctx.wait();
    return std::optional<FakeTransport::Answer>(Error(ErrorCode::CANCELLED));
  };
  start();
  telemetry_->Record("dropped", numbered(0), true);
  ASSERT_TRUE(waits_.reached(2));
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(transport_->waitForRequests(1));
  clock_.advance(std::chrono::seconds(20) - std::chrono::milliseconds(1));
  EXPECT_EQ(waits_.count(), 2) << "still sending";
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waits_.reached(3));
  EXPECT_EQ(transport_->requestCount(), 1u) << "the second origin is not tried after the limit";
  EXPECT_EQ(telemetry_->Recent(10).size(), 1u);
}

TEST_F(SenderTest, StoppingEndsTheSenderDuringTheDelay) {
  start();
  telemetry_->Record("dropped", numbered(0), true);
  ASSERT_TRUE(waits_.reached(2));
  group_.stop();
  EXPECT_EQ(transport_->requestCount(), 0u);
  EXPECT_EQ(stored().events.size(), 1u);
}

// ---- Reports ----------------------------------------------------------------------------------

TEST_F(TelemetryTest, ReportPostsNoteEventsAndChecksAndReturnsTheCode) {
  auto telemetry = make();
  transport_->push(FakeTransport::response(200, R"({"code":"AB12CD","extra":[1,{"x":null}]})"));
  const std::vector<JSONValue> events = {JSONValue::object({{"type", str("local")}})};
  const std::vector<JSONValue> checks = {JSONValue::object({{"name", str("client")}})};
  Result<std::string> code =
      telemetry->Report(Context::background(), "slow <today>", events, checks);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, "AB12CD");
  std::vector<HTTPRequest> requests = transport_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].URL, "https://t1.kestrove.net/v1/report");
  EXPECT_EQ(requests[0].MaxBytes, 4096);
  EXPECT_EQ(requests[0].Headers.at("content-type"), "application/json");
  const std::string suffix =
      R"("os":"Debian 12","note":"slow <today>","events":[{"type":"local"}],"checks":[{"name":"client"}]})";
  ASSERT_GE(requests[0].Body.size(), suffix.size());
  EXPECT_EQ(requests[0].Body.substr(requests[0].Body.size() - suffix.size()), suffix);
}

TEST_F(TelemetryTest, ReportRefusesAnswersWithoutAValidCode) {
  struct Case {
    const char* name;
    FakeTransport::Answer answer;
    ErrorCode code;
  };
  const Case cases[] = {
      {"lower-case letter", FakeTransport::response(200, R"({"code":"AB12cD"})"),
       ErrorCode::CONTROL_UNAVAILABLE},
      {"seven characters", FakeTransport::response(200, R"({"code":"AB12CDE"})"),
       ErrorCode::CONTROL_UNAVAILABLE},
      {"five characters", FakeTransport::response(200, R"({"code":"AB12C"})"),
       ErrorCode::CONTROL_UNAVAILABLE},
      {"not JSON", FakeTransport::response(200, "AB12CD"), ErrorCode::CONTROL_UNAVAILABLE},
      {"no code", FakeTransport::response(200, R"({"ref":"AB12CD"})"),
       ErrorCode::CONTROL_UNAVAILABLE},
      {"code not a text", FakeTransport::response(200, R"({"code":123456})"),
       ErrorCode::CONTROL_UNAVAILABLE},
      {"not an object", FakeTransport::response(200, R"(["AB12CD"])"),
       ErrorCode::CONTROL_UNAVAILABLE},
      {"server error", FakeTransport::response(500, R"({"code":"AB12CD"})"),
       ErrorCode::CONTROL_UNAVAILABLE},
      {"transport code kept", Error(ErrorCode::RATE_LIMITED), ErrorCode::RATE_LIMITED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<FakeTransport>(c.answer);
    Telemetry telemetry(dir_.file("r.json"), transport, identity(), {"https://t1.kestrove.net"},
                        clock_);
    Result<std::string> code = telemetry.Report(Context::background(), "", {}, {});
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(CodeOf(code.error()), c.code);
  }
}

TEST_F(TelemetryTest, ReportEndsWithCancelledWhenItsContextEnds) {
  auto telemetry = make();
  CancelSource source;
  transport_->onRequest = [&](const Context&, const HTTPRequest&) {
    source.cancel();
    return std::optional<FakeTransport::Answer>(Error(ErrorCode::CONTROL_UNAVAILABLE));
  };
  Result<std::string> code = telemetry->Report(source.context(), "", {}, {});
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(CodeOf(code.error()), ErrorCode::CANCELLED);
  EXPECT_EQ(transport_->requestCount(), 1u);
}

TEST(ReportCode, SixBytesWithoutLowerCaseLetters) {
  EXPECT_TRUE(validReportCode("AB12CD"));
  EXPECT_TRUE(validReportCode("123456"));
  EXPECT_TRUE(validReportCode("A-B_C."));
  EXPECT_TRUE(validReportCode("\xc3\x80\xc3\x80\xc3\x80"));   // ÀÀÀ
  EXPECT_FALSE(validReportCode("\xc3\xa9\xc3\xa9\xc3\xa9"));  // ééé
  EXPECT_FALSE(validReportCode("abcdef"));
  EXPECT_FALSE(validReportCode(""));
}

// ---- ObservedTransport ------------------------------------------------------------------------

class ObservedTest : public TelemetryTest {
 protected:
  ObservedTest() {
    inner_->onRequest = [this](const Context&, const HTTPRequest&) {
      clock_.advance(std::chrono::milliseconds(250));
      return std::optional<FakeTransport::Answer>();
    };
  }
  // The "api" events recorded so far, written out.
  std::vector<std::string> apiEvents() {
    std::vector<std::string> out;
    for (const JSONValue& e : telemetry_->Recent(100)) {
      JSONValue copy = e;
      copy.set("at", num("0"));
      out.push_back(encoded(copy));
    }
    return out;
  }

  std::shared_ptr<Telemetry> telemetry_ = make();
  std::shared_ptr<FakeTransport> inner_ = std::make_shared<FakeTransport>(FakeTransport::response(204));
  ObservedTransport observed_{inner_, telemetry_, clock_};
};

TEST_F(ObservedTest, RecordsFirstSightFailuresAndRecoveriesOfEachHost) {
  const std::string url = "https://user:pw@api.kestrove.net:8443/api/v1/sub?token=SECRET";
  struct Step {
    const char* name;
    FakeTransport::Answer answer;
    const char* event;  // nullptr: none
  };
  const Step steps[] = {
      {"first success", FakeTransport::response(200),
       R"({"at":0,"host":"api.kestrove.net:8443","ms":250,"ok":true,"status":200,"type":"api"})"},
      {"success after success", FakeTransport::response(200), nullptr},
      {"404 counts as healthy", FakeTransport::response(404), nullptr},
      {"failure", Error(ErrorCode::CONTROL_UNAVAILABLE),
       R"({"at":0,"code":"CONTROL_UNAVAILABLE","host":"api.kestrove.net:8443","ms":250,"ok":false,"type":"api"})"},
      {"cancelled: nothing, health kept", Error(ErrorCode::CANCELLED), nullptr},
      {"recovery", FakeTransport::response(204),
       R"({"at":0,"host":"api.kestrove.net:8443","ms":250,"ok":true,"status":204,"type":"api"})"},
      {"502 is unhealthy", FakeTransport::response(502),
       R"({"at":0,"host":"api.kestrove.net:8443","ms":250,"ok":false,"status":502,"type":"api"})"},
      {"unhealthy again", FakeTransport::response(500),
       R"({"at":0,"host":"api.kestrove.net:8443","ms":250,"ok":false,"status":500,"type":"api"})"},
      {"failure without a code", Error::plain("socket trouble"),
       R"({"at":0,"code":"CONTROL_UNAVAILABLE","host":"api.kestrove.net:8443","ms":250,"ok":false,"type":"api"})"},
  };
  std::size_t expected = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    inner_->push(s.answer);
    HTTPRequest request;
    request.URL = url;
    Result<HTTPResponse> result = observed_.Request(Context::background(), request);
    // The answer is the inner transport's, unchanged.
    if (const auto* response = std::get_if<HTTPResponse>(&s.answer)) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->Status, response->Status);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(CodeOf(result.error()), CodeOf(std::get<Error>(s.answer)));
    }
    std::vector<std::string> events = apiEvents();
    if (s.event != nullptr) ++expected;
    ASSERT_EQ(events.size(), expected);
    if (s.event != nullptr) {
      EXPECT_EQ(events.back(), s.event);
    }
  }
  for (const std::string& e : apiEvents()) {
    EXPECT_EQ(e.find("SECRET"), std::string::npos);
    EXPECT_EQ(e.find("pw"), std::string::npos);
  }
}

TEST_F(ObservedTest, HostsAreTrackedApartAndSomeRequestsRecordNothing) {
  HTTPRequest a;
  a.URL = "https://a.kestrove.net/x";
  HTTPRequest b;
  b.URL = "https://b.kestrove.net/x";
  ASSERT_TRUE(observed_.Request(Context::background(), a).ok());
  ASSERT_TRUE(observed_.Request(Context::background(), b).ok());
  ASSERT_TRUE(observed_.Request(Context::background(), a).ok());
  EXPECT_EQ(apiEvents().size(), 2u);

  // The caller's context ended while the answer came back: whatever it is, nothing is recorded.
  CancelSource gone;
  inner_->onRequest = [&](const Context&, const HTTPRequest&) {
    gone.cancel();
    return std::optional<FakeTransport::Answer>(FakeTransport::response(503));
  };
  EXPECT_EQ(observed_.Request(gone.context(), a)->Status, 503);
  inner_->onRequest = nullptr;
  // A URL that does not parse.
  HTTPRequest bad;
  bad.URL = "https://a.kestrove.net/%zz";
  inner_->push(Error(ErrorCode::INVALID_INPUT));
  EXPECT_EQ(CodeOf(observed_.Request(Context::background(), bad).error()),
            ErrorCode::INVALID_INPUT);
  EXPECT_EQ(apiEvents().size(), 2u);
}

TEST_F(ObservedTest, WithoutTelemetryRequestsPassThrough) {
  ObservedTransport plain(inner_, nullptr, clock_);
  inner_->push(FakeTransport::response(502, "body"));
  HTTPRequest request;
  request.URL = "https://a.kestrove.net/x";
  Result<HTTPResponse> result = plain.Request(Context::background(), request);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->Status, 502);
  EXPECT_EQ(result->Body, "body");
  EXPECT_TRUE(telemetry_->Recent(10).empty());
}

}  // namespace
}  // namespace kestrove::desktop
