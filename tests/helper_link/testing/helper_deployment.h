// The helper program deployed below a scratch root (KN_HELPER_TEST_ROOT) as a machine would have
// it: the desktop client's installation in "<root>/opt/<productId>" with a stand-in client as its
// executable (e2e_client_main.cpp, the real driver and connection controller; or
// testing/e2e_app_main.cpp, the real composition and client controller) and the helper and core
// it ships, then `helper install`. The service runs as `helper serve`, either in a
// network namespace of its own or in the caller's (a namespace the test made).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/helper/os/files.h"
#include "client/helper/os/process.h"
#include "client/helper/records/json.h"
#include "client/helper/records/types.h"
#include "client/helper/service/layout.h"
#include "client/helper/service/testing/service_manager.h"
#include "client/protocol/core_launcher.h"

namespace kestrove::helper::testing {

inline constexpr char kE2EClient[] = KN_E2E_CLIENT;
inline constexpr char kE2EApp[] = KN_E2E_APP;
inline constexpr char kHelperProgram[] = KN_HELPER_PROGRAM;
inline constexpr char kStandinCore[] = KN_STANDIN_XRAY;
inline constexpr char kStandinSystemctl[] = KN_STANDIN_UPDATE;
inline constexpr char kUnshare[] = "/usr/bin/unshare";
inline constexpr char kSetpriv[] = "/usr/bin/setpriv";

// The lines a program wrote, one per element.
inline std::vector<std::string> outputLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HelperDeployment {
 public:
  // Nothing is laid out yet; `install` does it.
  explicit HelperDeployment(std::string root) : root_(std::move(root)) {
    layout_.root = root_;
  }
  HelperDeployment(const HelperDeployment&) = delete;
  HelperDeployment& operator=(const HelperDeployment&) = delete;
  ~HelperDeployment() { stopService(); }

  const std::string& root() const { return root_; }
  const Build& build() const { return build_; }
  const HelperLayout& layout() const { return layout_; }
  std::string signals() const { return root_ + "/signals"; }

  // Writes `build` as the helper's build record, lays out the client's installation with
  // `clientProgram` as its executable and runs the shipped helper's "install". `build`'s core
  // digest is replaced by the stand-in core's.
  void install(Build build, const std::string& clientProgram = kE2EClient) {
    namespace fs = std::filesystem;
    build.coreHashes[std::string(kTargetKey)] = digestFile(kStandinCore).valueOr("");
    build_ = std::move(build);
    ASSERT_TRUE(writeFileAtomic(root_ + "/build.json", jsonBytes(build_).valueOr(""), 0644).ok());
    layout_.productId = build_.productId;
    ASSERT_TRUE(makeDirectories(root_ + "/run", 0755).ok());
    ASSERT_TRUE(makeDirectories(root_ + "/usr/bin", 0755).ok());
    ASSERT_TRUE(makeDirectories(signals(), 0755).ok());
    std::error_code ec;
    fs::copy_file(kStandinSystemctl, layout_.systemctl(), fs::copy_options::overwrite_existing,
                  ec);
    ASSERT_FALSE(ec);

    const std::string appDir = layout_.optDir() + "/" + build_.productId;
    const std::string native = layout_.applicationResources(appDir);
    ASSERT_TRUE(makeDirectories(native, 0755).ok());
    for (std::string d = native; d.size() > root_.size(); d = fs::path(d).parent_path().string()) {
      ::chmod(d.c_str(), 0755);
    }
    client_ = layout_.expectedAppExecutable(appDir, build_);
    ASSERT_TRUE(copyFile(clientProgram, client_, 0755).ok());
    ASSERT_TRUE(copyFile(kStandinCore, native + "/xray", 0755).ok());
    ASSERT_TRUE(copyFile(kHelperProgram, native + "/helper", 0755).ok());
    Result<std::string> installed =
        run(Context::background(), native + "/helper", "", {"install", "--app", appDir},
            helperEnvironment(), clock_, seconds(60));
    ASSERT_TRUE(installed.ok()) << "helper install failed";
  }

  std::vector<std::string> helperEnvironment() const {
    return {std::string(kTestRootVariable) + "=" + root_, "PATH=/usr/sbin:/usr/bin"};
  }

  // `helper serve` as the service manager starts it; with `ownNamespace` in a network namespace
  // of its own, so nothing it undoes is this machine's; otherwise in the caller's. Returns once
  // it reports that it runs (its socket listens by then).
  void startService(bool ownNamespace) {
    std::vector<std::string> arguments = {"serve"};
    std::string program = layout_.helperExecutable();
    if (ownNamespace) {
      arguments = {"--net", "--", program, "serve"};
      program = kUnshare;
    }
    ::unlink(layout_.socketPath().c_str());
    testing::ServiceManagerSocket manager(root_ + "/service-manager");
    ASSERT_TRUE(manager.ok());
    std::vector<std::string> env = helperEnvironment();
    for (const std::string& entry : manager.environment()) env.push_back(entry);
    LaunchSpec spec{program, arguments, env, "/", ""};
    Result<std::unique_ptr<ChildProcess>> child = ChildProcess::start(std::move(spec));
    ASSERT_TRUE(child.ok()) << child.error().describe();
    service_ = std::move(*child);
    ASSERT_TRUE(manager.awaitReady(std::chrono::seconds(30))) << "the helper never ran";
    ASSERT_TRUE(fileExists(layout_.socketPath())) << "the helper never listened";
  }
  // Kills the service at once (SIGKILL): nothing of its own undo runs.
  void killService() {
    if (!service_) return;
    service_->kill();
    CancelSource limit(Context::background(), clock_, seconds(10));
    (void)service_->wait(limit.context());
    service_.reset();
  }
  // Ends the service as systemd does (SIGTERM) and waits for its final undo; its exit status.
  int stopService() {
    if (!service_) return -1;
    ::kill(service_->pid(), SIGTERM);
    CancelSource limit(Context::background(), clock_, seconds(15));
    Result<ExitStatus> exit = service_->wait(limit.context());
    service_.reset();
    return exit.ok() && exit->signal == 0 ? exit->code : -1;
  }

  std::vector<std::string> clientEnvironment(const std::string& steps,
                                             const std::vector<std::string>& extra) const {
    std::vector<std::string> env = {"KN_E2E_ROOT=" + root_, "KN_E2E_PRODUCT=" + build_.productId,
                                    "KN_E2E_BUILD=" + build_.buildId,
                                    "KN_E2E_SIGNALS=" + signals(), "KN_E2E_STEPS=" + steps};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Runs the installed client with `steps` to its end; its output lines.
  std::vector<std::string> client(const std::string& steps,
                                  const std::vector<std::string>& extra = {}) {
    Result<std::string> out = run(Context::background(), client_, "", {},
                                  clientEnvironment(steps, extra), clock_, seconds(90));
    EXPECT_TRUE(out.ok()) << "the client did not finish";
    return outputLines(out.valueOr(""));
  }

  // The installed client started with `steps`, writing its lines to `log` as it goes.
  std::unique_ptr<ChildProcess> startClient(const std::string& steps,
                                                      const std::string& log,
                                                      const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = clientEnvironment(steps, extra);
    env.push_back("KN_E2E_LOG=" + log);
    Result<std::unique_ptr<ChildProcess>> child =
        ChildProcess::start(LaunchSpec{client_, {}, env, "/", ""});
    EXPECT_TRUE(child.ok());
    return child.ok() ? std::move(*child) : nullptr;
  }

  // The same as user `uid` (with the group of that number and no others); `log` is made theirs.
  std::unique_ptr<ChildProcess> startClientAs(uid_t uid, const std::string& steps,
                                              const std::string& log,
                                              const std::vector<std::string>& extra = {}) {
    std::ofstream{log};
    EXPECT_EQ(::chown(log.c_str(), uid, uid), 0);
    std::vector<std::string> env = clientEnvironment(steps, extra);
    env.push_back("KN_E2E_LOG=" + log);
    const std::string id = std::to_string(uid);
    Result<std::unique_ptr<ChildProcess>> child = ChildProcess::start(
        LaunchSpec{kSetpriv, {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", client_},
                   env, "/", ""});
    EXPECT_TRUE(child.ok());
    return child.ok() ? std::move(*child) : nullptr;
  }

  // Tells a waiting client's "wait:<name>" step to go on.
  void signal(const std::string& name) const { std::ofstream(signals() + "/" + name) << ""; }

  std::string client() const { return client_; }
  // The service's process (`helper serve` itself when it runs in the caller's namespace).
  pid_t servicePid() const { return service_ ? service_->pid() : -1; }

 private:
  std::string root_;
  Build build_;
  HelperLayout layout_;
  std::string client_;
  SystemClock clock_;
  std::unique_ptr<ChildProcess> service_;
};

}  // namespace kestrove::helper::testing
