#include "client/helper/update/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client/base/random.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/helper/os/common.h"
#include "client/helper/os/identity.h"
#include "client/helper/records/journal.h"
#include "client/helper/records/json.h"
#include "client/base/testing/network_namespace.h"
#include "client/helper/update/testing/signed_update.h"

namespace kestrove::helper {
namespace {

using desktop::ScratchDir;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'800'000'000'000;
// No process has this id (above the kernel's largest), so the staging client counts as gone.
constexpr std::int64_t kGoneClient = 0x3fffffff;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A directory tree as a map from relative path to kind, permissions and content or link text.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root);
    const auto status = e.symlink_status();
    const auto perms = std::to_string(static_cast<unsigned>(status.permissions()));
    if (fs::is_symlink(status)) {
      tree[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (fs::is_directory(status)) {
      tree[rel] = "dir " + perms;
    } else {
      tree[rel] = "file " + perms + " " + readFile(e.path());
    }
  }
  return tree;
}

// An installed product in a scratch tree: the application and helper directories, the
// installation record, a service under the stand-in systemctl and the stand-in installer.
class Deployment {
 public:
  explicit Deployment(std::string root) : root_(std::move(root)) {
    key_ = Ed25519PrivateKey::generate().value();
    const std::string bin = root_ + "/bin";
    fs::create_directories(bin);
    fs::copy_file(KN_STANDIN_UPDATE, bin + "/systemctl");
    fs::copy_file(KN_STANDIN_UPDATE, bin + "/dpkg");
    fs::copy_file(KN_STANDIN_UPDATE, bin + "/dpkg-query");
    writeFile(bin + "/service-state", "active");

    app_ = root_ + "/opt/kestrove-network";
    helperDir_ = root_ + "/opt/kestrove-network-service";
    writeFile(app_ + "/kestrove-network", "client 0.2.1");
    fs::permissions(app_ + "/kestrove-network", fs::perms(0755));
    writeFile(app_ + "/resources/native/linux-x64/notes.txt", "notes");
    fs::create_directories(app_ + "/empty");
    fs::create_symlink("resources/native/linux-x64/notes.txt", app_ + "/notes");
    writeFile(helperDir_ + "/helper", "helper 0.2.1");
    writeFile(helperDir_ + "/xray", "core");

    env_.update.build = testing::updateTestBuild(*key_);
    env_.update.stateDir = root_ + "/state";
    fs::create_directories(env_.update.stateDir);
    env_.update.helperExecutable = helperDir_ + "/helper";
    env_.update.clock = &clock_;
    env_.update.random = &osRandom();
    env_.update.freeSpace = [](const std::string&) -> Result<std::uint64_t> {
      return std::uint64_t{1} << 40;
    };
    env_.update.startDetached = [this](const std::string& program,
                                       const std::vector<std::string>& args) {
      detached_.push_back(program);
      for (const auto& a : args) detached_.push_back(a);
      return okStatus();
    };
    env_.installation = Installation{
        .productId = env_.update.build.productId,
        .appExecutable = app_ + "/kestrove-network",
        .appRoot = app_,
        .appSha256 = std::string(64, '1'),
        .corePath = helperDir_ + "/xray",
        .coreSha256 = std::string(64, '2'),
        .helperPath = helperDir_ + "/helper",
        .buildId = env_.update.build.buildId,
    };
    EXPECT_TRUE(atomicJSON(env_.update.stateDir + "/installation.json", env_.installation).ok());
    service_ = std::make_unique<SystemdService>(env_.update.build.productId,
                                                serviceDescription(env_.update.build), clock_,
                                                bin + "/systemctl", root_ + "/units");
    writeFile(root_ + "/units/kestrove-network.service", "[Unit]\n");
    env_.service = service_.get();
    // As the real undo: the journal of a left-over session is read against the installation
    // handed in (a core path other than the journal's refuses it), and is gone once undone.
    env_.recoverAlone = [this](const Installation& installation) -> Status {
      KN_TRY(recoverAlone_);
      Result<std::optional<Journal>> journal =
          loadJournal(env_.update.stateDir, installation.corePath);
      if (!journal.ok()) return std::move(journal).error();
      return deleteJournal(env_.update.stateDir);
    };
    env_.installer = bin + "/dpkg";
    // dpkg's database only where a test makes it (its lock files).
    env_.packageQuery = bin + "/dpkg-query";
    env_.packageAdminDir = root_ + "/var/lib/dpkg";
    appBefore_ = snapshot(app_);
    helperBefore_ = snapshot(helperDir_);
  }

  // Stages `script` as the package of release `sequence`; returns the job id.
  std::string stage(const std::string& script, std::int64_t sequence = 5,
                    std::string version = "0.3.0") {
    std::string id;
    Status staged = tryStage(script, sequence, std::move(version), &id);
    EXPECT_TRUE(staged.ok()) << (staged.ok() ? "" : staged.error().describe());
    return id;
  }
  Status tryStage(const std::string& script, std::int64_t sequence, std::string version,
                  std::string* id) {
    const std::string download = root_ + "/download-" + std::to_string(sequence) + ".deb";
    writeFile(download, script);
    auto index = testing::updateIndex(env_.update.build, sequence, clock_.wallMs(),
                                      testing::updateArtifact(script, version));
    Peer client;
    client.PID = kGoneClient;
    client.User = std::to_string(::geteuid());
    client.Birth = "0:1";
    client.Executable = app_ + "/kestrove-network";
    const std::size_t before = detached_.size();
    Status staged = stageUpdate(Context::background(), env_.update, client,
                                {testing::signUpdate(*key_, index), "kn-" + version, download});
    *id = detached_.size() > before ? detached_.back() : std::string();
    return staged;
  }

  // A session the worker found left over: its journal names the installed core.
  void leaveSession() const {
    Journal journal;
    journal.id = std::string(48, 'c');
    journal.productId = env_.update.build.productId;
    journal.phase = "Connected";
    journal.corePath = env_.installation.corePath;
    ASSERT_TRUE(writeJournal(env_.update.stateDir, journal).ok());
  }
  bool sessionLeft() const { return fs::exists(journalPath(env_.update.stateDir)); }

  // A worker that died once the journal was pending (a power cut while the installer ran).
  void dieWhilePending(const std::string& id) {
    const pid_t worker = ::fork();
    if (worker == 0) {
      env_.onStep = [](UpdateStep step) {
        if (step == UpdateStep::Pending) ::_exit(0);
      };
      (void)applyUpdate(Context::background(), env_, id);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(worker, &status, 0), worker);
    ASSERT_TRUE(recovery().pending);
  }
  // The recovery worker, as its verb makes it: the installation in force is the journal's.
  Status recover(const std::string& id) const {
    WorkerEnvironment recovering = env_;
    recovering.installation = Installation{};
    return recoverInterruptedUpdate(Context::background(), recovering, id);
  }

  std::string serviceState() const { return readFile(root_ + "/bin/service-state"); }
  std::string systemctlLog() const { return readFile(root_ + "/bin/systemctl.log"); }
  std::string root() const { return root_; }
  std::string app() const { return app_; }
  std::string helperDir() const { return helperDir_; }
  UpdateRecovery recovery() const {
    UpdateRecovery r;
    EXPECT_TRUE(readJSON(updateRecoveryPath(env_.update.stateDir), r).ok());
    return r;
  }
  LastUpdate lastUpdate() const {
    LastUpdate l;
    EXPECT_TRUE(readJSON(env_.update.stateDir + "/last-update.json", l).ok());
    return l;
  }
  void expectOriginalTrees() const {
    EXPECT_EQ(snapshot(app_), appBefore_);
    EXPECT_EQ(snapshot(helperDir_), helperBefore_);
  }

  WorkerEnvironment env_;
  FakeClock clock_{kNow};
  Status recoverAlone_ = okStatus();
  std::vector<std::string> detached_;

 private:
  std::string root_;
  std::optional<Ed25519PrivateKey> key_;
  std::string app_;
  std::string helperDir_;
  std::unique_ptr<SystemdService> service_;
  std::map<std::string, std::string> appBefore_;
  std::map<std::string, std::string> helperBefore_;
};

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() : d_(scratch_.path()) {}
  ScratchDir scratch_;
  Deployment d_;
};

TEST_F(WorkerTest, InstallsTheStagedPackage) {
  const std::string log = scratch_.file("installer.log");
  const std::string id = d_.stage("record " + log + "\nwrite " + d_.app() +
                                  "/kestrove-network client 0.3.0\n");
  ASSERT_EQ(id.size(), 48u);
  const std::string staged = d_.env_.update.updatesDir() + "/" + id + ".deb";
  ASSERT_TRUE(applyUpdate(Context::background(), d_.env_, id).ok());
  // The installer got the fixed argument vector and the staged package.
  EXPECT_EQ(readFile(log), "--install\n" + staged + "\n--\n");
  EXPECT_EQ(readFile(d_.app() + "/kestrove-network"), "client 0.3.0");
  EXPECT_NE(d_.systemctlLog().find("stop kestrove-network.service"), std::string::npos);
  // The installer brings the new service back, not the worker.
  EXPECT_EQ(d_.systemctlLog().find("start "), std::string::npos);
  EXPECT_FALSE(d_.recovery().pending);
  EXPECT_EQ(d_.recovery().id, id);
  const LastUpdate last = d_.lastUpdate();
  EXPECT_EQ(last.status, "installed");
  EXPECT_EQ(last.version, "0.3.0");
  EXPECT_EQ(last.code, "");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(d_.env_.update.updatesDir() + "/" + id + ".json"));
  // The backup holds the version before.
  EXPECT_EQ(readFile(d_.env_.backupDir() + "/app/kestrove-network"), "client 0.2.1");
}

// What the installer prints is not read: a package that prints megabytes still installs.
TEST_F(WorkerTest, ATalkativeInstallerStillInstalls) {
  const std::string id = d_.stage("print 3145728\nwrite " + d_.app() +
                                  "/kestrove-network client 0.3.0\n");
  ASSERT_TRUE(applyUpdate(Context::background(), d_.env_, id).ok());
  EXPECT_EQ(readFile(d_.app() + "/kestrove-network"), "client 0.3.0");
  EXPECT_EQ(d_.lastUpdate().status, "installed");
}

TEST_F(WorkerTest, AFailedInstallerIsRolledBackExactlyAndTheServiceRunsAgain) {
  const std::string id = d_.stage("write " + d_.app() + "/kestrove-network client 0.3.0\n"
                                  "write " + d_.app() + "/added-by-0.3.0 new\n"
                                  "write " + d_.helperDir() + "/helper helper 0.3.0\n"
                                  "remove " + d_.app() + "/resources\n"
                                  "exit 2\n");
  EXPECT_EQ(failureCode(applyUpdate(Context::background(), d_.env_, id)),
            ErrorCode::UPDATE_VERIFY_FAILED);
  // Exactly the tree of the backup: nothing of the failed version stays behind.
  d_.expectOriginalTrees();
  EXPECT_EQ(d_.serviceState(), "active");
  EXPECT_FALSE(d_.recovery().pending);
  const LastUpdate last = d_.lastUpdate();
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.version, "0.3.0");
  EXPECT_EQ(last.code, "UPDATE_VERIFY_FAILED");
}

// An installer that fails because it filled the volume of the application: the rollback first
// removes what the failed version added, so that the backup finds room to be copied back.
TEST(WorkerOnAFullVolumeTest, TheRollbackFreesWhatTheFailedVersionAddedBeforeCopying) {
  ScratchDir scratch;
  const std::string root = scratch.file("full");
  kestrove::testing::inPrivateNetwork([&] {
    fs::create_directories(root + "/opt");
    if (::mount("kn-full", (root + "/opt").c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    }
    Deployment d(root);
    const std::string id = d.stage("write " + d.app() + "/kestrove-network client 0.3.0\n"
                                   "write " + d.helperDir() + "/helper helper 0.3.0\n"
                                   "fill " + d.app() + "/unpacked-by-0.3.0\n"
                                   "exit 2\n");
    ASSERT_EQ(id.size(), 48u);
    EXPECT_EQ(failureCode(applyUpdate(Context::background(), d.env_, id)),
              ErrorCode::UPDATE_VERIFY_FAILED);
    d.expectOriginalTrees();
    EXPECT_EQ(d.serviceState(), "active");
    EXPECT_FALSE(d.recovery().pending);
  });
}

TEST_F(WorkerTest, EveryFailureAfterTheStopStartsTheServiceAgain) {
  struct Case {
    const char* name;
    std::function<void(Deployment&, const std::string& id)> spoil;
    std::optional<ErrorCode> code;
  };
  const Case cases[] = {
      {"session undo fails",
       [](Deployment& d, const std::string&) {
         d.recoverAlone_ = failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
       },
       ErrorCode::NETWORK_RECOVERY_REQUIRED},
      {"staged package changed",
       [](Deployment& d, const std::string& id) {
         const std::string staged = d.env_.update.updatesDir() + "/" + id + ".deb";
         std::string bytes = readFile(staged);
         bytes[0] ^= 1;
         writeFile(staged, bytes);
       },
       ErrorCode::UPDATE_VERIFY_FAILED},
      {"staged package writable by others",
       [](Deployment& d, const std::string& id) {
         ::chmod((d.env_.update.updatesDir() + "/" + id + ".deb").c_str(), 0622);
       },
       ErrorCode::UPDATE_VERIFY_FAILED},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment d(scratch_.file("row" + std::to_string(row++)));
    const std::string marker = d.root() + "/installer-ran";
    const std::string id = d.stage("write " + marker + " yes\n");
    c.spoil(d, id);
    EXPECT_EQ(failureCode(applyUpdate(Context::background(), d.env_, id)), c.code);
    EXPECT_NE(d.systemctlLog().find("stop "), std::string::npos);
    EXPECT_EQ(d.serviceState(), "active");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(d.lastUpdate().status, "failed");
  }
}

TEST_F(WorkerTest, RefusesJobsItMustNotRun) {
  const std::string id = d_.stage("exit 0\n");
  // An id that is not 48 hex digits.
  EXPECT_EQ(failureCode(applyUpdate(Context::background(), d_.env_, "../" + id)),
            ErrorCode::INVALID_INPUT);
  // 48 upper-case hex digits pass the id test but name no job file.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Status missing = applyUpdate(Context::background(), d_.env_, upper);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(cleanError(missing), "COMPONENTS_UNAVAILABLE");
  // Written 121 s before the worker reads it.
  d_.clock_.advance(std::chrono::seconds(121));
  EXPECT_EQ(failureCode(applyUpdate(Context::background(), d_.env_, id)),
            ErrorCode::UPDATE_VERIFY_FAILED);
  // Nothing was touched.
  EXPECT_EQ(d_.systemctlLog(), "");
  d_.expectOriginalTrees();
}

TEST_F(WorkerTest, AClientThatStaysOpenEndsTheWorkerBeforeTheServiceStops) {
  const std::string id = d_.stage("exit 0\n");
  UpdateJob job;
  ASSERT_TRUE(readJSON(jobPath(d_.env_.update, id), job).ok());
  job.owner.PID = ::getpid();
  job.owner.Birth = processBirth(::getpid()).value();
  ASSERT_TRUE(atomicJSON(jobPath(d_.env_.update, id), job).ok());
  // The client stays open for 31 s.
  d_.env_.birth = [&](pid_t pid) {
    d_.clock_.advance(std::chrono::seconds(31));
    return processBirth(pid);
  };
  EXPECT_EQ(failureCode(applyUpdate(Context::background(), d_.env_, id)), ErrorCode::CANCELLED);
  EXPECT_EQ(d_.systemctlLog(), "");
  EXPECT_EQ(d_.serviceState(), "active");
}

// Two stagings of one release, two workers: while the first works, the second worker, the
// recovery worker and a third staging all stand back and leave its backup and journal alone.
TEST_F(WorkerTest, OneWorkerAtATimeOwnsTheBackupAndTheRecoveryJournal) {
  const std::string script = "write " + d_.app() + "/kestrove-network client 0.3.0\n";
  const std::string first = d_.stage(script);
  const std::string second = d_.stage(script);
  ASSERT_EQ(first.size(), 48u);
  ASSERT_EQ(second.size(), 48u);
  int atPending[2];
  int resume[2];
  ASSERT_EQ(::pipe(atPending), 0);
  ASSERT_EQ(::pipe(resume), 0);
  const pid_t worker = ::fork();
  if (worker == 0) {
    d_.env_.onStep = [&](UpdateStep step) {
      if (step != UpdateStep::Pending) return;
      char c = 'p';
      if (::write(atPending[1], &c, 1) != 1 || ::read(resume[0], &c, 1) != 1) ::_exit(2);
    };
    ::_exit(applyUpdate(Context::background(), d_.env_, first).ok() ? 0 : 1);
  }
  ASSERT_GT(worker, 0);
  char c = 0;
  ASSERT_EQ(::read(atPending[0], &c, 1), 1);
  const UpdateRecovery journal = d_.recovery();
  const auto backup = snapshot(d_.env_.backupDir());
  const std::string log = d_.systemctlLog();

  EXPECT_EQ(failureCode(applyUpdate(Context::background(), d_.env_, second)),
            ErrorCode::NETWORK_CONFLICT);
  EXPECT_EQ(failureCode(recoverInterruptedUpdate(Context::background(), d_.env_, first)),
            ErrorCode::NETWORK_CONFLICT);
  std::string third;
  EXPECT_EQ(failureCode(d_.tryStage(script, 5, "0.3.0", &third)), ErrorCode::NETWORK_CONFLICT);
  EXPECT_EQ(third, "");
  EXPECT_EQ(d_.recovery().workerPid, journal.workerPid);
  EXPECT_EQ(d_.recovery().id, first);
  EXPECT_EQ(snapshot(d_.env_.backupDir()), backup);
  EXPECT_EQ(d_.systemctlLog(), log);

  ASSERT_EQ(::write(resume[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(d_.lastUpdate().status, "installed");
  for (int fd : {atPending[0], atPending[1], resume[0], resume[1]}) ::close(fd);
}

TEST_F(WorkerTest, AnOlderStagedReleaseNeverInstallsOnceANewerWasStaged) {
  const std::string older = d_.stage("exit 0\n", 5, "0.3.0");
  ASSERT_FALSE(d_.stage("exit 0\n", 6, "0.3.1").empty());
  EXPECT_EQ(failureCode(applyUpdate(Context::background(), d_.env_, older)),
            ErrorCode::UPDATE_VERIFY_FAILED);
  EXPECT_EQ(d_.systemctlLog(), "");
}

TEST_F(WorkerTest, AServiceStartSeesAnInterruptedInstallation) {
  // Nothing recorded: nothing to do.
  EXPECT_EQ(interruptedUpdate(d_.env_).value(), false);
  UpdateRecovery record{std::string(48, 'a'), true, ::getpid(), processBirth(::getpid()).value(),
                        d_.env_.installation};
  ASSERT_TRUE(atomicJSON(updateRecoveryPath(d_.env_.update.stateDir), record).ok());
  // The worker is still at work.
  EXPECT_EQ(interruptedUpdate(d_.env_).value(), false);
  EXPECT_TRUE(d_.detached_.empty());
  // A worker whose start time was never known is taken for gone, never for this process.
  record.workerBirth = "";
  ASSERT_TRUE(atomicJSON(updateRecoveryPath(d_.env_.update.stateDir), record).ok());
  EXPECT_EQ(interruptedUpdate(d_.env_).value(), true);
  const std::string worker = d_.env_.update.updatesDir() + "/recovery-worker";
  EXPECT_EQ(d_.detached_,
            (std::vector<std::string>{worker, "update-recover", std::string(48, 'a')}));
  EXPECT_EQ(readFile(worker), "helper 0.2.1");
  // A journal of another product stops the service from starting.
  record.installation.productId = "other";
  ASSERT_TRUE(atomicJSON(updateRecoveryPath(d_.env_.update.stateDir), record).ok());
  EXPECT_EQ(failureCode(interruptedUpdate(d_.env_)), ErrorCode::UPDATE_VERIFY_FAILED);
  // A finished journal is nothing to do.
  record.pending = false;
  ASSERT_TRUE(atomicJSON(updateRecoveryPath(d_.env_.update.stateDir), record).ok());
  EXPECT_EQ(interruptedUpdate(d_.env_).value(), false);
}

// A worker that dies at any point of the installation: the next service start finds what it
// left, and the recovery puts back exactly the installation before the update.
TEST_F(WorkerTest, AnInterruptedInstallationIsRecoveredAtTheNextStart) {
  struct Case {
    const char* name;
    std::optional<UpdateStep> killedAt;  // none: killed while the installer runs
    bool installerHangs;
    bool recovers;
    const char* serviceAfterKill;
  };
  constexpr Case kCases[] = {
      {"client gone", UpdateStep::ClientGone, false, false, "active"},
      {"service stopped", UpdateStep::ServiceStopped, false, false, "inactive"},
      {"session undone", UpdateStep::SessionUndone, false, false, "inactive"},
      {"backup made", UpdateStep::BackupMade, false, false, "inactive"},
      {"journal pending", UpdateStep::Pending, false, true, "inactive"},
      {"installer half-way", std::nullopt, true, true, "inactive"},
      {"installed, journal still pending", UpdateStep::Installed, false, true, "inactive"},
  };
  int row = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Deployment d(scratch_.file("kill" + std::to_string(row++)));
    const std::string half = d.app() + "/half-installed";
    std::string script = "write " + d.app() + "/kestrove-network client 0.3.0\nwrite " + half +
                         " yes\n";
    if (c.installerHangs) script += "hang\n";
    const std::string id = d.stage(script);
    ASSERT_EQ(id.size(), 48u);

    const pid_t worker = ::fork();
    if (worker == 0) {
      d.env_.onStep = [&](UpdateStep step) {
        if (c.killedAt == step) ::_exit(0);
      };
      (void)applyUpdate(Context::background(), d.env_, id);
      ::_exit(1);
    }
    ASSERT_GT(worker, 0);
    if (c.installerHangs) {
      for (int i = 0; i < 3000 && !fs::exists(half); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(fs::exists(half));
      ::kill(worker, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(worker, &status, 0), worker);
    EXPECT_EQ(d.serviceState(), c.serviceAfterKill);

    // The next start of the service.
    d.detached_.clear();
    Result<bool> started = interruptedUpdate(d.env_);
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(*started, c.recovers);
    if (!c.recovers) {
      d.expectOriginalTrees();
      continue;
    }
    ASSERT_EQ(d.detached_.size(), 3u);
    EXPECT_EQ(d.detached_[1], "update-recover");
    EXPECT_EQ(d.detached_[2], id);
    // The recovery worker, as its verb makes it: no installation record loaded, the one in
    // force is the journal's. A session left over from before the update is undone with it.
    d.leaveSession();
    WorkerEnvironment recovering = d.env_;
    recovering.installation = Installation{};
    Status recovered = recoverInterruptedUpdate(Context::background(), recovering, id);
    ASSERT_TRUE(recovered.ok()) << recovered.error().describe();
    EXPECT_FALSE(d.sessionLeft());
    d.expectOriginalTrees();
    EXPECT_EQ(d.serviceState(), "active");
    EXPECT_FALSE(d.recovery().pending);
    EXPECT_EQ(interruptedUpdate(d.env_).value(), false);
  }
}

// A recovery that fails leaves the service stopped, with the journal pending and the outcome
// recorded: started again, the service would only find the same journal, start the same
// recovery and exit, without end.
TEST_F(WorkerTest, AFailedRecoveryLeavesTheServiceStoppedAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(Deployment&)> spoil;
    std::string code;
  };
  const Case kCases[] = {
      {"damaged session journal",
       [](Deployment& d) { writeFile(journalPath(d.env_.update.stateDir), "{\"id\":"); },
       "INVALID_INPUT"},
      {"backup that cannot be copied back",
       [](Deployment& d) {
         ASSERT_EQ(::mkfifo((d.env_.backupDir() + "/app/pipe").c_str(), 0600), 0);
       },
       "UPDATE_VERIFY_FAILED"},
  };
  int row = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Deployment d(scratch_.file("failed" + std::to_string(row++)));
    const std::string id = d.stage("write " + d.app() + "/kestrove-network client 0.3.0\n");
    ASSERT_EQ(id.size(), 48u);
    d.dieWhilePending(id);
    c.spoil(d);
    const std::string before = d.systemctlLog();
    const Status recovered = d.recover(id);
    ASSERT_FALSE(recovered.ok());
    EXPECT_EQ(cleanError(recovered), c.code);
    const std::string during = d.systemctlLog().substr(before.size());
    EXPECT_NE(during.find("stop "), std::string::npos) << during;
    EXPECT_EQ(during.find("start "), std::string::npos) << during;
    EXPECT_EQ(d.serviceState(), "inactive");
    EXPECT_TRUE(d.recovery().pending);
    EXPECT_EQ(d.recovery().workerPid, ::getpid());
    const LastUpdate last = d.lastUpdate();
    EXPECT_EQ(last.status, "failed");
    EXPECT_EQ(last.version, "0.3.0");
    EXPECT_EQ(last.code, c.code);
  }
}

TEST_F(WorkerTest, ARecoveredInterruptionIsRecordedAsAFailedUpdate) {
  const std::string id = d_.stage("write " + d_.app() + "/kestrove-network client 0.3.0\n");
  d_.dieWhilePending(id);
  ASSERT_TRUE(d_.recover(id).ok());
  d_.expectOriginalTrees();
  EXPECT_EQ(d_.serviceState(), "active");
  const LastUpdate last = d_.lastUpdate();
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.version, "0.3.0");
  EXPECT_EQ(last.code, "UPDATE_VERIFY_FAILED");
}

// Runs `then` on a thread of its own once the worker has begun `timers` waits on the clock,
// from the moment `step` is reached.
class AtStep {
 public:
  AtStep(WorkerEnvironment& env, FakeClock& clock, UpdateStep step, std::size_t timers,
         std::function<void()> then) {
    env.onStep = [this, &clock, step, timers, then = std::move(then)](UpdateStep reached) {
      if (reached != step) return;
      thread_ = std::thread([&clock, timers, then] {
        ASSERT_TRUE(clock.waitForTimers(timers));
        then();
      });
    };
  }
  ~AtStep() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// The service manager still stopping the service when the worker's 8 s are over: the worker
// has it started again (the manager runs the start once the stop is done) and records why.
TEST_F(WorkerTest, AStopThatOutlastsItsLimitEndsWithTheServiceStartedAgain) {
  writeFile(d_.root() + "/bin/stop-hangs", "");
  const std::string marker = d_.root() + "/installer-ran";
  const std::string id = d_.stage("write " + marker + " yes\n");
  {
    // Once the stop was asked for: the stop's limit and a wait inside it.
    AtStep late(d_.env_, d_.clock_, UpdateStep::ClientGone, 2, [&] {
      for (int i = 0; i < 3000 && d_.systemctlLog().find("stop ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(d_.clock_.waitForTimers(2));
      d_.clock_.advance(kServiceStopLimit + std::chrono::seconds(1));
    });
    EXPECT_EQ(failureCode(applyUpdate(Context::background(), d_.env_, id)),
              ErrorCode::CANCELLED);
  }
  EXPECT_NE(d_.systemctlLog().find("stop kestrove-network.service\n"), std::string::npos);
  EXPECT_NE(d_.systemctlLog().find("start kestrove-network.service\n"), std::string::npos);
  EXPECT_EQ(d_.serviceState(), "active");
  EXPECT_FALSE(fs::exists(marker));
  const LastUpdate last = d_.lastUpdate();
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.code, "CANCELLED");
}

// Another process holding a record lock on the whole file, as dpkg holds its locks (a record
// lock goes when its holder closes any descriptor of the file, so it must be another process's):
// the stand-in's lock holder, until its standard input ends.
class LockHolder {
 public:
  LockHolder(const std::string& program, const std::string& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, release_[0], 0);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    std::string name = program;
    std::string file = path;
    char* argv[] = {name.data(), file.data(), nullptr};
    char* envp[] = {nullptr};
    const bool spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(release_[0]);
    ::close(ready[1]);
    char said[7] = {};
    locked_ = spawned && ::read(ready[0], said, 6) == 6 && std::string(said) == "locked";
    ::close(ready[0]);
    if (!spawned) pid_ = -1;
  }
  ~LockHolder() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (release_[1] >= 0) ::close(release_[1]);
    release_[1] = -1;
    if (pid_ <= 0) return;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool locked_ = false;
};

// Another package run holds dpkg's lock: the worker waits for it with the service still
// running, and installs once it is free; a lock that stays held past the bound ends the update,
// with the service never stopped.
TEST_F(WorkerTest, AnUpdateWaitsForThePackageManagerWithinItsBound) {
  struct Case {
    const char* name;
    bool released;
  };
  for (const Case c : {Case{"released", true}, Case{"held past the bound", false}}) {
    SCOPED_TRACE(c.name);
    Deployment d(scratch_.file(c.released ? "released" : "held"));
    ASSERT_TRUE(makeDirectories(d.env_.packageAdminDir, 0755).ok());
    fs::copy_file(KN_STANDIN_UPDATE, d.root() + "/bin/lock-holder");
    LockHolder holder(d.root() + "/bin/lock-holder", d.env_.packageAdminDir + "/lock-frontend");
    ASSERT_TRUE(holder.locked());
    const std::string marker = d.root() + "/installer-ran";
    const std::string id = d.stage("write " + marker + " yes\n");
    std::string logWhileWaiting = "unread";
    Status done;
    {
      // The bound and the first wait for the lock.
      AtStep busy(d.env_, d.clock_, UpdateStep::ClientGone, 2, [&] {
        logWhileWaiting = d.systemctlLog();
        if (c.released) {
          holder.release();
          d.clock_.advance(kPackageLockPoll);
        } else {
          d.clock_.advance(kPackageLockLimit);
        }
      });
      done = applyUpdate(Context::background(), d.env_, id);
    }
    EXPECT_EQ(logWhileWaiting, "");
    if (c.released) {
      ASSERT_TRUE(done.ok()) << done.error().describe();
      EXPECT_TRUE(fs::exists(marker));
      EXPECT_EQ(d.lastUpdate().status, "installed");
      continue;
    }
    EXPECT_EQ(failureCode(done), ErrorCode::NETWORK_CONFLICT);
    EXPECT_EQ(d.systemctlLog(), "");
    EXPECT_EQ(d.serviceState(), "active");
    EXPECT_FALSE(fs::exists(marker));
    const LastUpdate last = d.lastUpdate();
    EXPECT_EQ(last.status, "failed");
    EXPECT_EQ(last.code, "NETWORK_CONFLICT");
  }
}

TEST(CopyTreeTest, CopiesKindsAndPermissionsAndMirrorsWhenAsked) {
  ScratchDir scratch;
  const std::string src = scratch.file("src");
  const std::string dst = scratch.file("dst");
  writeFile(src + "/bin/tool", "tool");
  fs::permissions(src + "/bin/tool", fs::perms(0750));
  writeFile(src + "/data/file", "data");
  fs::create_symlink("../data/file", src + "/bin/link");
  fs::permissions(src + "/data", fs::perms(0711));
  writeFile(dst + "/extra/old", "old");
  writeFile(dst + "/bin/link", "a file where the link goes");
  ASSERT_TRUE(copyTree(src, dst, false).ok());
  EXPECT_TRUE(fs::exists(dst + "/extra/old"));  // left alone
  auto copied = snapshot(dst);
  copied.erase("extra");
  copied.erase("extra/old");
  EXPECT_EQ(copied, snapshot(src));
  ASSERT_TRUE(copyTree(src, dst, true).ok());
  EXPECT_EQ(snapshot(dst), snapshot(src));
  // Anything but directories, files and links is refused.
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(failureCode(copyTree(src, scratch.file("other"), false)),
            ErrorCode::UPDATE_VERIFY_FAILED);
}

// A worker unit through the stand-in systemd-run: it runs with only the environment handed in,
// not as a child of the starter, and a second start while it runs is refused as systemd refuses
// a unit that already exists.
TEST(ServiceUnitTest, AWorkerRunsAsAUnitOfItsOwn) {
  ScratchDir scratch;
  const std::string bin = scratch.file("bin");
  fs::create_directories(bin);
  fs::copy_file(KN_STANDIN_UPDATE, bin + "/systemd-run");
  const std::string said = scratch.file("said");
  ASSERT_EQ(::mkfifo(said.c_str(), 0600), 0);
  const std::string program = scratch.file("worker");
  writeFile(program, "#!/bin/sh\necho \"$PPID $1 $2 $LANG $HOME\" > " + said +
                         "\nexec /bin/sleep 600\n");
  fs::permissions(program, fs::perms(0700));
  SystemClock clock;
  SystemdService service("kestrove-network", "Kestrove Network Service", clock,
                         bin + "/systemctl", scratch.file("units"), bin + "/systemd-run");
  const std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin", "LANG=C"};
  ASSERT_TRUE(service.StartWorker(Context::background(), program, {"update-worker", "ab12"},
                                  environment)
                  .ok());
  std::string line;
  std::getline(std::ifstream(said), line);
  EXPECT_EQ(line.substr(line.find(' ')), " update-worker ab12 C ");
  EXPECT_NE(line.substr(0, line.find(' ')), std::to_string(::getpid()));
  const std::string pidFile = bin + "/kestrove-network-update-worker.service.pid";
  const pid_t worker = static_cast<pid_t>(std::stol(readFile(pidFile)));
  // Still running: a second start of the same unit is refused, another unit starts.
  Status again =
      service.StartWorker(Context::background(), program, {"update-worker", "cd34"}, environment);
  EXPECT_FALSE(again.ok());
  EXPECT_NE(failureCode(again), ErrorCode::INVALID_INPUT);
  ::kill(worker, SIGKILL);
  EXPECT_FALSE(service
                   .StartWorker(Context::background(), scratch.file("missing"),
                                {"update-recover", "ab12"}, environment)
                   .ok());

  struct Case {
    const char* name;
    const char* program;  // "" for the worker above
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };
  const Case kRefused[] = {
      {"relative program", "worker", {"update-worker"}, {}},
      {"a space in the program", "/opt/a b/worker", {"update-worker"}, {}},
      {"no verb", "", {}, {}},
      {"a verb that is a path", "", {"../update-worker"}, {}},
      {"a value with a space", "", {"update-worker"}, {"LANG=C x"}},
      {"a second assignment", "", {"update-worker"}, {"LANG=C\nPATH=/tmp"}},
      {"no name", "", {"update-worker"}, {"=C"}},
  };
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(c.program).empty() ? program : c.program;
    EXPECT_EQ(failureCode(service.StartWorker(Context::background(), path, c.arguments,
                                              c.environment)),
              ErrorCode::INVALID_INPUT);
  }
  EXPECT_EQ(readFile(bin + "/systemd-run.log").find("../"), std::string::npos);
}

TEST(ServiceUnitTest, HoldsOnlyPlainPaths) {
  auto unit = serviceUnit("/opt/kestrove-network-service/helper", "kestrove-network");
  ASSERT_TRUE(unit.ok());
  EXPECT_NE(unit->find("ExecStart=/opt/kestrove-network-service/helper serve\n"),
            std::string::npos);
  EXPECT_NE(unit->find("Restart=on-failure\nRestartSec=1\n"), std::string::npos);
  for (const char* bad : {"relative/helper", "/opt/a b/helper", "/opt/x\n[Service]", "/opt/$x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(failureCode(serviceUnit(bad, "kestrove-network")), ErrorCode::INVALID_INPUT);
  }
}

}  // namespace
}  // namespace kestrove::helper
