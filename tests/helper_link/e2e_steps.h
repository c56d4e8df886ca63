// What the stand-in clients of the end-to-end tests share: their environment, the one line each
// step prints (to standard output and, flushed at once, to the log named by KN_E2E_LOG, which the
// tests follow), an error's code as a step prints it, and the "wait:<name>" step (until
// <KN_E2E_SIGNALS>/<name> exists, at most 60 s).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "client/base/error_code.h"
#include "client/base/result.h"

namespace kestrove::desktop::testing {

inline std::string stepEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// "ok", the error's first code, or "error" for one without a code.
inline std::string stepOutcome(const Status& status) {
  if (status.ok()) return "ok";
  const std::optional<ErrorCode> code = status.error().firstCode();
  return code ? std::string(codeName(*code)) : "error";
}

class StepLog {
 public:
  StepLog() {
    if (const std::string path = stepEnvironment("KN_E2E_LOG"); !path.empty()) {
      file_ = std::fopen(path.c_str(), "a");
    }
  }
  ~StepLog() {
    if (file_ != nullptr) std::fclose(file_);
  }
  StepLog(const StepLog&) = delete;
  StepLog& operator=(const StepLog&) = delete;

  void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (file_ != nullptr) {
      std::fprintf(file_, "%s\n", line.c_str());
      std::fflush(file_);
    }
  }

 private:
  FILE* file_ = nullptr;
};

// The "wait:<name>" step's line: "wait:<name> ok", or "... timed-out" after 60 s.
inline std::string waitStep(const std::string& step) {
  const std::string file = stepEnvironment("KN_E2E_SIGNALS") + "/" + step.substr(5);
  bool seen = false;
  for (int i = 0; i < 6000 && !(seen = ::access(file.c_str(), F_OK) == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return step + (seen ? " ok" : " timed-out");
}

}  // namespace kestrove::desktop::testing
