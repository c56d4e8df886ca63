// A stand-in for everything a session touches: the network layer, the host (installation, core,
// tunnel, journal file) and the physical requests and probes. It keeps the state a real machine
// would have (guards, routes, DNS, the core, the journal on disk), so tests check where a
// sequence of actions leaves the machine rather than which calls were made.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/base/mutex.h"
#include "client/helper/session/session.h"

namespace kestrove::helper::testing {

// What the machine looks like.
struct Machine {
  std::set<std::string> guards;  // journal ids whose guard is up
  bool routes = false;           // default routes through the tunnel
  bool dns = false;              // DNS through the tunnel
  bool coreRunning = false;      // a proxy core (started by us or left over)
  std::optional<Journal> disk;   // "network.json"

  bool clean() const { return guards.empty() && !routes && !dns && !coreRunning && !disk; }
};

class FakeWorld final : public NetworkPlatform, public SessionHost, public SessionPaths {
 public:
  // Failures to inject: the step fails while its counter is above zero (each failure counts it
  // down; -1 fails for ever).
  struct Faults {
    int protect = 0;
    int recover = 0;
    int saveJournal = 0;
    // The save that fails is the first one whose phase is this ("" means any).
    std::string saveJournalPhase;
    int testCore = 0;
    int startCore = 0;
  };

  // A core whose state is the machine's `coreRunning`.
  class Core final : public SessionCore {
   public:
    Core(FakeWorld& world, pid_t pid) : world_(world), pid_(pid) {}
    pid_t pid() const override { return pid_; }
    bool exited() override {
      MutexLock lock(world_.mu_);
      return !world_.machine_.coreRunning;
    }
    // A core that ignores its kill is still running when the wait's time is up.
    Status wait(const Context&) override {
      return exited() ? okStatus() : Status(ErrorCode::CANCELLED);
    }
    void kill() override {
      MutexLock lock(world_.mu_);
      ++world_.kills_;
      if (!world_.coreIgnoresKill_) world_.machine_.coreRunning = false;
    }

   private:
    FakeWorld& world_;
    pid_t pid_;
  };

  Machine machine() const {
    MutexLock lock(mu_);
    return machine_;
  }
  void setMachine(Machine m) {
    MutexLock lock(mu_);
    machine_ = std::move(m);
  }
  void setFaults(Faults f) {
    MutexLock lock(mu_);
    faults_ = std::move(f);
  }
  void setProof(protocol::Proof proof) {
    MutexLock lock(mu_);
    proof_ = proof;
  }
  void setAddress(const std::string& host, const std::string& address) {
    MutexLock lock(mu_);
    addresses_[host] = address;
  }
  // What the next fingerprints are, one per sample ("" for one that cannot be taken); the last
  // one stays.
  void setFingerprints(std::vector<std::string> script) {
    MutexLock lock(mu_);
    fingerprintScript_ = std::move(script);
  }
  int fingerprintsTaken() const {
    MutexLock lock(mu_);
    return fingerprints_;
  }
  void endCore() {
    MutexLock lock(mu_);
    machine_.coreRunning = false;
  }
  void setCoreIgnoresKill(bool ignores) {
    MutexLock lock(mu_);
    coreIgnoresKill_ = ignores;
  }
  int coreStarts() const {
    MutexLock lock(mu_);
    return coreStarts_;
  }
  int orphanEnds() const {
    MutexLock lock(mu_);
    return orphanEnds_;
  }
  // Called with each journal as it is saved (outside the world's lock).
  void onSave(std::function<void(const Journal&)> hook) {
    MutexLock lock(mu_);
    onSave_ = std::move(hook);
  }
  // Called at each change of the network, with the journal on disk at that moment.
  std::vector<std::pair<std::string, std::optional<Journal>>> changes() const {
    MutexLock lock(mu_);
    return changes_;
  }

  // ---- NetworkPlatform
  Result<Interface> discoverInterface(const Context& ctx) override {
    KN_TRY(ctx.check());
    return Interface{.name = "eth0", .index = 2, .gateway = "192.0.2.1",
                     .addresses = {"192.0.2.10"}, .dns = std::nullopt};
  }
  Status platformPrepare(const Context& ctx, const Journal&) override { return ctx.check(); }
  std::string dnsForm() override { return "resolved"; }
  Status platformProtect(const Context& ctx, const Journal& journal) override {
    KN_TRY(ctx.check());
    MutexLock lock(mu_);
    if (countDown(faults_.protect)) return Error(ErrorCode::NETWORK_RECOVERY_REQUIRED);
    machine_.guards.insert(journal.id);
    changes_.emplace_back("protect", machine_.disk);
    return okStatus();
  }
  Status platformUnprotect(const Context& ctx, const Journal& journal) override {
    KN_TRY(ctx.check());
    MutexLock lock(mu_);
    machine_.guards.erase(journal.id);
    changes_.emplace_back("unprotect", machine_.disk);
    return okStatus();
  }
  Status platformTakeOver(const Context& ctx, const Journal&) override {
    KN_TRY(ctx.check());
    MutexLock lock(mu_);
    machine_.routes = true;
    machine_.dns = true;
    changes_.emplace_back("takeover", machine_.disk);
    return okStatus();
  }
  Status platformRecover(const Context& ctx, Journal& journal) override {
    KN_TRY(ctx.check());
    MutexLock lock(mu_);
    if (countDown(faults_.recover)) return Error(ErrorCode::NETWORK_RECOVERY_REQUIRED);
    machine_.routes = false;
    machine_.dns = false;
    machine_.guards.erase(journal.id);
    journal.protection = false;
    changes_.emplace_back("recover", machine_.disk);
    return okStatus();
  }
  Result<std::string> platformNetworkFingerprint(const Context& ctx, std::string_view) override {
    KN_TRY(ctx.check());
    MutexLock lock(mu_);
    ++fingerprints_;
    std::string next = fingerprintScript_.empty() ? std::string(64, 'a') : fingerprintScript_.front();
    if (fingerprintScript_.size() > 1) fingerprintScript_.erase(fingerprintScript_.begin());
    if (next.empty()) return Error(ErrorCode::NETWORK_RECOVERY_REQUIRED);
    return next;
  }

  // ---- SessionHost
  Result<std::string> installedCore() override { return std::string(kCorePath); }
  Status testCore(const Context& ctx, const std::string&, std::string_view configuration) override {
    KN_TRY(ctx.check());
    MutexLock lock(mu_);
    lastConfiguration_ = std::string(configuration);
    if (countDown(faults_.testCore)) return Error::plain("core refused the configuration");
    return okStatus();
  }
  Result<std::unique_ptr<SessionCore>> startCore(const std::string&, std::string_view) override {
    MutexLock lock(mu_);
    if (countDown(faults_.startCore)) return Error::plain("cannot start");
    ++coreStarts_;
    machine_.coreRunning = true;
    return std::unique_ptr<SessionCore>(std::make_unique<Core>(*this, 4000 + coreStarts_));
  }
  std::string processBirth(pid_t) override { return "0:1234"; }
  Status attachCore(pid_t) override { return okStatus(); }
  Status terminateOrphan(const Journal&) override {
    MutexLock lock(mu_);
    ++orphanEnds_;
    machine_.coreRunning = false;
    return okStatus();
  }
  // The core makes the tunnel as soon as it runs.
  Result<bool> tunnelExists(const Context& ctx, std::string_view) override {
    KN_TRY(ctx.check());
    MutexLock lock(mu_);
    return machine_.coreRunning;
  }
  Status saveJournal(const Journal& journal) override {
    std::function<void(const Journal&)> hook;
    {
      MutexLock lock(mu_);
      if ((faults_.saveJournalPhase.empty() || faults_.saveJournalPhase == journal.phase) &&
          countDown(faults_.saveJournal)) {
        return Error(ErrorCode::STORAGE_FAILED);
      }
      machine_.disk = journal;
      hook = onSave_;
    }
    if (hook) hook(journal);
    return okStatus();
  }
  Status removeJournal() override {
    MutexLock lock(mu_);
    machine_.disk.reset();
    return okStatus();
  }

  // ---- SessionPaths
  Result<std::string> resolve(const Context& ctx, std::string_view host,
                              const Interface&) override {
    KN_TRY(ctx.check());
    MutexLock lock(mu_);
    auto it = addresses_.find(std::string(host));
    if (it == addresses_.end()) return Error(ErrorCode::CONTROL_UNAVAILABLE);
    return it->second;
  }
  Result<protocol::ControlResponse> relay(const Context& ctx, const Interface& physical,
                                          const protocol::ControlRequest& request) override {
    KN_TRY(ctx.check());
    return protocol::ControlResponse{.status = 200, .headers = {},
                                     .body = physical.name + " " + request.url};
  }
  // As the real probes: the flags are filled in either way, and a proof without TCP or DNS is
  // "CONNECT_TIMEOUT".
  Status probe(const Context& ctx, const Journal&, protocol::Proof& flags) override {
    KN_TRY(ctx.check());
    MutexLock lock(mu_);
    flags = proof_;
    if (!flags.proven()) return Error(ErrorCode::CONNECT_TIMEOUT);
    return okStatus();
  }

  static constexpr std::string_view kCorePath = "/opt/kestrove-network-service/xray";

 private:
  // Whether a fault fires now.
  static bool countDown(int& counter) {
    if (counter == 0) return false;
    if (counter > 0) --counter;
    return true;
  }

  mutable Mutex mu_;
  Machine machine_ KN_GUARDED_BY(mu_);
  Faults faults_ KN_GUARDED_BY(mu_);
  protocol::Proof proof_ KN_GUARDED_BY(mu_){.tcp = true, .udp = true, .dns = true, .ipv6 = false};
  std::map<std::string, std::string> addresses_ KN_GUARDED_BY(mu_);
  std::string lastConfiguration_ KN_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::optional<Journal>>> changes_ KN_GUARDED_BY(mu_);
  std::function<void(const Journal&)> onSave_ KN_GUARDED_BY(mu_);
  std::vector<std::string> fingerprintScript_ KN_GUARDED_BY(mu_);
  int fingerprints_ KN_GUARDED_BY(mu_) = 0;
  int coreStarts_ KN_GUARDED_BY(mu_) = 0;
  int orphanEnds_ KN_GUARDED_BY(mu_) = 0;
  int kills_ KN_GUARDED_BY(mu_) = 0;
  bool coreIgnoresKill_ KN_GUARDED_BY(mu_) = false;
};

// The seam between an undo's decision and its turn (`SessionOptions::undoDecided`): once armed,
// the first undo that reaches it is held there until `release`; every other passes. `awaitHeld`
// returns once one is held, so a test knows, without a sleep, that the undo has decided and not
// yet acted.
class UndoGate {
 public:
  std::function<void()> seam() {
    return [this] { arrive(); };
  }
  void arm() {
    MutexLock lock(mu_);
    armed_ = true;
  }
  void awaitHeld() {
    MutexLock lock(mu_);
    while (!taken_) held_.wait(lock);
  }
  void release() {
    MutexLock lock(mu_);
    released_ = true;
    open_.notifyAll();
  }

 private:
  void arrive() {
    MutexLock lock(mu_);
    if (!armed_ || taken_) return;
    taken_ = true;
    held_.notifyAll();
    while (!released_) open_.wait(lock);
  }

  Mutex mu_;
  CondVar held_;
  CondVar open_;
  bool armed_ KN_GUARDED_BY(mu_) = false;
  bool taken_ KN_GUARDED_BY(mu_) = false;
  bool released_ KN_GUARDED_BY(mu_) = false;
};

}  // namespace kestrove::helper::testing
