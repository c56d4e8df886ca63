// The platform side of the shell, doing nothing: for code that builds the composition without a
// window (the composition keeps the shell only for its callbacks). Questions are answered with
// their cancel button, saves are cancelled, links count as opened.
#pragma once

#include <string>
#include <vector>

#include "client/desktop/shell.h"

namespace kestrove::desktop {

class QuietPlatform final : public ShellPlatform {
 public:
  void openWindow(WindowHooks) override {}
  void presentWindow() override {}
  void emitState(const std::string&) override {}
  void requestQuit() override {}
  void showError(const std::string&, const std::string&) override {}
  int ask(const std::string&, const std::string&, const std::vector<std::string>&,
          int cancelIndex) override {
    return cancelIndex;
  }
  Result<std::string> chooseSavePath(const std::string&, const std::string&,
                                     const std::string&) override {
    return std::string();
  }
  Status openURI(const std::string&) override { return okStatus(); }
};

}  // namespace kestrove::desktop
