/*
 * Turns logind's one boolean signal into two callbacks. The constructor connects synchronously, to
 * the system bus or to a given address, and subscribes with the object itself as the handler's
 * data. From then on a true value runs `sleeping_` and a false one `woke_`, each skipped when
 * empty.
 */
#include "client/desktop/platform/gtk_sleep_monitor.h"

namespace kestrove::desktop::gtk {

LogindSleepMonitor::LogindSleepMonitor(std::function<void()> sleeping, std::function<void()> woke,
                                       const std::string& busAddress)
    : sleeping_(std::move(sleeping)), woke_(std::move(woke)) {
  GError* error = nullptr;
  if (busAddress.empty()) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  } else {
    bus_ = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  // The reason for a failure is dropped: a null `bus_` ends the constructor, and `subscription_`
  // stays 0, so `watching()` answers false.
  if (error != nullptr) g_error_free(error);
  if (bus_ == nullptr) return;
  // On the system bus only logind itself may send the signal: the bus vouches for the sender's
  // name, so another local program cannot make the client disconnect with a forged one.
  const char* sender = busAddress.empty() ? "org.freedesktop.login1" : nullptr;
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, sender, "org.freedesktop.login1.Manager", "PrepareForSleep",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*,
         GVariant* parameters, gpointer self) {
        // g_variant_get needs a value that matches its format, so other shapes are dropped first.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean start = FALSE;
        g_variant_get(parameters, "(b)", &start);
        auto* monitor = static_cast<LogindSleepMonitor*>(self);
        if (start) {
          if (monitor->sleeping_) monitor->sleeping_();
        } else if (monitor->woke_) {
          monitor->woke_();
        }
      },
      this, nullptr);
}

LogindSleepMonitor::~LogindSleepMonitor() {
  if (bus_ != nullptr) {
    // The handler holds a bare pointer to this object, and the system bus connection is shared
    // within the process, so it may outlive this reference.
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

}  // namespace kestrove::desktop::gtk
