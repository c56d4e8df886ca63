// The session machine over the real layer for tests that run as root inside a network namespace
// of their own (see client/helper/network/testing/probe_network.h for the test network): the
// stand-in core installed as the helper's core with its installation record, the real network
// layer with a resolv.conf of the test's (`LinuxMachine`), `SystemSessionHost`, and the session
// paths aimed at the test host. Used in-process by the tests and by the session test host
// program, which the crash tests kill.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/base/clock.h"
#include "client/base/random.h"
#include "client/helper/network/network.h"
#include "client/helper/network/physical_http.h"
#include "client/helper/network/protected_file.h"
#include "client/helper/network/testing/linux_machine.h"
#include "client/helper/network/tunnel_dns.h"
#include "client/helper/os/files.h"
#include "client/helper/os/process.h"
#include "client/helper/records/journal.h"
#include "client/helper/records/json.h"
#include "client/helper/records/types.h"
#include "client/helper/session/session.h"
#include "client/helper/session/session_paths.h"
#include "client/protocol/testing/sample_candidate.h"

namespace kestrove::helper::testing {

// The node of the test sessions, on the test host. The stand-in core carries the tunnel's
// traffic straight to its destinations, so the servers the probes reach live at the node's
// address: the only address outside the local ranges that the guard lets through.
inline constexpr std::string_view kTestNode = "198.51.100.7";
inline constexpr std::string_view kTestResolver = "198.51.100.53";
// Off the physical link (fd77::/64), so only the tunnel's default route leads there, and in a
// local range, so the guard lets the stand-in core's own connection to it leave physically.
inline constexpr std::string_view kTestIPv6Resolver = "fd78::53";
inline constexpr std::string_view kEmptyBodySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The files of one test installation under a directory only root can change.
struct SystemLayout {
  std::string dir;

  std::string stateDir() const { return dir + "/state"; }
  std::string helperDir() const { return dir + "/service"; }
  std::string corePath() const { return helperDir() + "/" + std::string(kCoreExecutable); }
  std::string resolvConf() const { return dir + "/resolv.conf"; }
  std::string caFile() const { return dir + "/ca.pem"; }
  std::string buildFile() const { return dir + "/build.json"; }
};

// The helper's trust test, with the layout's directory as the top of the way up.
inline ProtectedFileTest layoutProtection(const SystemLayout& layout) {
  return [stop = layout.dir](const std::string& path) { return protectedFile(path, {stop}); };
}

// The build a test helper runs with: the embedded one with the digest of its core, no control
// hosts, and the test host's health target.
inline Build sessionTestBuild(const std::string& coreDigest) {
  Build build = startBuild();
  build.coreHashes[std::string(kTargetKey)] = coreDigest;
  build.controlHosts.clear();
  build.healthTargets = {{.url = "https://" + std::string(kTestNode) + "/generate_204",
                          .status = 204,
                          .bodySha256 = std::string(kEmptyBodySha256),
                          .failureDomain = "test"}};
  return build;
}

// Installs `core` as the layout's proxy core with its installation record, and writes the build
// the helper runs with (`sessionTestBuild`).
inline Status installForTests(const SystemLayout& layout, const std::string& core) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(layout.helperDir(), ec);
  fs::create_directories(layout.stateDir(), ec);
  if (ec) return Error::plain("cannot make the layout's directories");
  KN_TRY(protectDirectory(layout.dir, kHelperDirectoryMode));
  KN_TRY(protectDirectory(layout.helperDir(), kHelperDirectoryMode));
  KN_TRY(protectDirectory(layout.stateDir(), kStateDirectoryMode));
  fs::copy_file(core, layout.corePath(), fs::copy_options::overwrite_existing, ec);
  if (ec || ::chmod(layout.corePath().c_str(), 0755) != 0) {
    return Error::plain("cannot install the core");
  }
  KN_ASSIGN_OR_RETURN(std::string digest, digestFile(layout.corePath()));

  const Build build = sessionTestBuild(digest);
  KN_TRY(atomicJSON(layout.buildFile(), build));

  Installation record;
  record.productId = build.productId;
  record.appExecutable = "/opt/" + build.productId + "/" + build.appExecutableName;
  record.appRoot = "/opt/" + build.productId;
  record.appSha256 = std::string(kEmptyBodySha256);
  record.corePath = layout.corePath();
  record.coreSha256 = digest;
  record.helperPath = layout.helperDir() + "/" + std::string(kHelperExecutable);
  record.buildId = build.buildId;
  return atomicJSON(layout.stateDir() + "/" + std::string(kInstallationFile), record);
}

// The session paths aimed at the test host: its resolver, panel and probe servers.
inline NetworkSessionPaths::Options testPaths(const Build& build) {
  NetworkSessionPaths::Options options = NetworkSessionPaths::forBuild(build);
  options.physical.resolverURL = "https://" + std::string(kTestResolver) + "/dns-query";
  options.physical.controlOrigins = {"https://panel.test"};
  options.probes.stunAddress = std::string(kTestNode);
  options.probes.ipv6ResolverURL = "https://dns6.test/dns-query";
  options.probes.ipv6ResolverAddress = std::string(kTestIPv6Resolver);
  return options;
}

// The desktop client the tests act as.
inline Peer testClient() {
  return Peer{.PID = 4242,
              .User = "1000",
              .Birth = "0:99",
              .Executable = "/opt/kestrove-network/kestrove-network",
              .Arguments = {"/opt/kestrove-network/kestrove-network"}};
}

// The undo's steps as the session takes them (SessionService::cleanup), each reported once it
// has succeeded: the core ended (its own or an earlier helper's), the platform's recovery of
// routes, DNS and guard, and the journal's removal. The crash tests end the helper right after
// one, whatever the network layer does inside its recovery.
inline constexpr std::string_view kUndoCoreStopped = "core stopped";
inline constexpr std::string_view kUndoNetworkRecovered = "network recovered";
inline constexpr std::string_view kUndoJournalRemoved = "journal removed";

// What a test watches of a session: each journal written, each undo step done.
struct SessionWatch {
  std::function<void(const Journal&)> afterSave;
  std::function<void(std::string_view step)> afterUndoStep;

  void undoStep(std::string_view step) const {
    if (afterUndoStep) afterUndoStep(step);
  }
};

// A core whose end by the undo is watched (the undo's wait is the only one that sees it end).
class WatchedCore final : public SessionCore {
 public:
  WatchedCore(std::unique_ptr<SessionCore> inner, const SessionWatch& watch)
      : inner_(std::move(inner)), watch_(watch) {}
  pid_t pid() const override { return inner_->pid(); }
  bool exited() override { return inner_->exited(); }
  Status wait(const Context& ctx) override {
    Status ended = inner_->wait(ctx);
    if (ended.ok()) watch_.undoStep(kUndoCoreStopped);
    return ended;
  }
  void kill() override { inner_->kill(); }

 private:
  std::unique_ptr<SessionCore> inner_;
  const SessionWatch& watch_;
};

// A host whose journal writes and undo steps can be watched.
class WatchedHost final : public SessionHost {
 public:
  WatchedHost(SessionHost& inner, const SessionWatch& watch) : inner_(inner), watch_(watch) {}
  Result<std::string> installedCore() override { return inner_.installedCore(); }
  Status testCore(const Context& ctx, const std::string& corePath,
                  std::string_view configuration) override {
    return inner_.testCore(ctx, corePath, configuration);
  }
  Result<std::unique_ptr<SessionCore>> startCore(const std::string& corePath,
                                                 std::string_view configuration) override {
    KN_ASSIGN_OR_RETURN(std::unique_ptr<SessionCore> core,
                        inner_.startCore(corePath, configuration));
    return std::unique_ptr<SessionCore>(std::make_unique<WatchedCore>(std::move(core), watch_));
  }
  std::string processBirth(pid_t pid) override { return inner_.processBirth(pid); }
  Status attachCore(pid_t pid) override { return inner_.attachCore(pid); }
  Status terminateOrphan(const Journal& journal) override {
    Status ended = inner_.terminateOrphan(journal);
    if (ended.ok()) watch_.undoStep(kUndoCoreStopped);
    return ended;
  }
  Result<bool> tunnelExists(const Context& ctx, std::string_view name) override {
    return inner_.tunnelExists(ctx, name);
  }
  Status saveJournal(const Journal& journal) override {
    Status saved = inner_.saveJournal(journal);
    if (saved.ok() && watch_.afterSave) watch_.afterSave(journal);
    return saved;
  }
  Status removeJournal() override {
    Status removed = inner_.removeJournal();
    if (removed.ok()) watch_.undoStep(kUndoJournalRemoved);
    return removed;
  }

 private:
  SessionHost& inner_;
  const SessionWatch& watch_;
};

// A network layer whose recovery can be watched.
class WatchedNetwork final : public NetworkPlatform {
 public:
  WatchedNetwork(NetworkPlatform& inner, const SessionWatch& watch)
      : inner_(inner), watch_(watch) {}
  Result<Interface> discoverInterface(const Context& ctx) override {
    return inner_.discoverInterface(ctx);
  }
  Status platformPrepare(const Context& ctx, const Journal& journal) override {
    return inner_.platformPrepare(ctx, journal);
  }
  Status platformProtect(const Context& ctx, const Journal& journal) override {
    return inner_.platformProtect(ctx, journal);
  }
  Status platformUnprotect(const Context& ctx, const Journal& journal) override {
    return inner_.platformUnprotect(ctx, journal);
  }
  std::string dnsForm() override { return inner_.dnsForm(); }
  Status platformTakeOver(const Context& ctx, const Journal& journal) override {
    return inner_.platformTakeOver(ctx, journal);
  }
  Status platformRecover(const Context& ctx, Journal& journal) override {
    Status recovered = inner_.platformRecover(ctx, journal);
    if (recovered.ok()) watch_.undoStep(kUndoNetworkRecovered);
    return recovered;
  }
  Result<std::string> platformNetworkFingerprint(const Context& ctx,
                                                 std::string_view dnsForm) override {
    return inner_.platformNetworkFingerprint(ctx, dnsForm);
  }
  Status removeLeftovers() override { return inner_.removeLeftovers(); }

 private:
  NetworkPlatform& inner_;
  const SessionWatch& watch_;
};

// One helper's session machine over the real layer, started the way the service starts: with
// the journal it finds on disk (the caller runs `cleanup` before anything else).
class SystemSession {
 public:
  explicit SystemSession(SystemLayout layout, SessionWatch watch = {})
      : layout_(std::move(layout)),
        watch_(std::move(watch)),
        build_(loadBuild(layout_)),
        machine_(layout_.resolvConf(), layout_.stateDir() + "/resolv.conf.backup",
                 build_.productId),
        systemHost_(SystemSessionHost::Options{.stateDir = layout_.stateDir(),
                                               .helperDir = layout_.helperDir(),
                                               .build = build_,
                                               .isProtected = layoutProtection(layout_)},
                    clock_),
        host_(systemHost_, watch_),
        watchedNetwork_(machine_.network, watch_),
        http_(layout_.caFile()),
        paths_(testPaths(build_), http_, clock_) {
    Result<std::optional<Journal>> journal = loadJournal(layout_.stateDir(), layout_.corePath());
    journalFailure_ = journal.ok() ? okStatus() : Status(journal.error());
    service_ = std::make_unique<SessionService>(
        SessionOptions{.build = build_, .ready = true},
        journal.ok() ? std::move(journal).value() : std::nullopt, watchedNetwork_, host_, paths_,
        clock_, random_);
  }

  SessionService& service() { return *service_; }
  LinuxNetwork& network() { return machine_.network; }
  SystemSessionHost& host() { return systemHost_; }
  // The parts a service of its own can be composed of (they report to the watch).
  SessionHost& watchedHost() { return host_; }
  NetworkPlatform& watchedNetwork() { return watchedNetwork_; }
  NetworkSessionPaths& paths() { return paths_; }
  Clock& clock() { return clock_; }
  const Build& build() const { return build_; }
  const std::string& ticket() const { return ticket_; }
  // Whether the journal on disk could be read at start.
  const Status& journalFailure() const { return journalFailure_; }

  // One action as the test client, with the session's ticket; "prepare" carries a candidate for
  // the test node. The reply's ticket and proof are kept.
  Status act(std::string_view action) {
    protocol::Request request = protocol::newRequest(action, "req-1", build_.productId);
    if (!ticket_.empty()) request.ticket = ticket_;
    if (action == "prepare") {
      protocol::Candidate candidate = protocol::testing::sampleCandidate(clock_.wallMs());
      candidate.node.host = std::string(kTestNode);
      request.candidate = std::move(candidate);
    }
    if (action == "heartbeat") request.authorizedUntil = clock_.wallMs() + 3'600'000;
    ActionOutput out;
    Status result = service_->perform(testClient(), request, out);
    if (!out.ticket.empty()) ticket_ = out.ticket;
    if (out.proof) proof_ = out.proof;
    return result;
  }
  const std::optional<protocol::Proof>& proof() const { return proof_; }

 private:
  static Build loadBuild(const SystemLayout& layout) {
    Build build;
    if (!readJSON(layout.buildFile(), build).ok()) build = startBuild();
    return build;
  }

  SystemLayout layout_;
  SessionWatch watch_;
  SystemClock clock_;
  OsRandom random_;
  Build build_;
  LinuxMachine machine_;
  SystemSessionHost systemHost_;
  WatchedHost host_;
  WatchedNetwork watchedNetwork_;
  CurlHTTPClient http_;
  NetworkSessionPaths paths_;
  Status journalFailure_;
  std::unique_ptr<SessionService> service_;
  std::string ticket_;
  std::optional<protocol::Proof> proof_;
};

}  // namespace kestrove::helper::testing
