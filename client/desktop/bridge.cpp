/*
 * Carries commands from the page to the controller and events from the controller's side back to
 * the page. A request goes through the filter to one of three handlers by its path; a bridge call
 * then gets a task and a cancel source of its own, waits for the bridge to open, and is answered
 * from that task. Events take the other way through a single parked request. Both directions keep
 * their state under a mutex, and stopping either one answers what still waits.
 */
#include "client/desktop/bridge.h"

#include <utility>

#include "client/base/json_writer.h"

namespace kestrove::desktop {
namespace {

// Used only if a command could run before the controller was handed over, which start-up
// never does; the page then shows its generic failure.
constexpr char kNoControllerAnswer[] = R"({"ok":false,"error":"CANCELLED"})";

}  // namespace

void Bridge::setTarget(std::shared_ptr<BridgeTarget> target) {
  MutexLock lock(mu_);
  target_ = std::move(target);
}

// Returns a shared copy, so the lock is not held while a command runs and the controller stays
// alive until that command returns.
std::shared_ptr<BridgeTarget> Bridge::target() {
  MutexLock lock(mu_);
  return target_;
}

std::string Bridge::Command(const Context& ctx, std::string_view command) {
  if (!ctx.done()) {
    // The context is looked at again after the wait, because it may end at the same moment as the
    // bridge opens; the cancelled answer then wins and the command does not run.
    const bool ended = waitEither(ctx, ready_.asContext());
    if (!ended && !ctx.done()) {
      if (auto controller = target()) return controller->command(ctx, command);
      return kNoControllerAnswer;
    }
  }
  if (auto controller = target()) return controller->cancelled();
  return kNoControllerAnswer;
}

ShellResponse jsonAnswer(std::string body) {
  ShellResponse response;
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  response.body = std::move(body);
  return response;
}

RuntimeCalls::RuntimeCalls(Bridge& bridge, ShellQueries queries)
    : bridge_(bridge), queries_(std::move(queries)) {}

// The tasks use this object's map, mutex and bridge reference, so they must have ended before the
// members go.
RuntimeCalls::~RuntimeCalls() { stop(); }

void RuntimeCalls::stop() { tasks_.stop(); }

ShellHandler pageHandler(ShellHandler assets, RuntimeCalls& calls, PageEvents& events) {
  // The handlers taken here hold plain pointers to `calls` and `events`, so both must outlive the
  // returned handler.
  return runtimeSecurity([assets = std::move(assets), runtime = calls.handler(),
                          pageEvents = events.handler()](ShellRequest request, Respond respond) {
    if (request.path == kRuntimeCallPath) {
      runtime(std::move(request), std::move(respond));
    } else if (request.path == kEventPath) {
      pageEvents(std::move(request), std::move(respond));
    } else {
      assets(std::move(request), std::move(respond));
    }
  });
}

ShellHandler RuntimeCalls::handler() {
  return [this](ShellRequest request, Respond respond) {
    FilterVerdict verdict = judgeRuntimeCall(request);
    if (!verdict.call) {
      respond(std::move(verdict.refusal));
      return;
    }
    dispatch(std::move(*verdict.call), std::move(respond));
  };
}

void RuntimeCalls::dispatch(RuntimeCall call, Respond respond) {
  if (call.object == 8) {
    switch (call.method) {
      case 0:
        respond(jsonAnswer(queries_.darkMode && queries_.darkMode() ? "true" : "false"));
        return;
      case 1:
        respond(jsonAnswer(R"({"arch":"x64","buildType":"production","platform":"linux"})"));
        return;
      default:
        respond(jsonAnswer("{}"));
        return;
    }
  }
  if (!call.args) {
    respond(forbidden());
    return;
  }
  // Found without a check: callers must pass only calls the filter accepted, whose arguments hold
  // a "call-id".
  const std::string callId = call.args->find("call-id")->stringValue();
  if (call.object == 10) {
    MutexLock lock(mu_);
    // Ids may repeat, so each running call with this id is cancelled; an unknown id cancels
    // nothing and is still answered "true".
    auto [first, last] = running_.equal_range(callId);
    for (auto it = first; it != last; ++it) it->second->cancel();
    respond(jsonAnswer("true"));
    return;
  }
  // A bridge call: its one argument is the command object, handed on as JSON text.
  auto command = EncodeJSON(call.args->find("args")->items().front());
  if (!command.ok()) {
    respond(invalidRequest());
    return;
  }
  // Derived from the group's context, so `stop` ends the call just as a cancel by id does.
  auto source = std::make_shared<CancelSource>(tasks_.context());
  std::multimap<std::string, std::shared_ptr<CancelSource>>::iterator entry;
  {
    MutexLock lock(mu_);
    // Each call holds a thread while it waits for start-up or for the controller, which runs
    // commands one at a time anyway: beyond the bound the page is told to try again.
    if (running_.size() >= kCallsInFlight) {
      lock.unlock();
      respond(unavailable());
      return;
    }
    // A multimap iterator stays valid while other entries come and go, so each call later erases
    // exactly its own entry, even among equal ids.
    entry = running_.emplace(callId, source);
  }
  // Shared, because the task takes the answer function with it, yet it is still needed here when
  // no task starts.
  auto shared = std::make_shared<Respond>(std::move(respond));
  const bool started = tasks_.spawn([this, source, entry, shared,
                                     text = std::move(command).value()](const Context&) {
    std::string answer = bridge_.Command(source->context(), text);
    {
      // The entry goes before the answer does, so a page that has its answer finds the place free
      // again.
      MutexLock lock(mu_);
      running_.erase(entry);
    }
    (*shared)(jsonAnswer(std::move(answer)));
  });
  if (!started) {
    {
      MutexLock lock(mu_);
      running_.erase(entry);
    }
    // Stopping: the call is cancelled. Otherwise the system had no thread for it.
    if (!tasks_.context().done()) {
      (*shared)(unavailable());
      return;
    }
    // Cancelled first, so that `Command` neither waits nor hands on the empty text but goes
    // straight to the cancelled answer.
    source->cancel();
    (*shared)(jsonAnswer(bridge_.Command(source->context(), "")));
  }
}

namespace {

// Names are encoded as JSON strings, but each datum is inserted as it stands and must already be
// valid JSON.
ShellResponse eventList(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string body = "[";
  for (const auto& [name, datum] : events) {
    JSONWriter writer;
    writer.string(name);
    if (body.size() > 1) body += ',';
    body += R"({"name":)" + writer.take() + R"(,"datum":)" + datum + "}";
  }
  body += ']';
  ShellResponse response = jsonAnswer(std::move(body));
  // Every answer is news: nothing may be kept to answer a later request with.
  response.setHeader("Cache-Control", "no-store");
  return response;
}

}  // namespace

PageEvents::~PageEvents() { stop(); }

void PageEvents::post(std::string_view name, std::string datumJSON) {
  std::optional<Respond> listener;
  std::vector<std::pair<std::string, std::string>> events;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    // Dropping the old entry and appending the new one moves the name to the end: a=1, b=2, a=3
    // leaves b=2, a=3.
    std::erase_if(pending_, [name](const auto& event) { return event.first == name; });
    pending_.emplace_back(std::string(name), std::move(datumJSON));
    if (!waiting_) return;
    listener.swap(waiting_);
    events.swap(pending_);
  }
  (*listener)(eventList(events));
}

ShellHandler PageEvents::handler() {
  return [this](ShellRequest, Respond respond) { listen(std::move(respond)); };
}

void PageEvents::listen(Respond respond) {
  std::optional<Respond> superseded;
  std::vector<std::pair<std::string, std::string>> events;
  bool stopped = false;
  {
    MutexLock lock(mu_);
    stopped = stopped_;
    // A request is parked only when nothing is pending, and a post empties the list as soon as a
    // request is parked, so the two never wait at the same time.
    if (!stopped && pending_.empty()) {
      superseded = std::exchange(waiting_, std::move(respond));
    } else {
      events.swap(pending_);
    }
  }
  // Answered after the lock is released, so an answer function may call back into this object.
  if (superseded) (*superseded)(eventList({}));
  if (stopped) {
    respond(unavailable());
  } else if (!events.empty()) {
    respond(eventList(events));
  }
}

void PageEvents::stop() {
  std::optional<Respond> listener;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    pending_.clear();
    listener.swap(waiting_);
  }
  if (listener) (*listener)(unavailable());
}

}  // namespace kestrove::desktop
