// The one door between the web interface and the rest of the program: the bound method
// `Command`, which hands a command object to the controller and answers with its result, and the
// page runtime's calls around it (the shell's read-only queries, cancelling a running call), and
// the page events that travel the other way.
//
// Commands that arrive before the controller has started wait until the start-up work opens the
// bridge; a call the page cancels meanwhile, or one that arrives already cancelled, is answered
// with the cancelled result and the current view, never with a transport error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/signal.h"
#include "client/base/task_group.h"
#include "client/desktop/request_filter.h"

namespace kestrove::desktop {

// What the bridge calls: the controller's command surface, answering in JSON text.
class BridgeTarget {
 public:
  virtual ~BridgeTarget() = default;
  // The `CommandResult` of one command, as JSON text.
  virtual std::string command(const Context& ctx, std::string_view command) = 0;
  // {"ok":false,"state":<the current view>,"error":"CANCELLED"} as JSON text.
  virtual std::string cancelled() = 0;
};

class Bridge {
 public:
  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Set once the controller exists, before `open`.
  void setTarget(std::shared_ptr<BridgeTarget> target);
  // From now on every waiting and later command runs. Never undone.
  void open() { ready_.fire(); }
  bool isOpen() const { return ready_.fired(); }

  // The bound method: waits for `open` or for `ctx` to end.
  std::string Command(const Context& ctx, std::string_view command);

 private:
  std::shared_ptr<BridgeTarget> target();

  Mutex mu_;
  std::shared_ptr<BridgeTarget> target_ KN_GUARDED_BY(mu_);
  Signal ready_;
};

// The shell's read-only answers to the page runtime's system queries (object 8).
struct ShellQueries {
  std::function<bool()> darkMode;  // method 0
};

// The most bridge calls running or waiting at once; one more is answered 503.
inline constexpr std::size_t kCallsInFlight = 32;

// Runs the runtime calls the request filter let through. Bridge calls run on tasks of their own,
// each under a context that a cancel call naming its "call-id" ends; answers go to the call's
// `Respond`, from the task that finished the call. At most `kCallsInFlight` bridge calls run at
// once; the others, and any the system has no thread for, are answered 503 "Service Unavailable"
// at once, which the page takes as a call that did not go through.
class RuntimeCalls {
 public:
  RuntimeCalls(Bridge& bridge, ShellQueries queries);
  ~RuntimeCalls();
  RuntimeCalls(const RuntimeCalls&) = delete;
  RuntimeCalls& operator=(const RuntimeCalls&) = delete;

  // Handles one call that `judgeRuntimeCall` accepted: 200 with a JSON body, or the filter's
  // refusal answers for a call that cannot be run.
  void dispatch(RuntimeCall call, Respond respond);
  // The handler for the runtime-call path behind the request filter.
  ShellHandler handler();

  // Ends every running call and waits for their tasks.
  void stop();

 private:
  Bridge& bridge_;
  ShellQueries queries_;
  Mutex mu_;
  std::multimap<std::string, std::shared_ptr<CancelSource>> running_ KN_GUARDED_BY(mu_);
  TaskGroup tasks_;
};

// The page event that carries every published view.
inline constexpr char kStateEvent[] = "kestrove:state";

// The page events on their way to the page. The page runtime keeps one request to the event path
// open; it is answered with the events posted since the last answer, as a JSON list of
// {"name":<event name>,"datum":<datum>} in the order of their last posting, at once when some are
// waiting and otherwise as soon as one is posted. Each event carries its whole datum, so only
// the newest datum of a name waits. A new request takes the place of a waiting one, which is
// answered with an empty list (the document that made it may be gone).
class PageEvents {
 public:
  PageEvents() = default;
  ~PageEvents();
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;

  // Any thread; never blocks on the page.
  void post(std::string_view name, std::string datumJSON);
  // The handler for the event path behind the request filter.
  ShellHandler handler();
  // From now on the page is told to wait (503 "Service Unavailable", after which the page
  // runtime asks again only a while later): the waiting request at once, later ones as they come.
  void stop();

 private:
  void listen(Respond respond);

  Mutex mu_;
  std::vector<std::pair<std::string, std::string>> pending_ KN_GUARDED_BY(mu_);
  std::optional<Respond> waiting_ KN_GUARDED_BY(mu_);
  bool stopped_ KN_GUARDED_BY(mu_) = false;
};

// Every request of the page: the request filter in front of the runtime calls (on the
// runtime-call path), the page events (on the event path) and the asset handler (everything
// else).
ShellHandler pageHandler(ShellHandler assets, RuntimeCalls& calls, PageEvents& events);

// A 200 answer carrying JSON text.
ShellResponse jsonAnswer(std::string body);

}  // namespace kestrove::desktop
