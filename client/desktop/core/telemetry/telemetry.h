// Telemetry: a bounded queue of small diagnostic events, kept in "telemetry.json" and sent in
// batches to the operator's telemetry endpoint; the diagnostics report with its reference code; and
// `ObservedTransport`, which turns panel request outcomes into "api" events about each host's
// health.
//
//   auto telemetry = NewTelemetry(dataDir + "/telemetry.json", direct30s, identity, build, clock);
//   telemetry->Record("start", JSONValue::object({{"helper", JSONValue::boolean(true)}}), false);
//   tasks.spawn([telemetry](const Context& ctx) { telemetry->Run(ctx); });  // until quit
//   Status sent = telemetry->Flush(twoSeconds.context());                  // on quit ...
//   telemetry->Persist();                                                  // ... then save
//
// Events are flat JSON objects (null, booleans, numbers, texts; no lists or objects). They are
// never sent or stored in a form the reader would refuse: an event that breaks the rules is dropped
// when it is recorded, and a queue file that breaks them is ignored as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_value.h"
#include "client/base/mutex.h"
#include "client/base/random.h"
#include "client/base/result.h"
#include "client/base/signal.h"
#include "client/base/strict_json.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/http/transport.h"

namespace kestrove::desktop {

inline constexpr char kTelemetryFileName[] = "telemetry.json";
inline constexpr std::int64_t kTelemetryFileMaxBytes = 4194304;
inline constexpr std::size_t kTelemetryMaxEvents = 1000;
inline constexpr std::size_t kTelemetryMaxMembers = 40;
inline constexpr std::size_t kTelemetryMaxTextBytes = 512;
inline constexpr std::size_t kTelemetryMaxNameLength = 32;
inline constexpr std::size_t kTelemetryInstallMaxLength = 64;  // code points
inline constexpr std::size_t kTelemetryBatchEvents = 200;
inline constexpr std::int64_t kTelemetryResponseMaxBytes = 4096;
inline constexpr std::string_view kTelemetryPath = "/v1/telemetry";
inline constexpr std::string_view kReportPath = "/v1/report";

inline constexpr Duration kTelemetrySaveInterval = std::chrono::seconds(15);
inline constexpr Duration kTelemetryTick = std::chrono::seconds(15);
inline constexpr int kTelemetryTicksPerFlush = 12;  // 180 s
inline constexpr Duration kTelemetryUrgentDelay = std::chrono::seconds(5);
inline constexpr Duration kTelemetryFlushLimit = std::chrono::seconds(20);

// How the telemetry queue and the report answer are read: the engine's reader without the strict
// desktop rules on names, numbers and required members (repeated names are still refused). The
// events themselves are checked by `validEvent`.
inline constexpr JSONReadMode kPlainJSON{
    .maxDepth = 512, .refuseReservedNames = false, .safeNumbers = false, .requireMembers = false};

// The identity block sent with every request.
struct TelemetryInfo {
  std::string email;     // the current session's e-mail, or empty
  std::string version;   // the program's version text
  std::string platform;  // "win32" for the product; this build's own name elsewhere
  std::string arch;      // "x64", ...
  std::string os;        // the system version
};
using TelemetryIdentity = std::function<TelemetryInfo()>;

// An event: an object of 1 to 40 members, each name a letter followed by at most 31 letters,
// digits or "_", each value null, a boolean, a number or a valid UTF-8 text (a lone surrogate in
// its three-byte form counts as one character) of at most 512 bytes. Numbers must be finite doubles
// whose integral values stay within plus or minus 2^53 - 1, as in every document the client writes.
bool validEvent(const JSONValue& event);

// A new object with every number replaced by the text of its nearest double in ECMAScript layout
// ("5" stays "5", "1.50" becomes "1.5") and every text longer than 512 bytes cut after its last
// whole character within 512 bytes; all else is copied. A value that is not an object is returned
// as it is (and is then no valid event).
JSONValue normalizeEvent(const JSONValue& fields);

// The content of "telemetry.json".
struct TelemetryQueue {
  std::string install;            // the installation's random id
  std::vector<JSONValue> events;  // oldest first
  // "INVALID_INPUT" for an install id longer than 64 code points, more than 1000 events or an
  // event that breaks the event rules.
  Status Validate() const;
};

// Reads a queue file's text with the plain reader (members other than "install" and "events" are
// ignored; null counts as missing) and validates it. Any failure is "INVALID_INPUT".
Result<TelemetryQueue> DecodeTelemetryQueue(std::string_view text);
// The file text: {"install":...,"events":[...]}. When it would exceed `maxBytes`, the oldest events
// are left out until it fits, so the reader never refuses what was saved.
std::string EncodeTelemetryQueue(std::string_view install, const std::vector<JSONValue>& events,
                                 std::size_t maxBytes = kTelemetryFileMaxBytes);

// The endpoint origins of a build: scheme, "://" and host (with its port) of each update-feed URL
// that parses with the scheme "https", in order, duplicates kept.
std::vector<std::string> telemetryOrigins(const BuildConfig& build);

// Whether a report answer's code is acceptable: exactly 6 bytes, none of them a lower-case letter.
bool validReportCode(std::string_view code);

struct TelemetryOptions {
  // The source of a new install id; the system's when null.
  RandomSource* random = nullptr;
  // For tests: called by `Run` each time it begins a wait (for the next tick or a wake-up, or the
  // delay after a wake-up), so a test on a fake clock knows when to move it.
  std::function<void()> senderWaits;
};

class Telemetry {
 public:
  Telemetry(std::string path, std::shared_ptr<Transport> transport, TelemetryIdentity info,
            std::vector<std::string> urls, Clock& clock, TelemetryOptions options = {});
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // There is at least one endpoint to send to.
  bool Enabled() const;
  // The install identifier.
  std::string Install() const;

  // Queues an event of kind `kind` with `fields` (an object, or null for none), stamped with "type"
  // and "at" (wall-clock Unix milliseconds). An event that breaks the rules is dropped silently;
  // beyond 1000 events the oldest go. The queue is saved at once when `urgent` or when the last
  // save is more than 15 s old; an urgent event also wakes the sender.
  void Record(std::string_view kind, const JSONValue& fields, bool urgent);

  // Saves the queue when it changed since the last successful save. A failed write is retried at
  // the next save and not reported.
  void Persist();

  // A copy of the last `n` events, oldest first.
  std::vector<JSONValue> Recent(std::size_t n) const;

  // Sends the queue in batches of at most 200 events, oldest first, and removes what was sent
  // (exactly those events: ones recorded meanwhile stay, even when they look the same). Success at
  // once while another flush runs or without endpoints. A failed batch ends the flush with its
  // error and leaves the queue as it was, to be sent again from the oldest event.
  Status Flush(const Context& ctx);

  // The sender: saves every 15 s, flushes every 180 s and 5 s after an urgent event, each flush
  // within 20 s. Returns when `ctx` ends.
  void Run(const Context& ctx);

  // Sends a diagnostics report and returns the reference code the server answers.
  // "CONFIGURATION_REQUIRED" without endpoints, "CONTROL_UNAVAILABLE" for an answer without a
  // valid code, "CANCELLED" when `ctx` ends, or the transport's code; "INVALID_INPUT" when `events`
  // or `checks` hold a number that cannot be written.
  Result<std::string> Report(const Context& ctx, std::string_view note,
                             const std::vector<JSONValue>& events,
                             const std::vector<JSONValue>& checks);

 private:
  Result<std::string> post(const Context& ctx, std::string_view path, std::string body);
  void flushWithin(const Context& ctx);
  void senderWaits() const;

  mutable Mutex mu_;
  // Held across a whole save, so saves reach the disk in the order their copies were taken; never
  // taken while `mu_` is held.
  Mutex saveMu_;
  const std::string store_;
  const std::shared_ptr<Transport> transport_;
  const std::vector<std::string> urls_;
  const TelemetryIdentity info_;
  Clock& clock_;
  const std::function<void()> senderWaits_;
  TelemetryQueue queue_ KN_GUARDED_BY(mu_);
  // The sequence number of the queue's first event; each later one has the next. It tells a flush
  // exactly which of the events it sent are still queued, whatever they hold.
  std::uint64_t firstSeq_ KN_GUARDED_BY(mu_) = 0;
  bool flushing_ KN_GUARDED_BY(mu_) = false;
  bool dirty_ KN_GUARDED_BY(mu_) = false;
  std::optional<MonoTime> saved_ KN_GUARDED_BY(mu_);
  ChangeQueue wake_;
};

// Builds the telemetry over `path` ("telemetry.json" in the data directory) and the origins of the
// build's update feeds. The queue is loaded from the file; a file that is missing, too large,
// unreadable or breaks the rules gives an empty queue with a new install id.
std::shared_ptr<Telemetry> NewTelemetry(std::string path, std::shared_ptr<Transport> transport,
                                        TelemetryIdentity info, const BuildConfig& build,
                                        Clock& clock, TelemetryOptions options = {});

// A transport that records the health of each API host it talks to as "api" events: on the first
// request to a host, on every unhealthy request (a failure or a status of 500 and above), and on
// the first healthy request after an unhealthy one. Cancelled requests and requests whose caller
// has gone record nothing. The answer is always the inner transport's, unchanged. Events carry the
// host (with port) only, never the rest of the URL, so paths and queries holding credentials never
// reach the queue.
class ObservedTransport final : public Transport {
 public:
  // `telemetry` may be null: requests then pass through unobserved.
  ObservedTransport(std::shared_ptr<Transport> inner, std::shared_ptr<Telemetry> telemetry,
                    Clock& clock);

  Result<HTTPResponse> Request(const Context& ctx, const HTTPRequest& request) override;

 private:
  const std::shared_ptr<Transport> inner_;
  const std::shared_ptr<Telemetry> telemetry_;
  Clock& clock_;
  Mutex mu_;
  std::map<std::string, bool> healthy_ KN_GUARDED_BY(mu_);
};

}  // namespace kestrove::desktop
