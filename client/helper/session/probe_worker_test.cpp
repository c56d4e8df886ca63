#include "client/helper/session/probe_worker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/base/unique_fd.h"
#include "client/helper/os/files.h"

// POSIX leaves this declaration to the program; posix_spawn below hands the environment on to the
// child.
extern char** environ;

namespace kestrove::helper {
namespace {

namespace fs = std::filesystem;

// A port of this test process's own: ctest runs the cases of this file side by side, and a core
// of one case answering on another's port would make that case see its own core too early.
std::uint16_t freeLoopbackPort() {
  // The port in the address is zero, so the kernel picks a free one at bind and getsockname tells
  // which. The socket closes on return, which leaves the number free for the core to bind later.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    ADD_FAILURE() << "no free loopback port";
    return 47392;
  }
  return ntohs(at.sin_port);
}
// Chosen once per process, because the documents and the connection checks have to agree on the
// same port.
const std::uint16_t kProbePort = freeLoopbackPort();

// The probe configuration as the desktop client writes it, in parts the cases change.
const std::string kAccount = R"({"pass":"Zm9vYmFyYmF6cXV4LXNvY2tzLXBhc3M","user":"8b1e0c5d"})";
// `accounts` is a whole JSON array with its brackets. `extra` is put in just before the closing
// brace and so has to bring its own leading comma, as in `,"sniffing":{}`.
std::string inbound(const std::string& accounts = "[" + kAccount + "]",
                    const std::string& extra = "") {
  return R"({"listen":"127.0.0.1","port":)" + std::to_string(kProbePort) +
         R"(,"protocol":"socks","settings":{"accounts":)" + accounts +
         R"(,"auth":"password","udp":false},"tag":"health")" + extra + "}";
}
const std::string kOutbound =
    R"({"protocol":"trojan","settings":{"servers":[{"address":"node.example",)"
    R"("password":"secret","port":443}]},"streamSettings":{"network":"tcp","security":"tls",)"
    R"("tlsSettings":{"allowInsecure":false,"fingerprint":"chrome","serverName":"s.example"}},)"
    R"("tag":"proxy"})";
const std::string kLog = R"({"access":"none","error":"none","loglevel":"none"})";
// The rule joins the tags used above, from inbound "health" to outbound "proxy".
const std::string kRouting =
    R"({"domainStrategy":"AsIs","rules":[{"inboundTag":["health"],"outboundTag":"proxy","type":"field"}]})";

// `inbounds` and `outbounds` are whole arrays, while `top` is a list of members without a leading
// comma, and an empty one leaves those members out. "inbounds" has to stay first, since one case
// finds the start of the document by its opening brace and that name.
std::string document(const std::string& inbounds = "[" + inbound() + "]",
                     const std::string& outbounds = "[" + kOutbound + "]",
                     const std::string& top = R"("log":)" + kLog + R"(,"routing":)" + kRouting) {
  std::string d = R"({"inbounds":)" + inbounds + R"(,"outbounds":)" + outbounds;
  if (!top.empty()) d += "," + top;
  return d + "}";
}

// Changes the first match only. A text that does not occur fails the test, so a case cannot pass
// by checking the unchanged document.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ProbeConfiguration, OnlyTheAdmittedShapeIsAccepted) {
  const std::string good = document();
  struct Case {
    const char* name;
    std::string text;
    bool admitted;
  };
  // Apart from the lone "{", each refused text is the admitted document with one part changed, so
  // the refusal can be traced to that part. Limits are tested in pairs where both sides matter: 15
  // and 16 password bytes, ports 1023 and 1024.
  const Case kCases[] = {
      {"as the client writes it", good, true},
      {"without log and routing", document("[" + inbound() + "]", "[" + kOutbound + "]", ""), true},
      {"log and routing of any shape", document("[" + inbound() + "]", "[" + kOutbound + "]",
                                                R"("log":7,"routing":[null,{"x":1}])"), true},
      {"two inbounds", document("[" + inbound() + "," + inbound() + "]"), false},
      {"no inbound", document("[]"), false},
      {"sniffing on the inbound", document("[" + inbound("[" + kAccount + "]", R"(,"sniffing":{})") + "]"), false},
      {"udp true", replaced(good, R"("udp":false)", R"("udp":true)"), false},
      {"udp absent", replaced(good, R"(,"udp":false)", ""), true},
      {"password of 15 bytes", replaced(good, "Zm4oEiByFlW2oAE3GFDdH6ovZBOvn7N", "012345678901234"), false},
      {"password of 16 bytes", replaced(good, "Zm4oEiByFlW2oAE3GFDdH6ovZBOvn7N", "0123456789012345"), true},
      {"no password", replaced(good, R"("pass":"Zm9vYmFyYmF6cXV4LXNvY2tzLXBhc3M",)", ""), false},
      {"two accounts", document("[" + inbound("[" + kAccount + "," + kAccount + "]") + "]"), false},
      {"an account with another member", replaced(good, R"("user":"8b1e0c5d")", R"("user":"8b1e0c5d","level":0)"), false},
      {"listen 0.0.0.0", replaced(good, "127.0.0.1", "0.0.0.0"), false},
      {"port 80", replaced(good, std::to_string(kProbePort), "80"), false},
      {"port 1023", replaced(good, std::to_string(kProbePort), "1023"), false},
      {"port 1024", replaced(good, std::to_string(kProbePort), "1024"), true},
      {"port 65536", replaced(good, std::to_string(kProbePort), "65536"), false},
      {"port as text", replaced(good, std::to_string(kProbePort), "\"47392\""), false},
      {"no authentication", replaced(good, R"("auth":"password")", R"("auth":"noauth")"), false},
      {"another inbound protocol", replaced(good, R"("protocol":"socks")", R"("protocol":"http")"), false},
      {"a direct outbound", replaced(good, R"("protocol":"trojan")", R"("protocol":"freedom")"), false},
      {"each proxy protocol", replaced(good, R"("protocol":"trojan")", R"("protocol":"vmess")"), true},
      {"two outbounds", document("[" + inbound() + "]", "[" + kOutbound + "," + kOutbound + "]"), false},
      {"another outbound member", replaced(good, R"("tag":"proxy")", R"("tag":"proxy","mux":{})"), false},
      {"another top-level member", replaced(good, R"({"inbounds")", R"({"dns":{},"inbounds")"), false},
      {"a member twice", replaced(good, R"("udp":false)", R"("udp":false,"udp":false)"), false},
      {"not JSON", "{", false},
      {"invalid UTF-8", replaced(good, "8b1e0c5d", "8b1e\xff"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // failureCode yields no value for success, so an admitted text is compared with an empty
    // optional.
    EXPECT_EQ(failureCode(admitProbeConfiguration(c.text)),
              c.admitted ? std::nullopt : std::optional(ErrorCode::INVALID_INPUT));
  }
}

// A started program we end ourselves.
class Process {
 public:
  explicit Process(std::vector<std::string> args) {
    // The pointers lead into the strings of `args`, which live until the constructor returns and
    // so outlast the spawn. posix_spawn needs the null pointer at the end.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    // Both ends close when the child executes its program, while the copy made on descriptor 0
    // stays open. If the child kept the writing end too, its input would never end, even after
    // this side had closed.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // A shell reading this stays until the pipe closes or it is killed.
    stdin_.reset(in[1]);
  }
  ~Process() { end(); }
  pid_t pid() const { return pid_; }
  // The wait removes the killed child from the process table; until then it would remain as a
  // zombie holding its id. Setting pid_ to -1 makes a second call do nothing, so the destructor
  // can follow an explicit end() without signalling an id that may belong to another process by
  // then.
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  UniqueFd stdin_;
};

// A connection that succeeds proves a listener; the socket closes again at once and sends nothing.
bool listening(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// Waits until the probe's core answers on its port; a loaded machine under the sanitizers can
// take seconds to start it.
bool coreAnswers() {
  // 3000 tries with 10 ms between them give the core at least 30 s, while a fast start returns at
  // the first connection.
  for (int i = 0; i < 3000; ++i) {
    if (listening(kProbePort)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The application as installed: "<app>/kestrove-network" (a shell standing in for the client)
// and "<app>/resources/native/linux-x64/" with the worker and the stand-in core.
class ProbeWorkerTest : public ::testing::Test {
 protected:
  ProbeWorkerTest() {
    options_.build = startBuild();
    app_ = scratch_.file("app");
    native_ = app_ + "/resources/native/linux-x64";
    fs::create_directories(native_);
    fs::copy_file(KN_STANDIN_XRAY, native_ + "/xray");
    client_ = app_ + "/" + options_.build.appExecutableName;
    // A real copy, so that the running shell's executable path is the client's path, which the
    // worker compares. Started without arguments, the shell reads its standard input and stays
    // alive while the pipe is open.
    fs::copy_file("/bin/sh", client_);
    // Computed from the copied file, so the digest check passes until a case changes the entry.
    options_.build.coreHashes["linux-x64"] = digestFile(native_ + "/xray").value();
    // No file is put at this path. The worker code runs in the test process and derives the
    // application and the core from the path's directories.
    options_.selfPath = native_ + "/helper";
    options_.validArguments = [](const std::vector<std::string>& arguments,
                                 const std::string& client) {
      // Matches how parent_ is started below: the client's path as the single argument.
      return arguments.size() == 1 && arguments[0] == client;
    };
    parent_.emplace(std::vector<std::string>{client_});
    options_.parent = parent_->pid();
  }

  // The worker on `configuration` (as its standard input), run to its end.
  Status work(const std::string& configuration, bool check,
              std::optional<std::string> parentArgument = std::nullopt) {
    // The temporary stream closes at the end of this statement, so the text is completely written
    // before the file is opened for reading.
    std::ofstream(scratch_.file("input")) << configuration;
    UniqueFd input(::open(scratch_.file("input").c_str(), O_RDONLY | O_CLOEXEC));
    // A copy, because the input descriptor belongs to this run alone and closes when it returns.
    ProbeWorkerOptions options = options_;
    options.input = input.get();
    return probeWorker(Context(), parentArgument.value_or(std::to_string(options.parent)), check,
                       options, clock_);
  }

  desktop::ScratchDir scratch_;
  std::string app_, native_, client_;
  ProbeWorkerOptions options_;
  // Declared after scratch_ and therefore destroyed before it: the shell has ended by the time the
  // tree that holds its executable goes.
  std::optional<Process> parent_;
  SystemClock clock_;
};

TEST_F(ProbeWorkerTest, CheckRunsTheCoreTestAndFollowsItsVerdict) {
  EXPECT_EQ(failureCode(work(document(), true)), std::nullopt);
  // Admitted, but the core refuses the outbound.
  EXPECT_EQ(failureCode(work(replaced(document(), R"("port":443)", R"("port":0)"), true)),
            ErrorCode::NO_COMPATIBLE_NODES);
  // A check leaves no listener behind, whichever verdict the core gave.
  EXPECT_FALSE(listening(kProbePort));
}

TEST_F(ProbeWorkerTest, OnlyTheInstalledClientAsItsOwnParentMayAsk) {
  Process stranger({"/bin/sh"});
  struct Case {
    const char* name;
    std::function<void(ProbeWorkerOptions&)> change;
    std::optional<std::string> argument;  // none: the real parent's id
  };
  // The first four cases fail on the argument itself. With the stranger as parent the argument
  // matches, and the executable's path is what differs. The extra directory moves the result of
  // the four cuts from "<app>" to "<app>/resources", where the client is not found. The last case
  // passes all of that and fails on the command line.
  const Case kCases[] = {
      {"another process's id", [](ProbeWorkerOptions&) {}, std::to_string(stranger.pid())},
      {"not a number", [](ProbeWorkerOptions&) {}, "12x"},
      {"empty", [](ProbeWorkerOptions&) {}, ""},
      {"signed", [](ProbeWorkerOptions&) {}, "+" + std::to_string(parent_->pid())},
      {"a parent that is another program",
       [&](ProbeWorkerOptions& o) { o.parent = stranger.pid(); }, std::to_string(stranger.pid())},
      {"a worker not three levels below the application",
       [&](ProbeWorkerOptions& o) { o.selfPath = native_ + "/extra/helper"; }, std::nullopt},
      {"a command line the client never has",
       [](ProbeWorkerOptions& o) {
         o.validArguments = [](const std::vector<std::string>&, const std::string&) { return false; };
       },
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The changes are made to the fixture's own options, so they are put back before the next
    // case; otherwise they would add up.
    const ProbeWorkerOptions saved = options_;
    c.change(options_);
    EXPECT_EQ(failureCode(work(document(), true, c.argument)), ErrorCode::PERMISSION_REQUIRED);
    options_ = saved;
  }
}

TEST_F(ProbeWorkerTest, InputLimitAndTheCoresDigest) {
  const std::string good = document();
  // Trailing spaces are JSON whitespace, so the padded document means the same and only its length
  // is tested: exactly the limit passes, one more space is refused.
  const std::string largest = good + std::string(kProbeConfigurationLimit - good.size(), ' ');
  EXPECT_EQ(failureCode(work(largest, true)), std::nullopt);
  EXPECT_EQ(failureCode(work(largest + " ", true)), ErrorCode::INVALID_INPUT);
  EXPECT_EQ(failureCode(work(replaced(good, "127.0.0.1", "0.0.0.0"), true)),
            ErrorCode::INVALID_INPUT);

  // A digest that does not match comes first, then no entry for the target at all; both have to
  // end in the same failure.
  options_.build.coreHashes["linux-x64"] = std::string(64, '0');
  EXPECT_EQ(failureCode(work(good, true)), ErrorCode::COMPONENTS_UNAVAILABLE);
  options_.build.coreHashes.clear();
  EXPECT_EQ(failureCode(work(good, true)), ErrorCode::COMPONENTS_UNAVAILABLE);
}

TEST_F(ProbeWorkerTest, CoreRunsUntilTheClientGoes) {
  std::optional<Status> result;
  // The worker blocks until its core has ended, so it needs its own thread. `result` is read only
  // after the join, which makes the access free of a race.
  std::thread worker([&] { result = work(document(), false); });
  EXPECT_TRUE(coreAnswers());
  // Kills and reaps the client. The worker's watch should notice at its next look and cancel the
  // run, which is why the expected code is the one for a cancelled probe.
  parent_->end();
  worker.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(failureCode(*result), ErrorCode::CANCELLED);
  EXPECT_FALSE(listening(kProbePort));
}

TEST_F(ProbeWorkerTest, CoreRunsForFifteenSecondsAtMost) {
  // Time moves only by advance(), so the 15 s limit is tested without waiting for it. work() uses
  // the system clock, which is why this case calls probeWorker itself.
  FakeClock clock;
  std::optional<Status> result;
  std::thread worker([&] {
    std::ofstream(scratch_.file("input")) << document();
    UniqueFd input(::open(scratch_.file("input").c_str(), O_RDONLY | O_CLOEXEC));
    ProbeWorkerOptions options = options_;
    options.input = input.get();
    result = probeWorker(Context(), std::to_string(options.parent), false, options, clock);
  });
  // Has to come before the clock is moved: the worker sets its deadline before it starts the core,
  // so a core that answers shows that the deadline already exists.
  EXPECT_TRUE(coreAnswers());
  // Goes to 14,999 ms, where the core has to be serving still; the last millisecond reaches the
  // limit and ends it.
  clock.advance(kProbeLifetime - milliseconds(1));
  EXPECT_TRUE(listening(kProbePort));
  clock.advance(milliseconds(1));
  worker.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(failureCode(*result), ErrorCode::CANCELLED);
  EXPECT_FALSE(listening(kProbePort));
}

TEST(ProbeWorkerOptions, AreThoseOfThisProcess) {
  // The empty argument check is enough here, since building the options stores it without calling
  // it.
  const Result<ProbeWorkerOptions> options = probeWorkerOptions(startBuild(), {});
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options->selfPath, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(options->parent, getppid());
  EXPECT_EQ(options->input, 0);
}

}  // namespace
}  // namespace kestrove::helper
