/*
 * Collects diagnostic events in a bounded queue, saves them to a file and posts them to the
 * configured origins. `Record` normalizes, stamps and checks an event before queuing it; `Persist`
 * writes a copy of the queue; `Flush` posts batches from the front and removes them by sequence
 * number once accepted. `Run` drives both on a timer and on urgent wake-ups, while
 * `ObservedTransport` feeds request outcomes into `Record`. The queue and its flags are shared
 * under `mu_`, which is released before disk or network work, so recording can go on during a save
 * or a flush.
 */
#include "client/desktop/core/telemetry/telemetry.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "client/base/js_text.h"
#include "client/base/json_writer.h"
#include "client/base/text.h"
#include "client/base/url.h"
#include "client/base/uuid.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"
#include "client/desktop/core/storage/storage.h"

namespace kestrove::desktop {

namespace {

// Plain ranges instead of `isalpha`: the result does not depend on the process locale, and bytes
// of multi-byte characters are never letters.
bool asciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool asciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// The empty check must come before `name[0]` and `begin() + 1`. A single letter leaves an empty
// range for `all_of`, which passes.
bool validMemberName(std::string_view name) {
  if (name.empty() || name.size() > kTelemetryMaxNameLength || !asciiLetter(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return asciiLetter(c) || asciiDigit(c) || c == '_'; });
}

// Well-formed UTF-8, where the three-byte form of a lone surrogate (how the reader keeps an escaped
// one, and the writer writes it back as an escape) counts as a character.
bool wellFormedText(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Rune r = decodeRune(text, pos);
    // The length tells a decoding failure from a genuine U+FFFD in the text: the genuine character
    // takes three bytes and is accepted, a bad byte is reported with length 1.
    if (r.value == kReplacementChar && r.length == 1) return false;
    pos += r.length;
  }
  return true;
}

bool validEventValue(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::kNull:
    case JSONValue::Kind::kBoolean:
      return true;
    case JSONValue::Kind::kNumber:
      // The grammar check runs first, so the range check is only asked about text that has the
      // form of a JSON number.
      return jsonNumberGrammar(v.numberText()) && jsonSafeNumber(v.numberText());
    case JSONValue::Kind::kString:
      return v.stringValue().size() <= kTelemetryMaxTextBytes && wellFormedText(v.stringValue());
    case JSONValue::Kind::kArray:
    case JSONValue::Kind::kObject:
      return false;
  }
  return false;
}

// Cuts before the character that would cross the limit: back up over continuation bytes.
std::string cutText(const std::string& text) {
  if (text.size() <= kTelemetryMaxTextBytes) return text;
  // Indexing at the limit is in range because the text is longer than that. With 511 ASCII bytes
  // followed by a two-byte character, the byte at 512 is a continuation byte, so `end` moves to
  // 511 and the character is dropped whole. If byte 512 starts a character, all 512 bytes before
  // it stay.
  std::size_t end = kTelemetryMaxTextBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Stops at the first value that cannot be written and leaves the array open in the writer, so
// callers must give up the whole body on an error, as `Flush` and `Report` do.
Status writeEvents(JSONWriter& w, const std::vector<JSONValue>& events) {
  w.put('[');
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) w.put(',');
    KN_TRY(w.value(events[i]));
  }
  w.put(']');
  return okStatus();
}

// Upper-casing a character leaves it unchanged: no lower-case ASCII letter, and no other character
// with an upper-case mapping in Unicode (through the built-in C.UTF-8 locale, independent of the
// process locale; without it only ASCII passes).
bool unchangedByUpperCase(char32_t cp) {
  if (cp < 0x80) return !(cp >= 'a' && cp <= 'z');
  // Created once, on first use, and kept for the life of the process; initialization of a local
  // static is thread-safe.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return false;
  const auto wide = static_cast<wint_t>(cp);
  return ::towupper_l(wide, utf8) == wide;
}

}  // namespace

// ---- Events and the queue -------------------------------------------------------------------

bool validEvent(const JSONValue& event) {
  if (!event.isObject()) return false;
  const JSONValue::Object& members = event.members();
  if (members.empty() || members.size() > kTelemetryMaxMembers) return false;
  return std::all_of(members.begin(), members.end(), [](const JSONValue::Member& m) {
    return validMemberName(m.first) && validEventValue(m.second);
  });
}

// Repairs only what can be repaired without changing an event's shape. Nested arrays and objects
// are copied as they are, so `validEvent` must still be asked afterwards, as `Record` does.
JSONValue normalizeEvent(const JSONValue& fields) {
  if (!fields.isObject()) return fields;
  JSONValue::Object out;
  out.reserve(fields.members().size());
  for (const auto& [name, value] : fields.members()) {
    if (value.isNumber()) {
      out.emplace_back(name, JSONValue::number(jsNumberString(value.numberText())));
    } else if (value.isString()) {
      out.emplace_back(name, JSONValue::string(cutText(value.stringValue())));
    } else {
      out.emplace_back(name, value);
    }
  }
  // Names keep the order and uniqueness of the source object.
  return JSONValue::fromSortedMembers(std::move(out));
}

Status TelemetryQueue::Validate() const {
  if (stringLength(install) > kTelemetryInstallMaxLength)
    return NewAppError(ErrorCode::INVALID_INPUT);
  if (events.size() > kTelemetryMaxEvents) return NewAppError(ErrorCode::INVALID_INPUT);
  // One bad event refuses the whole queue; nothing is filtered out here.
  if (!std::all_of(events.begin(), events.end(), validEvent)) {
    return NewAppError(ErrorCode::INVALID_INPUT);
  }
  return okStatus();
}

Result<TelemetryQueue> DecodeTelemetryQueue(std::string_view text) {
  KN_ASSIGN_OR_RETURN(
      JSONValue tree,
      StrictJSON(text, static_cast<std::size_t>(kTelemetryFileMaxBytes), kPlainJSON));
  if (!tree.isObject()) return NewAppError(ErrorCode::INVALID_INPUT);
  TelemetryQueue queue;
  // A missing or null id is no error: `install` stays empty, and the `Telemetry` constructor then
  // creates one while keeping the loaded events.
  if (const JSONValue* install = tree.find("install"); install != nullptr && !install->isNull()) {
    if (!install->isString()) return NewAppError(ErrorCode::INVALID_INPUT);
    queue.install = install->stringValue();
  }
  if (const JSONValue* events = tree.find("events"); events != nullptr && !events->isNull()) {
    if (!events->isArray()) return NewAppError(ErrorCode::INVALID_INPUT);
    queue.events = events->items();
  }
  KN_TRY(queue.Validate());
  return queue;
}

std::string EncodeTelemetryQueue(std::string_view install, const std::vector<JSONValue>& events,
                                 std::size_t maxBytes) {
  std::vector<std::string> encoded;
  encoded.reserve(events.size());
  for (const JSONValue& event : events) {
    // An event that cannot be encoded is skipped, so it cannot keep the others from being saved.
    Result<std::string> text = EncodeJSON(event);
    if (text.ok()) encoded.push_back(std::move(text).value());
  }
  std::string head = "{\"install\":";
  appendJSString(head, install);
  head += ",\"events\":[";
  constexpr std::string_view kTail = "]}";
  // Leave out the oldest events until the file fits: events plus the commas between them.
  std::size_t eventBytes = 0;
  for (const std::string& e : encoded) eventBytes += e.size();
  std::size_t first = 0;
  // The exact size of the output if it began at `first`. With the id "x", head and tail take 27
  // bytes; three events of 10 bytes add 30 and two commas, 59 in total. For a `maxBytes` of 50 the
  // oldest is dropped, giving 27 + 20 + 1 = 48.
  const auto size = [&] {
    const std::size_t count = encoded.size() - first;
    return head.size() + kTail.size() + eventBytes + (count > 0 ? count - 1 : 0);
  };
  // Ends at the latest when no event is left; the head and tail are written even if they alone
  // exceed `maxBytes`.
  while (first < encoded.size() && size() > maxBytes) {
    eventBytes -= encoded[first].size();
    ++first;
  }
  const std::size_t total = size();
  std::string out = std::move(head);
  out.reserve(total);
  for (std::size_t i = first; i < encoded.size(); ++i) {
    if (i > first) out.push_back(',');
    out += encoded[i];
  }
  out += kTail;
  return out;
}

std::vector<std::string> telemetryOrigins(const BuildConfig& build) {
  std::vector<std::string> origins;
  for (const std::string& url : build.updateFeedUrls) {
    Result<ParsedURL> parsed = parseURL(url);
    if (!parsed.ok() || parsed->scheme != "https") continue;
    origins.push_back(parsed->scheme + "://" + parsed->host);
  }
  return origins;
}

bool validReportCode(std::string_view code) {
  // Counts bytes, not characters, so a two-byte capital letter uses up two of the six.
  if (code.size() != 6) return false;
  for (std::size_t pos = 0; pos < code.size();) {
    const Rune r = decodeRune(code, pos);
    // Digits and punctuation have no upper-case form and pass: "AB-123" is accepted, "Ab-123" is
    // not.
    if (!unchangedByUpperCase(r.value)) return false;
    pos += r.length;
  }
  return true;
}

// ---- Telemetry -------------------------------------------------------------------------------

Telemetry::Telemetry(std::string path, std::shared_ptr<Transport> transport, TelemetryIdentity info,
                     std::vector<std::string> urls, Clock& clock, TelemetryOptions options)
    : store_(std::move(path)),
      transport_(std::move(transport)),
      urls_(std::move(urls)),
      info_(std::move(info)),
      clock_(clock),
      senderWaits_(std::move(options.senderWaits)) {
  // Whatever cannot be loaded counts as no file at all.
  if (Result<std::string> bytes = readBounded(store_, kTelemetryFileMaxBytes); bytes.ok()) {
    // The decoder validates as well, so the queue starts within the event limit that `Record`
    // keeps from then on.
    if (Result<TelemetryQueue> loaded = DecodeTelemetryQueue(*bytes); loaded.ok()) {
      queue_ = std::move(loaded).value();
    }
  }
  if (queue_.install.empty()) {
    queue_.install = options.random != nullptr ? newUUID(*options.random) : newUUID(osRandom());
    // A new id is written with the next save, so it lasts as long as the file does.
    dirty_ = true;
  }
}

bool Telemetry::Enabled() const {
  return !urls_.empty();
}

std::string Telemetry::Install() const {
  MutexLock lock(mu_);
  return queue_.install;
}

void Telemetry::Record(std::string_view kind, const JSONValue& fields, bool urgent) {
  JSONValue event = fields.isNull() ? JSONValue::object() : normalizeEvent(fields);
  if (!event.isObject()) return;
  // Stamped after normalizing, so `kind` is not cut: one longer than 512 bytes makes the event
  // invalid. Both stamps count towards the member limit, so 39 other members would give 41 and the
  // event would be dropped.
  event.set("type", JSONValue::string(std::string(kind)));
  event.set("at", JSONValue::number(std::to_string(clock_.wallMs())));
  if (!validEvent(event)) return;

  bool save = urgent;
  {
    MutexLock lock(mu_);
    std::vector<JSONValue>& events = queue_.events;
    events.push_back(std::move(event));
    if (events.size() > kTelemetryMaxEvents) {
      // Dropping from the front must advance `firstSeq_` by the same number; otherwise a running
      // `Flush` would remove events it never sent.
      const std::size_t drop = events.size() - kTelemetryMaxEvents;
      events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(drop));
      firstSeq_ += drop;
    }
    dirty_ = true;
    // An empty `saved_` means nothing has been saved in this run, so the first recorded event is
    // written at once.
    if (!saved_ || clock_.monotonicNow() - *saved_ > kTelemetrySaveInterval) save = true;
  }
  // Called after the block has released `mu_`, because `Persist` takes `saveMu_` first and then
  // `mu_` itself.
  if (save) Persist();
  if (urgent) wake_.notify();
}

void Telemetry::Persist() {
  MutexLock saving(saveMu_);
  std::string install;
  std::vector<JSONValue> events;
  {
    MutexLock lock(mu_);
    if (!dirty_) return;
    install = queue_.install;
    events = queue_.events;
    // Cleared together with taking the copy, not after the write: an event recorded while the file
    // is being written sets it again and is caught by the next save.
    dirty_ = false;
    // Set before the outcome is known, so after a failed write ordinary events do not retry at
    // once; they wait until the interval has passed. Urgent events and the ticks of `Run` still
    // try.
    saved_ = clock_.monotonicNow();
  }
  const std::string text = EncodeTelemetryQueue(install, events);
  if (Status written = AtomicWrite(store_, text, nullptr); !written.ok()) {
    MutexLock lock(mu_);
    dirty_ = true;
  }
}

std::vector<JSONValue> Telemetry::Recent(std::size_t n) const {
  MutexLock lock(mu_);
  const std::vector<JSONValue>& events = queue_.events;
  // Clamped so that asking for more events than are queued returns them all.
  const std::size_t count = std::min(n, events.size());
  return {events.end() - static_cast<std::ptrdiff_t>(count), events.end()};
}

namespace {

// The members every request body begins with.
void writeIdentity(JSONWriter& w, const std::string& install, const TelemetryInfo& info) {
  w.put('{');
  w.key("install");
  w.string(install);
  w.put(',');
  w.key("email");
  w.string(info.email);
  w.put(',');
  w.key("version");
  w.string(info.version);
  w.put(',');
  w.key("platform");
  w.string(info.platform);
  w.put(',');
  w.key("arch");
  w.string(info.arch);
  w.put(',');
  w.key("os");
  w.string(info.os);
}

}  // namespace

// Tries the origins in order with the same body and returns the first answer with a 2xx status. If
// none succeeds, the error of the last attempt is returned.
Result<std::string> Telemetry::post(const Context& ctx, std::string_view path, std::string body) {
  if (urls_.empty()) return NewAppError(ErrorCode::CONFIGURATION_REQUIRED);
  Error last = NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
  HTTPRequest request;
  request.Method = "POST";
  request.Headers = {{"content-type", "application/json"}};
  request.Body = std::move(body);
  request.MaxBytes = kTelemetryResponseMaxBytes;
  for (const std::string& origin : urls_) {
    request.URL = origin + std::string(path);
    Result<HTTPResponse> answer = transport_->Request(ctx, request);
    if (answer.ok()) {
      if (answer->Status >= 200 && answer->Status <= 299) return std::move(answer->Body);
      last = NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
    } else {
      last = std::move(answer).error();
    }
    // Checked after each failed attempt, so an ended context stops the remaining origins and is
    // reported as cancelled, whatever the transport said.
    if (ctx.done()) return NewAppError(ErrorCode::CANCELLED);
  }
  return last;
}

Status Telemetry::Flush(const Context& ctx) {
  {
    MutexLock lock(mu_);
    // The flag lets one flush run at a time; two at once would copy the same front events and send
    // them twice.
    if (flushing_ || urls_.empty()) return okStatus();
    flushing_ = true;
  }
  // Clears the flag on every way out, including the early returns inside `KN_TRY`. It is created
  // only after this call has set the flag, so a call turned away above cannot clear another
  // flush's flag.
  struct Done {
    Telemetry* self;
    ~Done() {
      MutexLock lock(self->mu_);
      self->flushing_ = false;
    }
  } done{this};

  // Repeats until the queue is empty, so events recorded during the flush are sent by it too.
  for (;;) {
    std::vector<JSONValue> batch;
    std::string install;
    std::uint64_t batchEnd = 0;  // the sequence number after the batch's last event
    {
      MutexLock lock(mu_);
      const std::size_t n = std::min(kTelemetryBatchEvents, queue_.events.size());
      if (n == 0) return okStatus();
      batch.assign(queue_.events.begin(), queue_.events.begin() + static_cast<std::ptrdiff_t>(n));
      install = queue_.install;
      batchEnd = firstSeq_ + n;
    }
    KN_TRY(ctx.check());
    JSONWriter w;
    // An empty identity function would throw when called, so the identity fields are sent as empty
    // texts instead.
    writeIdentity(w, install, info_ ? info_() : TelemetryInfo{});
    w.put(',');
    w.key("events");
    KN_TRY(writeEvents(w, batch));
    w.put('}');
    KN_TRY(post(ctx, kTelemetryPath, w.take()));
    {
      // Events recorded meanwhile may have pushed some of the batch out of the queue; what is
      // left of it is still at the front, and nothing behind it was sent.
      MutexLock lock(mu_);
      std::vector<JSONValue>& events = queue_.events;
      // Counts what is left of the batch. Say 1000 events are queued from number 0 and 200 are
      // sent, so `batchEnd` is 200. If 50 are recorded meanwhile, `firstSeq_` is 50 and 150 are
      // removed; if 300 are, `firstSeq_` is 300 and nothing is removed.
      const std::size_t sent =
          batchEnd > firstSeq_ ? std::min<std::size_t>(batchEnd - firstSeq_, events.size()) : 0;
      events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(sent));
      firstSeq_ += sent;
      dirty_ = true;
    }
    // Saves after each accepted batch, so a restart during a long flush does not load events
    // already delivered.
    Persist();
  }
}

void Telemetry::senderWaits() const {
  if (senderWaits_) senderWaits_();
}

void Telemetry::flushWithin(const Context& ctx) {
  // The limit covers the whole flush, all batches together. Its error can be ignored because
  // unsent events stay queued for a later attempt.
  CancelSource limit(ctx, clock_, kTelemetryFlushLimit);
  (void)Flush(limit.context());
}

void Telemetry::Run(const Context& ctx) {
  const MonoTime start = clock_.monotonicNow();
  MonoTime nextTick = start + kTelemetryTick;
  std::uint64_t ticks = 0;
  while (!ctx.done()) {
    bool woke = false;
    {
      // The deadline is an absolute time, so early wake-ups do not push the tick back.
      CancelSource untilTick = CancelSource::withDeadline(ctx, clock_, nextTick);
      senderWaits();
      woke = wake_.wait(untilTick.context());
    }
    if (ctx.done()) return;

    const MonoTime now = clock_.monotonicNow();
    if (now >= nextTick) {
      Persist();
      ++ticks;
      // The twelfth tick of 15 s is the first to flush, 180 s after the start.
      if (ticks % kTelemetryTicksPerFlush == 0) flushWithin(ctx);
      // Ticks missed while busy are dropped, as a ticker drops them: the next one is the first
      // after the present on the original schedule.
      const MonoTime later = clock_.monotonicNow();
      const auto elapsed = (later - start) / kTelemetryTick;
      // Example with a start at 0: the tick at 15 s is busy until 35 s, so `elapsed` is 2 and the
      // next tick falls at max(30, 45) = 45 s. The tick at 30 s is skipped, not made up for.
      nextTick = std::max(nextTick + kTelemetryTick, start + (elapsed + 1) * kTelemetryTick);
    }
    if (woke) {
      {
        // The pause lets events that follow an urgent one travel in the same flush. It ends early
        // when `ctx` does, hence the check after it.
        CancelSource delay(ctx, clock_, kTelemetryUrgentDelay);
        senderWaits();
        delay.context().wait();
      }
      if (ctx.done()) return;
      // An urgent event recorded during the delay left its own wake-up pending: when this flush
      // fails, that wake-up brings the next attempt 5 s later rather than at the 180 s tick.
      flushWithin(ctx);
    }
  }
}

Result<std::string> Telemetry::Report(const Context& ctx, std::string_view note,
                                      const std::vector<JSONValue>& events,
                                      const std::vector<JSONValue>& checks) {
  if (urls_.empty()) return NewAppError(ErrorCode::CONFIGURATION_REQUIRED);
  JSONWriter w;
  writeIdentity(w, Install(), info_ ? info_() : TelemetryInfo{});
  w.put(',');
  w.key("note");
  w.string(note);
  w.put(',');
  w.key("events");
  // Unlike queued events, these come straight from the caller, so writing them can fail; that ends
  // the report before anything is sent.
  KN_TRY(writeEvents(w, events));
  w.put(',');
  w.key("checks");
  KN_TRY(writeEvents(w, checks));
  w.put('}');
  KN_ASSIGN_OR_RETURN(std::string answer, post(ctx, kReportPath, w.take()));

  // The limit is the answer's own length, so size is never the reason for refusal here; `post` has
  // already asked the transport for a bounded response.
  Result<JSONValue> tree = StrictJSON(answer, answer.size(), kPlainJSON);
  if (!tree.ok() || !tree->isObject()) return NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
  const JSONValue* code = tree->find("code");
  if (code == nullptr || !code->isString() || !validReportCode(code->stringValue())) {
    return NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
  }
  return code->stringValue();
}

std::shared_ptr<Telemetry> NewTelemetry(std::string path, std::shared_ptr<Transport> transport,
                                        TelemetryIdentity info, const BuildConfig& build,
                                        Clock& clock, TelemetryOptions options) {
  return std::make_shared<Telemetry>(std::move(path), std::move(transport), std::move(info),
                                     telemetryOrigins(build), clock, std::move(options));
}

// ---- ObservedTransport -----------------------------------------------------------------------

ObservedTransport::ObservedTransport(std::shared_ptr<Transport> inner,
                                     std::shared_ptr<Telemetry> telemetry, Clock& clock)
    : inner_(std::move(inner)), telemetry_(std::move(telemetry)), clock_(clock) {}

Result<HTTPResponse> ObservedTransport::Request(const Context& ctx, const HTTPRequest& request) {
  // Taken before the inner call so that "ms" covers the whole request.
  const MonoTime started = clock_.monotonicNow();
  Result<HTTPResponse> result = inner_->Request(ctx, request);
  if (telemetry_ == nullptr) return result;

  Result<ParsedURL> url = parseURL(request.URL);
  if (!url.ok()) return result;
  std::optional<ErrorCode> failure;
  if (!result.ok()) failure = CodeOf(result.error());
  // An empty `failure` never equals a code. Returning here also leaves `healthy_` untouched, so a
  // cancelled request does not use up a host's first event.
  if (failure == ErrorCode::CANCELLED || ctx.done()) return result;

  // A status such as 404 counts as healthy, since the host did answer. `Status` is read only when
  // there is no failure, that is, when `result` holds a response.
  const bool healthy = !failure && result->Status < 500;
  bool record = !healthy;
  {
    MutexLock lock(mu_);
    // Inserts only for a host not seen before; `first` tells which case it was. For the answers
    // 200, 200, 503, 503, 200, 200 the first, third, fourth and fifth are recorded.
    auto [entry, first] = healthy_.try_emplace(url->host, healthy);
    if (first) {
      record = true;
    } else {
      if (!entry->second) record = true;
      entry->second = healthy;
    }
  }
  if (!record) return result;

  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - started);
  JSONValue::Object fields;
  fields.emplace_back("host", JSONValue::string(url->host));
  fields.emplace_back("ok", JSONValue::boolean(healthy));
  fields.emplace_back("ms", JSONValue::number(std::to_string(ms.count())));
  if (failure) {
    fields.emplace_back("code", JSONValue::string(std::string(codeName(*failure))));
  } else {
    fields.emplace_back("status", JSONValue::number(std::to_string(result->Status)));
  }
  // Not urgent, so even an unhealthy host does not wake the sender. The lock on `mu_` is released
  // by now, so a save inside `Record` does not hold up other requests.
  telemetry_->Record("api", JSONValue::object(std::move(fields)), false);
  return result;
}

}  // namespace kestrove::desktop
