// Work handed to the GTK main thread, which owns every window, web view and dialog.
#pragma once

#include <functional>

namespace kestrove::desktop::gtk {

// Runs `work` on the main thread's loop later (also when called from the main thread).
void postToMain(std::function<void()> work);
// Runs `work` on the main thread and waits for it; at once when called there.
void runOnMain(std::function<void()> work);
bool onMainThread();
// Marks the calling thread as the main thread; called once before the loop runs.
void setMainThread();

}  // namespace kestrove::desktop::gtk
