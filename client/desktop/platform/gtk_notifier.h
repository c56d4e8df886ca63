// Desktop notifications through libnotify: one notification per identifier, replaced in place
// when sent again, silent; activating it runs the shell's handler (show the main window).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "client/base/mutex.h"
#include "client/desktop/shell.h"

namespace kestrove::desktop::gtk {

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier(std::string appName, std::string iconPath, std::function<void()> activated);
  ~LibnotifyNotifier() override;

  Status start() override;
  Status send(const std::string& id, const std::string& title, const std::string& body) override;
  void shutdown() override;

 private:
  std::string appName_;
  std::string iconPath_;
  std::function<void()> activated_;
  Mutex mu_;
  bool started_ KN_GUARDED_BY(mu_) = false;
  std::map<std::string, void*> shown_ KN_GUARDED_BY(mu_);  // NotifyNotification* by id
};

}  // namespace kestrove::desktop::gtk
