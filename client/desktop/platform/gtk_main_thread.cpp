/*
 * Hands closures to the GLib main loop as idle sources, and lets another thread block on a signal
 * until its closure has run.
 */
#include "client/desktop/platform/gtk_main_thread.h"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

#include "client/base/signal.h"

namespace kestrove::desktop::gtk {
namespace {

std::atomic<std::thread::id> mainThread{};

gboolean runPosted(gpointer data) {
  // Takes over the heap copy made by postToMain(), so it is freed after its one run.
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  (*work)();
  return G_SOURCE_REMOVE;
}

}  // namespace

void setMainThread() { mainThread.store(std::this_thread::get_id()); }

bool onMainThread() { return mainThread.load() == std::this_thread::get_id(); }

void postToMain(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new std::function<void()>(std::move(work)),
                  nullptr);
}

void runOnMain(std::function<void()> work) {
  // Waiting on the main thread would block the very loop that has to run the work.
  if (onMainThread()) {
    work();
    return;
  }
  auto done = std::make_shared<Signal>();
  postToMain([done, work = std::move(work)] {
    work();
    done->fire();
  });
  (void)done->wait(Context::background());
}

}  // namespace kestrove::desktop::gtk
