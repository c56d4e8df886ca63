/*
 * Shows notifications through libnotify and keeps the object for each identifier in a map, so that
 * a second send with the same identifier updates it instead of adding another. Before start() and
 * after shutdown(), send() reports success and shows nothing. One mutex guards the started flag
 * and the map.
 */
#include "client/desktop/platform/gtk_notifier.h"

#include <libnotify/notify.h>

namespace kestrove::desktop::gtk {

LibnotifyNotifier::LibnotifyNotifier(std::string appName, std::string iconPath,
                                     std::function<void()> activated)
    : appName_(std::move(appName)), iconPath_(std::move(iconPath)),
      activated_(std::move(activated)) {}

LibnotifyNotifier::~LibnotifyNotifier() { shutdown(); }

Status LibnotifyNotifier::start() {
  MutexLock lock(mu_);
  if (started_) return okStatus();
  if (!notify_init(appName_.c_str())) return Error::plain("the notification service did not start");
  started_ = true;
  return okStatus();
}

Status LibnotifyNotifier::send(const std::string& id, const std::string& title,
                               const std::string& body) {
  MutexLock lock(mu_);
  if (!started_) return okStatus();
  // For a new identifier the lookup adds a null entry, which the first branch below fills.
  auto* notification = static_cast<NotifyNotification*>(shown_[id]);
  const char* icon = iconPath_.empty() ? nullptr : iconPath_.c_str();
  if (notification == nullptr) {
    notification = notify_notification_new(title.c_str(), body.c_str(), icon);
    notify_notification_set_hint(notification, "suppress-sound", g_variant_new_boolean(TRUE));
    notify_notification_add_action(
        notification, "default", "打开",
        [](NotifyNotification*, char*, gpointer self) {
          auto* notifier = static_cast<LibnotifyNotifier*>(self);
          if (notifier->activated_) notifier->activated_();
        },
        this, nullptr);
    shown_[id] = notification;
  } else {
    notify_notification_update(notification, title.c_str(), body.c_str(), icon);
  }
  GError* error = nullptr;
  // A failed show leaves the object in the map, so the next send with this identifier updates and
  // shows it again.
  if (!notify_notification_show(notification, &error)) {
    std::string reason = error != nullptr ? error->message : "refused";
    if (error != nullptr) g_error_free(error);
    return Error::plain("notification not shown: " + reason);
  }
  return okStatus();
}

void LibnotifyNotifier::shutdown() {
  MutexLock lock(mu_);
  if (!started_) return;
  // The map holds the reference from creation; it is dropped before libnotify is shut down.
  for (auto& [id, notification] : shown_) g_object_unref(notification);
  shown_.clear();
  notify_uninit();
  started_ = false;
}

}  // namespace kestrove::desktop::gtk
