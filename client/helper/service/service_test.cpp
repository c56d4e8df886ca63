// The helper program itself, run as root below a scratch root (KN_HELPER_TEST_ROOT) with the
// stand-in client, the stand-in core and a stand-in systemctl that records what it was asked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/base/ed25519.h"
#include "client/base/unique_fd.h"
#include "client/base/testing/scratch_dir.h"
#include "client/helper/os/files.h"
#include "client/helper/os/process.h"
#include "client/helper/pipe/testing/test_peer.h"
#include "client/helper/records/journal.h"
#include "client/helper/records/json.h"
#include "client/helper/service/command_line.h"
#include "client/helper/service/layout.h"
#include "client/helper/service/testing/service_manager.h"
#include "client/helper/update/service_control.h"
#include "client/helper/update/testing/signed_update.h"
#include "client/helper/update/worker.h"
#include "client/protocol/helper_wire.h"

namespace kestrove::helper {
namespace {

namespace fs = std::filesystem;
using kestrove::fileExists;
using kestrove::readFile;
using kestrove::ScratchDir;

// Builds a small machine in a scratch directory, runs the real helper binary in it and judges it
// by what can be seen from outside. The fixture writes the build record, client, core and
// systemctl that the helper will find there; `Child` runs a program with an explicit environment
// and yields its exit status and standard error. Tests usually install first, then run further
// verbs and compare files, modes, error lines and the log of systemctl calls. Tests that need a
// running service wait for its readiness report before they talk to its socket. The last two tests
// check the unit text and the verb parser without that tree.
constexpr char kHelperProgram[] = KN_HELPER_PROGRAM;
constexpr char kStandinCore[] = KN_STANDIN_XRAY;
constexpr char kStandinSystemctl[] = KN_STANDIN_UPDATE;

// The status stays -1 until `finish` has filled it in, so a result nobody collected cannot pass
// for success.
struct Exit {
  int status = -1;
  std::string error;  // standard error
};

// A started program; `finish` waits for it.
class Child {
 public:
  // Forks and executes `argv[0]` with exactly `env`; nothing is inherited from the test's
  // environment and PATH is not searched, so `argv[0]` must be a path. Both vectors are built
  // before the fork, because the child of a process that may have threads should do no more than
  // plain system calls before `execve`. The pipe is close-on-exec, but the copy that `dup2` puts
  // on descriptor 2 is not, so standard error survives the exec.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int pipeFds[2];
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    std::vector<char*> args = execVector(nullptr, argv);
    std::vector<char*> envp = execVector(nullptr, env);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeFds[1], 2);
      // Standard input is empty and standard output is dropped, so a test that needs either has to
      // start the program another way, as the probe test does with `run`.
      const int devNull = ::open("/dev/null", O_RDWR);
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has closed its own write end by now. If it kept it, the read loop in `finish`
    // would never see the end of the file.
    err_ = UniqueFd(pipeFds[0]);
  }
  pid_t pid() const { return pid_; }
  // Reads to the end of the pipe before it waits, so a program that writes more than the pipe
  // holds cannot block for ever against a parent that is not reading. The end comes when the last
  // holder of the write end is gone, which includes descendants that inherited standard error. For
  // a service this means it must be told to stop first. Call it once, since it reaps the process.
  Exit finish() {
    Exit exit;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(err_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      exit.error.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Follows the shell's convention, so an exit and a death by signal stay apart: an orderly end
    // on SIGTERM gives 0, while being killed by it gives 128 + 15 = 143. A program that could not
    // be executed at all shows up as 127, from the `_exit` in the constructor.
    exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd err_;
};

class HelperProgramTest : public ::testing::Test {
 protected:
  // The order matters: the core's digest has to be in the record before build.json is written,
  // since the helper takes its build from that file, and /usr/bin has to exist before systemctl is
  // copied into it.
  HelperProgramTest() {
    root_ = dir_.path();
    build_ = startBuild();
    Result<std::string> coreDigest = digestFile(kStandinCore);
    EXPECT_TRUE(coreDigest.ok());
    // Without this entry the installation would refuse the core shipped below, as it does in the
    // test of a core with another digest.
    build_.coreHashes[std::string(kTargetKey)] = coreDigest.valueOr(std::string());
    Result<std::string> record = jsonBytes(build_);
    EXPECT_TRUE(record.ok());
    EXPECT_TRUE(writeFileAtomic(root_ + "/build.json", record.valueOr(std::string()), 0644).ok());
    layout_.root = root_;
    layout_.productId = build_.productId;
    EXPECT_TRUE(makeDirectories(root_ + "/run", 0755).ok());
    EXPECT_TRUE(makeDirectories(root_ + "/usr/bin", 0755).ok());
    fs::copy_file(kStandinSystemctl, layout_.systemctl());

    client_ = testing::installTestClient(root_, build_);
    appDir_ = client_.appRoot;
    const std::string native = layout_.applicationResources(appDir_);
    // An installation takes its core and helper from the client's native directory, so the real
    // helper under test is shipped there like the package would ship it.
    EXPECT_TRUE(copyFile(kStandinCore, native + "/xray", 0755).ok());
    EXPECT_TRUE(copyFile(kHelperProgram, native + "/helper", 0755).ok());
    // `chmod` ignores the umask, so these directories end up 0755 however they were created.
    for (const std::string& d : {appDir_ + "/resources", appDir_ + "/resources/native", native}) {
      ::chmod(d.c_str(), 0755);
    }
    // The first installation has to run from this copy, because the installed helper does not
    // exist until it succeeds.
    shippedHelper_ = native + "/helper";
  }

  // The complete environment, not an addition to the test's own. The first entry is what keeps the
  // helper inside the scratch tree; a start without it would work on the real machine's paths.
  std::vector<std::string> environment() const {
    return {std::string(kTestRootVariable) + "=" + root_, "PATH=/usr/sbin:/usr/bin"};
  }
  // An empty `program` means the installed helper, so such a call needs an earlier successful
  // `install`; otherwise the exec fails and the status is 127.
  Exit helper(const std::vector<std::string>& arguments, const std::string& program = "") {
    std::vector<std::string> argv = {program.empty() ? layout_.helperExecutable() : program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Child(argv, environment()).finish();
  }
  Exit install(const std::string& appDir) {
    return helper({"install", "--app", appDir}, shippedHelper_);
  }
  std::string systemctlLog() const { return readFile(root_ + "/usr/bin/systemctl.log"); }
  // The exact and complete standard error of a refused verb. For the product id kestrove-network
  // and INVALID_INPUT it is "kestrove-network-helper: INVALID_INPUT" and a newline.
  std::string line(std::string_view code) const {
    return build_.productId + "-helper: " + std::string(code) + "\n";
  }

  // The environment of the service as the service manager starts it.
  std::vector<std::string> serviceEnvironment() const {
    std::vector<std::string> env = environment();
    const std::vector<std::string> manager = manager_.environment();
    env.insert(env.end(), manager.begin(), manager.end());
    return env;
  }

  // "helper serve" as the service manager starts it, in a network namespace of its own, so that
  // its undo can never touch this machine's network; not yet running.
  std::unique_ptr<Child> startService() {
    // `unshare` without `--fork` replaces itself with the helper, so `pid()` is the helper's own
    // process id. Signals and the move into a control group therefore reach the helper and not a
    // wrapper.
    return std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/unshare", "--net", "--", layout_.helperExecutable(),
                                 "serve"},
        serviceEnvironment());
  }
  // The same, returned once it reports that it runs.
  std::unique_ptr<Child> serve() {
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value. The child is
    // returned even when the report never came, and the test goes on with it.
    std::unique_ptr<Child> service = startService();
    EXPECT_TRUE(running());
    return service;
  }

  // Waits for the service's report that it runs (its socket listens by then).
  bool running() { return manager_.awaitReady(std::chrono::seconds(30)); }

  ScratchDir dir_;
  std::string root_;
  Build build_;
  HelperLayout layout_;
  Installation client_;
  std::string appDir_;
  std::string shippedHelper_;
  SystemClock clock_;
  // Must stay below `dir_`: members are initialised in the order they are declared, and this one
  // takes its path from the scratch directory. On the way out it is destroyed before that
  // directory.
  testing::ServiceManagerSocket manager_{dir_.path() + "/service-manager"};
};

TEST_F(HelperProgramTest, InstallLaysOutTheHelperAndStartsItsServiceOnce) {
  const Exit first = install(appDir_);
  ASSERT_EQ(first.status, 0) << first.error;
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(kestrove::modeOf(layout_.helperDir()), 0755u);
  // The private key lies in this directory, so it is closed to everyone but its owner, while the
  // helper's directory, with the public key, can be read by other users.
  EXPECT_EQ(kestrove::modeOf(layout_.stateDir()), 0700u);
  EXPECT_EQ(readFile(layout_.helperExecutable()), readFile(kHelperProgram));
  EXPECT_EQ(readFile(layout_.coreExecutable()), readFile(kStandinCore));
  // Kept for the comparison after the second installation, which must not draw a new key.
  const std::string key = readFile(layout_.stateDir() + "/server-key.pk8");
  EXPECT_EQ(kestrove::modeOf(layout_.stateDir() + "/server-key.pk8"), 0600u);
  EXPECT_TRUE(Ed25519PublicKey::fromPEM(readFile(layout_.helperDir() + "/server-public.pem"), true)
                  .ok());

  Installation record;
  ASSERT_TRUE(readJSON(layout_.stateDir() + "/installation.json", record).ok());
  EXPECT_EQ(record.appExecutable, client_.appExecutable);
  EXPECT_EQ(record.appSha256, client_.appSha256);
  EXPECT_EQ(record.corePath, layout_.coreExecutable());
  EXPECT_EQ(record.coreSha256, build_.coreHashes.at(std::string(kTargetKey)));
  EXPECT_EQ(record.helperPath, layout_.helperExecutable());
  const std::string unit = readFile(layout_.unitDirectory() + "/kestrove-network.service");
  EXPECT_NE(unit.find("ExecStart=" + layout_.helperExecutable() + " serve\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\nRestartSec=1\n"), std::string::npos);
  // The whole log is compared, so a missing, additional or reordered call fails the test. The unit
  // has to be reloaded before it can be enabled and started.
  EXPECT_EQ(systemctlLog(),
            "daemon-reload\nenable kestrove-network.service\n"
            "reset-failed kestrove-network.service\nstart kestrove-network.service\n");

  // Again: the service is stopped first, the unit and the key stay, the public key is rewritten.
  ASSERT_EQ(::unlink((layout_.helperDir() + "/server-public.pem").c_str()), 0);
  // With the public key deleted, this run has to write it again, while the private key stays byte
  // for byte the same.
  const Exit second = install(appDir_);
  ASSERT_EQ(second.status, 0) << second.error;
  EXPECT_EQ(readFile(layout_.stateDir() + "/server-key.pk8"), key);
  EXPECT_TRUE(fileExists(layout_.helperDir() + "/server-public.pem"));
  EXPECT_EQ(readFile(layout_.unitDirectory() + "/kestrove-network.service"), unit);
  // The log grows across runs, so the first four calls appear again at the start. The second run
  // adds a stop, a query of the state, a reset and a start, but no reload or enable, as the unit
  // file has not changed.
  EXPECT_EQ(systemctlLog(),
            "daemon-reload\nenable kestrove-network.service\n"
            "reset-failed kestrove-network.service\nstart kestrove-network.service\n"
            "stop kestrove-network.service\n"
            "show --property=ActiveState --value kestrove-network.service\n"
            "reset-failed kestrove-network.service\nstart kestrove-network.service\n");
}

TEST_F(HelperProgramTest, InstallRefusesApplicationsOutsideTheProgramFolder) {
  // A link to the application directory, a relative path, a folder below /opt's child, a folder
  // elsewhere in the tree.
  const std::string link = root_ + "/opt/linked";
  ASSERT_EQ(::symlink(appDir_.c_str(), link.c_str()), 0);
  const std::string nested = root_ + "/opt/kestrove-network/nested";
  const std::string elsewhere = root_ + "/home/user/kestrove-network";
  ASSERT_TRUE(makeDirectories(nested, 0755).ok());
  ASSERT_TRUE(makeDirectories(elsewhere, 0755).ok());
  // An application directory is accepted as an absolute path to a real directory directly below
  // the tree's /opt. Each of these breaks one part of that rule: the link resolves to a valid
  // directory but is not one itself, and the nested folder is one level too deep.
  for (const std::string& dir : {link, std::string("opt/kestrove-network"), nested, elsewhere}) {
    SCOPED_TRACE(dir);
    const Exit refused = install(dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.error, line("INVALID_INPUT"));
  }
  // The refusal comes before any change: no helper directory has been made and systemctl has not
  // been called once.
  EXPECT_FALSE(fileExists(layout_.helperDir()));
  EXPECT_FALSE(fileExists(root_ + "/usr/bin/systemctl.log"));
}

TEST_F(HelperProgramTest, InstallRefusesAShippedCoreOfAnotherDigest) {
  const std::string core = layout_.applicationResources(appDir_) + "/xray";
  // A script with other bytes than the core whose digest build.json holds. Its mode is still
  // executable, so the digest is what makes the difference.
  ASSERT_TRUE(writeFileAtomic(core, "#!/bin/sh\n", 0755).ok());
  const Exit refused = install(appDir_);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.error, line("COMPONENTS_UNAVAILABLE"));
  // The installation record is what later verbs rely on, so a refused core must not leave one.
  EXPECT_FALSE(fileExists(layout_.stateDir() + "/installation.json"));
}

TEST_F(HelperProgramTest, VerbsAndTheirArguments) {
  const Exit version = helper({"version"}, kHelperProgram);
  EXPECT_EQ(version.status, 0);
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // Extra, missing or misspelt arguments are refused alike, and verbs are case-sensitive. A bad
  // probe-core call fails with no text at all, while recover and uninstall are well formed here
  // and fail because there is no installation to work on.
  const std::vector<Case> cases = {
      {{}, line("INVALID_INPUT")},
      {{"serve", "now"}, line("INVALID_INPUT")},
      {{"install", "--app"}, line("INVALID_INPUT")},
      {{"install", "--dir", appDir_}, line("INVALID_INPUT")},
      {{"Serve"}, line("INVALID_INPUT")},
      {{"version", "x"}, line("INVALID_INPUT")},
      {{"probe-core", "1", "--verbose"}, ""},
      // Nothing is installed yet.
      {{"recover"}, line("PERMISSION_REQUIRED")},
      {{"uninstall"}, line("PERMISSION_REQUIRED")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Exit exit = helper(c.arguments, kHelperProgram);
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.error, c.error);
  }
}

TEST_F(HelperProgramTest, VerbsThatChangeTheMachineNeedRoot) {
  // The unknown verb is in the list on purpose: without root it gets PERMISSION_REQUIRED like the
  // others, whereas root gets INVALID_INPUT for an unknown verb such as "Serve". `--clear-groups`
  // also takes away root's supplementary groups.
  for (const char* verb : {"recover", "serve", "uninstall", "bogus"}) {
    SCOPED_TRACE(verb);
    const Exit exit = Child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                             "--clear-groups", kHelperProgram, verb},
                            environment())
                          .finish();
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.error, line("PERMISSION_REQUIRED"));
  }
  const Exit version = Child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                              "--clear-groups", kHelperProgram, "version"},
                             environment())
                           .finish();
  EXPECT_EQ(version.status, 0);
}

TEST_F(HelperProgramTest, ServeAnswersTheClientAndEndsCleanlyOnSIGTERM) {
  ASSERT_EQ(install(appDir_).status, 0);
  // A session a crashed helper left: undone before the socket opens.
  Journal left;
  left.id = std::string(48, 'd');
  left.productId = build_.productId;
  left.phase = "Preparing";
  left.corePath = layout_.coreExecutable();
  ASSERT_TRUE(writeJournal(layout_.stateDir(), left).ok());

  std::unique_ptr<Child> serving = serve();
  Child& service = *serving;
  // `serve` returns after the readiness report, so a journal that is gone here was undone before
  // the service called itself ready.
  EXPECT_FALSE(fileExists(journalPath(layout_.stateDir())));
  struct stat st {};
  ASSERT_EQ(::stat(layout_.socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Connecting to a Unix socket needs write permission on it, so this mode lets a client without
  // root connect.
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // The peer is the installed client's executable, the one named in the installation record. Its
  // output is two lines, the answer to the hello and then the status.
  const testing::PeerRun run =
      testing::runTestPeer(client_.appExecutable, {"--hidden"}, layout_.socketPath(), {}, clock_);
  ASSERT_EQ(run.lines.size(), 2u);
  protocol::Response hello;
  ASSERT_TRUE(protocol::decodeResponse(run.lines[0], hello).ok());
  Result<Ed25519PublicKey> key =
      Ed25519PublicKey::fromPEM(readFile(layout_.helperDir() + "/server-public.pem"), true);
  ASSERT_TRUE(key.ok());
  // The signature must verify with the public key from the helper's directory and covers this
  // run's challenge, the product and the build, so an answer recorded for another challenge would
  // not pass.
  EXPECT_TRUE(protocol::verifyHelloSignature(*key, hello.signature, run.challenge,
                                             build_.productId, build_.buildId));
  protocol::Response status;
  ASSERT_TRUE(protocol::decodeResponse(run.lines[1], status).ok());
  EXPECT_TRUE(status.ok);
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.state, "Disconnected");

  // The machine-wide lock is the service's.
  const Exit second =
      Child({layout_.helperExecutable(), "serve"}, serviceEnvironment()).finish();
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.error, line("NETWORK_CONFLICT"));
  const Exit recover = helper({"recover"});
  EXPECT_EQ(recover.status, 1);
  EXPECT_EQ(recover.error, line("NETWORK_CONFLICT"));

  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  const Exit ended = service.finish();
  EXPECT_EQ(ended.status, 0) << ended.error;
  EXPECT_EQ(ended.error, "");
  EXPECT_FALSE(fileExists(layout_.socketPath()));
  // Released: a recovery may run now, and finds nothing to undo.
  const Exit after = helper({"recover"});
  EXPECT_EQ(after.status, 0) << after.error;
}

// "serve" runs only as the service manager starts it: by hand it ends with status 1 before it
// looks at anything (a session a crashed helper left stays for the service to undo); with a
// readiness socket nobody reads, it ends once it cannot report that it runs, undoing what it did.
TEST_F(HelperProgramTest, ServeRunsOnlyUnderTheServiceManager) {
  ASSERT_EQ(install(appDir_).status, 0);
  const std::string unitLog = systemctlLog();
  Journal left;
  left.id = std::string(48, 'e');
  left.productId = build_.productId;
  left.phase = "Preparing";
  left.corePath = layout_.coreExecutable();
  struct Case {
    const char* name;
    std::vector<std::string> manager;
  };
  // Both variables are needed and the socket's name must not be empty; each case leaves out or
  // empties something, starting with both missing.
  const std::vector<Case> byHand = {
      {"no manager", {}},
      {"no invocation", {"NOTIFY_SOCKET=" + manager_.path()}},
      {"no readiness socket", {"INVOCATION_ID=0123456789abcdef0123456789abcdef"}},
      {"an empty readiness socket",
       {"NOTIFY_SOCKET=", "INVOCATION_ID=0123456789abcdef0123456789abcdef"}},
  };
  for (const Case& c : byHand) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so that a case in which the helper did remove the journal cannot
    // spoil the ones after it.
    ASSERT_TRUE(writeJournal(layout_.stateDir(), left).ok());
    std::vector<std::string> env = environment();
    env.insert(env.end(), c.manager.begin(), c.manager.end());
    const Exit exit =
        Child({"/usr/bin/unshare", "--net", "--", layout_.helperExecutable(), "serve"}, env)
            .finish();
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.error, line("COMPONENTS_UNAVAILABLE"));
    EXPECT_TRUE(fileExists(journalPath(layout_.stateDir())));
    EXPECT_FALSE(fileExists(layout_.socketPath()));
  }
  EXPECT_EQ(systemctlLog(), unitLog);

  std::vector<std::string> env = environment();
  // No socket exists at this path. Both variables are set, so the helper passes the first check,
  // does its work and fails at the report.
  env.push_back("NOTIFY_SOCKET=" + root_ + "/nobody-reads");
  env.push_back("INVOCATION_ID=0123456789abcdef0123456789abcdef");
  const Exit unreported =
      Child({"/usr/bin/unshare", "--net", "--", layout_.helperExecutable(), "serve"}, env)
          .finish();
  EXPECT_EQ(unreported.status, 1);
  EXPECT_EQ(unreported.error, line("COMPONENTS_UNAVAILABLE"));
  // The contrast with the cases above: here the old session was undone, since the undo comes
  // before the report, and the socket was taken away again.
  EXPECT_FALSE(fileExists(journalPath(layout_.stateDir())));
  EXPECT_FALSE(fileExists(layout_.socketPath()));
  // The machine-wide lock is free again.
  const Exit after = helper({"recover"});
  EXPECT_EQ(after.status, 0) << after.error;
}

TEST_F(HelperProgramTest, StartingAfterACrashRemovesTheTemporaryFilesOfItsOwnWritesOnly) {
  // A helper killed between an atomic write's temporary file and its rename left them.
  ASSERT_EQ(install(appDir_).status, 0);
  const std::string etc = root_ + "/etc";
  ASSERT_TRUE(makeDirectories(etc, 0755).ok());
  // Three times sixteen digits, 48 in all. The names to be removed consist of a file the helper
  // writes, a dot, 48 such hexadecimal digits and ".tmp".
  const std::string nonce = "0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string state = layout_.stateDir() + "/";
  const std::vector<std::string> leftovers = {
      journalPath(layout_.stateDir()) + "." + nonce + ".tmp",
      state + "resolv.conf.backup." + nonce + ".tmp",
      state + "resolv.conf.backup.absent." + nonce + ".tmp",
      layout_.resolvConf() + "." + nonce + ".tmp",
      layout_.resolvConf() + "." + std::string(48, 'f') + ".tmp",  // a link being put in place
  };
  // Each of these misses one part of that pattern: a file the helper does not write, a suffix of
  // 10 characters where 48 are expected, the real resolv.conf without a suffix, and an unknown
  // name in the state directory.
  const std::vector<std::string> others = {
      etc + "/hosts." + nonce + ".tmp",
      etc + "/resolv.conf.1234567890.tmp",
      layout_.resolvConf(),
      state + "notes." + nonce + ".tmp",
  };
  struct Start {
    const char* verb;
    bool served;
  };
  // Both ways of starting after a crash have to clean up, so all files are laid out again for the
  // second round.
  for (const Start start : {Start{"recover", false}, Start{"serve", true}}) {
    SCOPED_TRACE(start.verb);
    for (const std::string& p : others) std::ofstream(p) << "x";
    // Stops one short of the end: the first four leftovers become plain files, and the fifth is
    // made as a symbolic link below. It is unlinked first, as `symlink` fails on an existing name.
    for (std::size_t i = 0; i + 1 < leftovers.size(); ++i) std::ofstream(leftovers[i]) << "x";
    ::unlink(leftovers.back().c_str());
    ASSERT_EQ(::symlink("../run/systemd/resolve/stub-resolv.conf", leftovers.back().c_str()), 0);
    if (start.served) {
      std::unique_ptr<Child> serving = serve();
      ASSERT_EQ(::kill(serving->pid(), SIGTERM), 0);
      EXPECT_EQ(serving->finish().status, 0);
    } else {
      const Exit recovered = helper({start.verb});
      EXPECT_EQ(recovered.status, 0) << recovered.error;
    }
    // `lstat` looks at the link itself. Its target need not exist in the scratch tree, so `stat`
    // could fail while the link was still there.
    struct stat st {};
    for (const std::string& p : leftovers) EXPECT_NE(::lstat(p.c_str(), &st), 0) << p;
    for (const std::string& p : others) EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  }
}

TEST_F(HelperProgramTest, StageUpdateIsHandedToTheUpdateStaging) {
  ASSERT_EQ(install(appDir_).status, 0);
  std::unique_ptr<Child> service = serve();
  const std::string download = root_ + "/kn-0.3.0.deb";
  ASSERT_TRUE(writeFileAtomic(download, "package", 0644).ok());
  // An envelope nobody signed: the staging's own verification refuses it.
  protocol::Request stage = protocol::newRequest("stage-update", "stage-1", build_.productId);
  stage.releaseEnvelope = R"({"keyId":"key-1","payload":"e30","signature":"AA"})";
  stage.artifactId = "kn-0.3.0";
  stage.artifactPath = download;
  Result<std::string> line = protocol::encodeRequestLine(stage);
  ASSERT_TRUE(line.ok());
  // Leaves out the last character, the line's end, because the request travels to the peer in an
  // environment variable.
  const std::string request = line->substr(0, line->size() - 1);
  const testing::PeerRun run = testing::runTestPeer(
      client_.appExecutable, {}, layout_.socketPath(), {"KN_TEST_PEER_REQUEST=" + request}, clock_);
  // The service would run on after a failed exchange, so it is told to stop first; `finish` would
  // otherwise wait for it without end instead of delivering its error text.
  if (run.lines.size() != 2u) {
    ::kill(service->pid(), SIGTERM);
    FAIL() << "no reply; the helper said: " << service->finish().error;
  }
  protocol::Response reply;
  ASSERT_TRUE(protocol::decodeResponse(run.lines[1], reply).ok());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "UPDATE_VERIFY_FAILED");
  EXPECT_EQ(reply.state, "Disconnected");
  // A release that failed verification must not move the watermark, or it could influence which
  // later releases are accepted.
  EXPECT_FALSE(fileExists(layout_.stateDir() + "/release-watermark.json"));
  const std::string updates = layout_.stateDir() + "/updates";
  EXPECT_FALSE(fs::exists(updates) && !fs::is_empty(updates)) << "a staged file is left";
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->finish().status, 0);
}

// The control groups of a test: a directory of this machine's cgroup2 hierarchy that the
// stand-in systemctl and systemd-run use as the manager's units (see the stand-in). Whatever is
// left in it is killed and the groups removed at the end.
class TestUnitGroups {
 public:
  // Reads mount lines of the form "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid 0 0" and takes the
  // first cgroup2 mount in which a directory can be made. The process id in the name keeps
  // parallel runs apart. If none can be written, `root_` stays empty and the test using it is
  // skipped.
  TestUnitGroups() {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, type, rest;
    while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
      if (type != "cgroup2") continue;
      const std::string dir = point + "/kn-test-" + std::to_string(::getpid());
      if (::mkdir(dir.c_str(), 0755) == 0) {
        root_ = dir;
        return;
      }
    }
  }
  ~TestUnitGroups() {
    // A control group can be removed only when it has no processes and no child groups. So each
    // unit's processes are killed, their end is awaited for up to ten seconds, and the parent goes
    // last. Entries that are not directories are the kernel's own control files.
    if (root_.empty()) return;
    std::error_code ec;
    for (const auto& unit : fs::directory_iterator(root_, ec)) {
      if (!unit.is_directory()) continue;
      std::ofstream(unit.path() / "cgroup.kill") << "1" << std::flush;
      waitEmpty(unit.path().filename().string(), std::chrono::seconds(10));
      ::rmdir(unit.path().c_str());
    }
    ::rmdir(root_.c_str());
  }
  const std::string& root() const { return root_; }
  std::string unit(const std::string& name) const { return root_ + "/" + name; }
  // Moves one process; what it forks afterwards starts in the same group. A group that already
  // exists is fine. The flush makes the kernel's answer arrive while the stream's state can still
  // report it, so false means the move failed.
  bool join(const std::string& name, pid_t pid) const {
    if (::mkdir(unit(name).c_str(), 0755) != 0 && errno != EEXIST) return false;
    std::ofstream procs(unit(name) + "/cgroup.procs");
    procs << pid << std::flush;
    return static_cast<bool>(procs);
  }
  // Waits for the kernel's word that the unit's group holds no process any more.
  bool waitEmpty(const std::string& name, Duration limit) const {
    // A group that does not exist gives false, the same answer as a timeout.
    UniqueFd events(::open((unit(name) + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
    if (!events) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      char text[256] = {};
      // Reading again from offset 0 fetches the current state and also marks it as seen, so a
      // change between this read and the `poll` below wakes the poll at once and is not lost. One
      // byte is left free for the terminating zero.
      const ssize_t n = ::pread(events.get(), text, sizeof text - 1, 0);
      if (n > 0 && std::string_view(text).find("populated 0") != std::string_view::npos) {
        return true;
      }
      // Recomputed in each round, so that wake-ups for other changes do not extend the limit. Less
      // than a full millisecond is cut to 0 and counts as expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{events.get(), POLLPRI, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  std::string root_;
};

// An update staged through the running service: its worker runs as a unit of its own, so the
// stop of the service (which ends everything in the service's group, as systemd does) leaves it
// running to install the package and report.
TEST_F(HelperProgramTest, TheUpdateWorkerOutlivesTheServiceItStops) {
  TestUnitGroups groups;
  if (groups.root().empty()) GTEST_SKIP() << "no writable cgroup2 hierarchy for the unit groups";
  const std::string bin = root_ + "/usr/bin";
  // One program under three names acts as systemctl, systemd-run and dpkg, and finds the directory
  // for the groups in the file cgroup-root beside it.
  fs::copy_file(kStandinSystemctl, bin + "/systemd-run");
  fs::copy_file(kStandinSystemctl, bin + "/dpkg");
  ASSERT_TRUE(writeFileAtomic(bin + "/cgroup-root", groups.root(), 0644).ok());
  const Ed25519PrivateKey key = Ed25519PrivateKey::generate().value();
  // The helper must know the signing key before it is asked to stage, so build.json is written
  // again with the key's public half before the installation and the start.
  build_.updateKeys = {{"key-1", protocol::testing::publicKeyPEM(key)}};
  build_.trustedUpdateOrigins = {"https://updates.kestrove.net"};
  ASSERT_TRUE(writeFileAtomic(root_ + "/build.json", jsonBytes(build_).value(), 0644).ok());
  ASSERT_EQ(install(appDir_).status, 0);

  const std::string service = "kestrove-network.service";
  // Started without the wait that `serve` contains, so that the process is in its unit's group
  // before the test relies on its readiness.
  std::unique_ptr<Child> serving = startService();
  ASSERT_TRUE(groups.join(service, serving->pid()));
  ASSERT_TRUE(running());

  // The package is a one-line instruction for the dpkg used here: carried out, it leaves a file
  // "installed" holding 0.3.0, which is checked below.
  const std::string package = "write " + root_ + "/installed 0.3.0\n";
  const std::string download = root_ + "/kn-0.3.0.deb";
  ASSERT_TRUE(writeFileAtomic(download, package, 0644).ok());
  protocol::Request stage = protocol::newRequest("stage-update", "stage-1", build_.productId);
  stage.releaseEnvelope = testing::signUpdate(
      key, testing::updateIndex(build_, 5, clock_.wallMs(), testing::updateArtifact(package)));
  stage.artifactId = "kn-0.3.0";
  stage.artifactPath = download;
  const std::string line = protocol::encodeRequestLine(stage).value();
  const testing::PeerRun run =
      testing::runTestPeer(client_.appExecutable, {}, layout_.socketPath(),
                           {"KN_TEST_PEER_REQUEST=" + line.substr(0, line.size() - 1)}, clock_);
  ASSERT_EQ(run.lines.size(), 2u) << serving->finish().error;
  protocol::Response reply;
  ASSERT_TRUE(protocol::decodeResponse(run.lines[1], reply).ok());
  ASSERT_TRUE(reply.ok) << reply.error;

  // The worker stops the service (SIGTERM: it ends cleanly), then installs and ends.
  EXPECT_TRUE(groups.waitEmpty(service, std::chrono::seconds(60)));
  // Status 0 shows that the service ended in an orderly way; a process killed with the group would
  // give 128 plus the signal's number.
  const Exit stopped = serving->finish();
  EXPECT_EQ(stopped.status, 0) << stopped.error;
  const std::string worker = "kestrove-network-update-worker.service";
  // The worker writes its result on its own schedule, so the files are read only after its group
  // is empty.
  EXPECT_TRUE(groups.waitEmpty(worker, std::chrono::seconds(60)));
  LastUpdate last;
  ASSERT_TRUE(readJSON(layout_.stateDir() + "/last-update.json", last).ok())
      << "the worker never finished";
  EXPECT_EQ(last.status, "installed");
  EXPECT_EQ(last.version, "0.3.0");
  EXPECT_EQ(readFile(root_ + "/installed"), "0.3.0");
  EXPECT_NE(systemctlLog().find("stop " + service + "\n"), std::string::npos);
  const std::string updates = layout_.stateDir() + "/updates";
  // Only job records must be gone. The directory itself may hold other files, as the worker's
  // program is run from here.
  for (const auto& entry : fs::directory_iterator(updates)) {
    EXPECT_NE(entry.path().extension(), ".json") << "the job stays behind";
  }
  // Fixed arguments; the last one is the job id the helper drew.
  const std::string started = readFile(bin + "/systemd-run.log");
  const std::string expected = "--unit=" + worker +
                               " --collect --quiet --property=Type=exec"
                               " --setenv=PATH=/usr/sbin:/usr/bin --setenv=LANG=C"
                               " --setenv=KN_HELPER_TEST_ROOT=" + root_ + " -- " + updates +
                               "/update-worker update-worker ";
  // `rfind` from position 0 can match only at the start, so this is a prefix test. The job id
  // differs from run to run, so the next line checks just its length: 48 characters and the
  // newline.
  EXPECT_EQ(started.rfind(expected, 0), 0u) << started;
  EXPECT_EQ(started.size(), expected.size() + 48 + 1) << started;
}

// The probe worker as the installed client starts it: the helper shipped in the client's native
// directory, the client's own process id, the probe configuration on standard input. It writes
// nothing, whatever the outcome.
TEST_F(HelperProgramTest, ProbeCoreRunsOnlyForTheInstalledClientAndAnAdmittedProbe) {
  const std::string probe =
      R"({"inbounds":[{"listen":"127.0.0.1","port":47393,"protocol":"socks","settings":)"
      R"({"accounts":[{"pass":"Zm9vYmFyYmF6cXV4LXNvY2tz","user":"8b1e0c5d"}],"auth":"password",)"
      R"("udp":false},"tag":"health"}],"outbounds":[{"protocol":"trojan","settings":{"servers":)"
      R"([{"address":"node.example","password":"secret","port":443}]},"tag":"proxy"}]})";
  struct Case {
    const char* name;
    std::string arguments;
    std::string input;
    int status;
  };
  // The first case is the one to be accepted; the others each change one thing in it. Process 1
  // exists but is not the parent, so naming a live process is not enough.
  const Case cases[] = {
      {"the client's own probe, checked", "probe-core {pid} --check", probe, 0},
      {"a configuration of another shape", "probe-core {pid} --check",
       R"({"inbounds":[],"outbounds":[]})", 1},
      {"another process named as the parent", "probe-core 1 --check", probe, 1},
      {"a parent that is not a number", "probe-core me --check", probe, 1},
      {"a third argument other than --check", "probe-core {pid} --verbose", probe, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client itself starts the helper, since being its child is part of what is checked, and
    // reports the result as text: "exit 0" or "exit 1" and a newline.
    Result<std::string> out = run(
        Context::background(), client_.appExecutable, c.input, {},
        {"KN_TEST_PEER_EXEC=" + shippedHelper_, "KN_TEST_PEER_EXEC_ARGS=" + c.arguments,
         std::string(kTestRootVariable) + "=" + root_},
        clock_, seconds(30));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, "exit " + std::to_string(c.status) + "\n");
  }
  // The same probe asked by a process that is not the client.
  const Exit direct = helper({"probe-core", std::to_string(::getpid()), "--check"}, shippedHelper_);
  EXPECT_EQ(direct.status, 1);
  EXPECT_EQ(direct.error, "");
}

TEST_F(HelperProgramTest, UninstallRemovesTheServiceTheRecordAndTheHelperButKeepsTheKey) {
  ASSERT_EQ(install(appDir_).status, 0);
  // The unit's count of its restarts after failures goes with the unit.
  ASSERT_TRUE(writeFileAtomic(layout_.restartRecord(), "1 1700000000\n", 0644).ok());
  // The installed helper deletes the directory it runs from; Linux keeps a running program's file
  // alive until it ends.
  const Exit removed = helper({"uninstall"});
  ASSERT_EQ(removed.status, 0) << removed.error;
  EXPECT_FALSE(fileExists(layout_.restartRecord()));
  EXPECT_FALSE(fileExists(layout_.helperDir()));
  EXPECT_FALSE(fileExists(layout_.stateDir() + "/installation.json"));
  EXPECT_FALSE(fileExists(layout_.unitDirectory() + "/kestrove-network.service"));
  // A later installation finds this key and keeps using it, as the second run in the installation
  // test does.
  EXPECT_TRUE(fileExists(layout_.stateDir() + "/server-key.pk8"));
  const std::string log = systemctlLog();
  EXPECT_NE(log.find("disable kestrove-network.service\ndaemon-reload\n"), std::string::npos)
      << log;
}

TEST_F(HelperProgramTest, RepairStopsUndoesAndStartsTheService) {
  ASSERT_EQ(install(appDir_).status, 0);
  const Exit repaired = helper({"repair"});
  ASSERT_EQ(repaired.status, 0) << repaired.error;
  const std::string log = systemctlLog();
  // The installation's log already ends with this line, so the cut cannot start before the
  // beginning. The line alone proves little; together with the stop checked next, which a first
  // installation does not log, it shows a start after the stop.
  EXPECT_EQ(log.substr(log.size() - std::string("start kestrove-network.service\n").size()),
            "start kestrove-network.service\n");
  EXPECT_NE(log.find("stop kestrove-network.service\n"), std::string::npos);
}

// The unit the installation writes, as systemd's own analyzer reads it offline: a unit the
// manager loads without a complaint, whose sandbox it rates at most 4.0 (the booted test system
// rates the loaded unit again).
TEST(ServiceUnitFileTest, LoadsCleanlyAndItsSandboxIsRatedAtMostFour) {
  constexpr char kAnalyze[] = "/usr/bin/systemd-analyze";
  if (::access(kAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed here";
  ScratchDir dir;
  // The real program's path is used because the analyzer also complains when the unit's command
  // does not exist or cannot be executed.
  Result<std::string> unit = serviceUnit(kHelperProgram, "Kestrove Network Service");
  ASSERT_TRUE(unit.ok());
  const std::string file = dir.path() + "/kestrove-network.service";
  ASSERT_TRUE(writeFileAtomic(file, *unit, 0644).ok());
  const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin", "SYSTEMD_LOG_COLOR=0"};
  // Both the status and the text are checked, as the analyzer can print a warning and still exit
  // with 0.
  const Exit verified = Child({kAnalyze, "verify", file}, env).finish();
  EXPECT_EQ(verified.status, 0) << verified.error;
  EXPECT_EQ(verified.error, "");
  SystemClock clock;
  Result<std::string> rating =
      run(Context::background(), kAnalyze, "", {"security", "--offline=yes", "--no-pager", file},
          env, clock, seconds(30));
  ASSERT_TRUE(rating.ok());
  const std::string marker = "Overall exposure level for kestrove-network.service: ";
  const std::size_t at = rating->find(marker);
  ASSERT_NE(at, std::string::npos) << *rating;
  // `stod` reads the number after the marker and stops at the first character that does not belong
  // to it, so "3.9 OK" counts as 3.9. A rating of 4.0 still passes and 4.1 does not.
  EXPECT_LE(std::stod(rating->substr(at + marker.size())), 4.0) << *rating;
}

TEST(CommandLineTest, VerbsMatchExactly) {
  // The option's name is checked and dropped; just its value is handed on as an argument.
  EXPECT_EQ(parseVerb({"install", "--app", "/opt/x"})->arguments,
            std::vector<std::string>{"/opt/x"});
  EXPECT_TRUE(parseVerb({"probe-core", "12"}).has_value());
  EXPECT_TRUE(parseVerb({"probe-core", "12", "--check"}).has_value());
  EXPECT_FALSE(parseVerb({"probe-core", "12", "--other"}).has_value());
  // The worker verbs need a job id, so the bare verb is refused, while update-recover with an id
  // is accepted.
  EXPECT_FALSE(parseVerb({"update-worker"}).has_value());
  EXPECT_TRUE(parseVerb({"update-recover", "id"}).has_value());
  EXPECT_FALSE(needsElevation(VerbKind::Version));
  EXPECT_TRUE(needsElevation(VerbKind::Recover));
  Build build = startBuild();
  EXPECT_EQ(versionLine(build), "Kestrove Network helper " + build.version + " protocol 1 build " +
                                    build.buildId + "\n");
}

}  // namespace
}  // namespace kestrove::helper
