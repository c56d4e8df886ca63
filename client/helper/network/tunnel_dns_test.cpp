/*
 * Tests two ways of sending the machine's name lookups to the tunnel's resolver, a rewritten
 * resolv.conf with a backup and calls over a bus, and the parser of nameserver lines. The file
 * tests follow one path: set up a starting state, `point`, look at the result, `restore`, and
 * compare with the start. Inotify watches record the temporary files made on the way. The bus
 * tests connect to a local socket served by a second thread that never answers, so what they check
 * is how a call ends.
 */
#include "client/helper/network/tunnel_dns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "client/base/atomic_file.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/base/unique_fd.h"

namespace kestrove::helper {
namespace {

const TunnelLink kTun{"ProxyTun", 7};

// A file that cannot be opened gives "", the same as an empty one, so the tests ask `access` when
// they need to know whether a file exists.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `readlink` writes no final NUL, so the string is built from the returned length. It fails on a
// plain file too, and the resulting "" is how a test sees that a link was replaced.
std::string linkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// The scratch resolv.conf is not created here: whether it starts as a file, a link or nothing is
// what the tests vary.
class ResolvConfTest : public ::testing::Test {
 protected:
  std::string conf() const { return dir_.file("resolv.conf"); }
  std::string backup() const { return dir_.file("state/resolv.conf.backup"); }
  // Inotify can only watch a directory that exists, and one test watches this one before any
  // backup is written.
  void SetUp() override { ASSERT_EQ(::mkdir(dir_.file("state").c_str(), 0700), 0); }
  ScratchDir dir_;
  Context ctx_;
};

TEST_F(ResolvConfTest, AFileIsReplacedAndPutBackExactly) {
  std::ofstream(conf()) << "nameserver 192.0.2.53\noptions edns0\n";
  // `chmod` ignores the umask, and 0640 is unlike the usual 0644 of a new file, so the mode check
  // after the restore would notice a file put back with default permissions.
  ASSERT_EQ(::chmod(conf().c_str(), 0640), 0);
  ResolvConfDNS dns(conf(), backup());
  // Taken before the take-over as the reference: afterwards the file names the tunnel's resolver,
  // yet the same settings must still be reported.
  const JSONValue before = dns.physicalSettings(ctx_).value();
  ASSERT_TRUE(dns.point(ctx_, kTun).ok());
  EXPECT_NE(read(conf()).find("nameserver 172.19.0.2\n"), std::string::npos);
  EXPECT_EQ(dns.physicalSettings(ctx_).value(), before);
  // A second take-over (the helper restarted mid-session) keeps the machine's file in the backup.
  ASSERT_TRUE(dns.point(ctx_, kTun).ok());
  // One restore has to undo both take-overs. Had the second one backed up the file written by the
  // first, the tunnel's resolver would come back here.
  ASSERT_TRUE(dns.restore(ctx_, std::nullopt).ok());
  EXPECT_EQ(read(conf()), "nameserver 192.0.2.53\noptions edns0\n");
  struct stat st {};
  ASSERT_EQ(::stat(conf().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(::access(backup().c_str(), F_OK), 0);
  // Nothing more to undo.
  EXPECT_TRUE(dns.restore(ctx_, std::nullopt).ok());
  EXPECT_EQ(read(conf()), "nameserver 192.0.2.53\noptions edns0\n");
}

TEST_F(ResolvConfTest, ASymbolicLinkComesBackAsTheSameLink) {
  std::ofstream(dir_.file("stub.conf")) << "nameserver 127.0.0.53\n";
  // The link text is relative, so the check at the end also shows that the link comes back as
  // written and not as a resolved absolute path.
  ASSERT_EQ(::symlink("stub.conf", conf().c_str()), 0);
  ResolvConfDNS dns(conf(), backup());
  ASSERT_TRUE(dns.point(ctx_, kTun).ok());
  EXPECT_EQ(linkTarget(conf()), "");  // a plain file now
  EXPECT_EQ(read(dir_.file("stub.conf")), "nameserver 127.0.0.53\n");  // the target untouched
  const JSONValue settings = dns.physicalSettings(ctx_).value();
  // `find` gives a null pointer for a missing key, so this must stop the test before the next line
  // dereferences it.
  ASSERT_NE(settings.find("nameservers"), nullptr);
  EXPECT_EQ(settings.find("nameservers")->items().at(0).stringValue(), "127.0.0.53");
  ASSERT_TRUE(dns.restore(ctx_, std::nullopt).ok());
  EXPECT_EQ(linkTarget(conf()), "stub.conf");
}

TEST_F(ResolvConfTest, NoFileBeforeMeansNoFileAfter) {
  ResolvConfDNS dns(conf(), backup());
  ASSERT_TRUE(dns.point(ctx_, kTun).ok());
  EXPECT_EQ(::access(conf().c_str(), F_OK), 0);
  // Putting back "no file" means deleting the one that `point` wrote; left in place, it would go
  // on naming the tunnel's resolver.
  ASSERT_TRUE(dns.restore(ctx_, std::nullopt).ok());
  EXPECT_NE(::access(conf().c_str(), F_OK), 0);
}

// The names of the files created in some directories while it lives.
class CreatedNames {
 public:
  explicit CreatedNames(const std::vector<std::string>& dirs)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // A watch covers the entries of one directory and not those of its subdirectories, so a parent
    // and its child must both be listed. IN_CREATE reports new files and links but not renames, so
    // a file moved into place shows up only under its temporary name.
    for (const std::string& d : dirs) {
      EXPECT_GE(::inotify_add_watch(fd_.get(), d.c_str(), IN_CREATE), 0) << d;
    }
  }
  // Events queue in the kernel from the moment of the watch, so the object must exist before the
  // actions it observes. The descriptor is non-blocking: once the queue is empty `read` fails and
  // the names collected so far are returned.
  std::vector<std::string> take() {
    std::vector<std::string> names;
    // The records are read in place through a cast pointer, so the buffer needs the alignment of
    // the event structure.
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) return names;
      // Records vary in length: a 16-byte header and then `len` bytes of name with padding. With a
      // name padded to 16 bytes the next record starts 32 bytes further on.
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        // The name ends at its first NUL, so the padding is not copied.
        if (e->len > 0) names.emplace_back(e->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  UniqueFd fd_;
};

TEST_F(ResolvConfTest, EveryTemporaryIsNamedForItsTargetAndStartUpRemovesOnlyThose) {
  // A helper killed between a temporary file and its rename leaves it; the next start knows it
  // by its name: the target's, ".", a nonce, ".tmp".
  const std::set<std::string> targets = {"resolv.conf", "resolv.conf.backup",
                                         "resolv.conf.backup.absent"};
  CreatedNames created({dir_.path(), dir_.file("state")});
  // The link points to a file that is not there, so taking over a dangling link is covered as
  // well.
  const std::function<void()> kSetUps[] = {
      [&] { std::ofstream(conf()) << "nameserver 192.0.2.53\n"; },
      [&] { ASSERT_EQ(::symlink("stub.conf", conf().c_str()), 0); },
      [] {},  // no file at all
  };
  // Each round ends by unlinking resolv.conf, since `symlink` in the next set-up fails when the
  // name is taken.
  for (const auto& setUp : kSetUps) {
    setUp();
    ResolvConfDNS dns(conf(), backup());
    ASSERT_TRUE(dns.point(ctx_, kTun).ok());
    ASSERT_TRUE(dns.restore(ctx_, std::nullopt).ok());
    ::unlink(conf().c_str());
  }
  std::size_t temporaries = 0;
  for (const std::string& name : created.take()) {
    // The targets' own names may appear too; the set-ups, for example, create resolv.conf
    // directly.
    if (targets.count(name) != 0) continue;
    bool named = false;
    for (const std::string& t : targets) named = named || isNonceTemporaryOf(t, name);
    EXPECT_TRUE(named) << name;
    ++temporaries;
  }
  // Without a lower bound the loop above would also pass on an empty list, for instance if no
  // event had been seen.
  EXPECT_GE(temporaries, 5u);

  // The shape of a real nonce, 48 lower-case hexadecimal digits, so these names count as
  // temporaries of their targets.
  const std::string nonce(48, 'c');
  const std::vector<std::string> leftovers = {
      conf() + "." + nonce + ".tmp", backup() + "." + nonce + ".tmp",
      backup() + ".absent." + nonce + ".tmp"};
  // Near misses that must survive: temporaries of two other targets, a middle part of only five
  // digits, and the target itself.
  const std::vector<std::string> others = {
      dir_.file("hosts." + nonce + ".tmp"), dir_.file("resolv.conf.12345.tmp"),
      dir_.file("state/network.json." + nonce + ".tmp"), dir_.file("resolv.conf")};
  for (const std::string& p : others) std::ofstream(p) << "x";
  std::ofstream(leftovers[0]) << "nameserver 172.19.0.2\n";
  ASSERT_EQ(::symlink("/run/gone/stub-resolv.conf", leftovers[1].c_str()), 0);  // dangling
  std::ofstream(leftovers[2]) << "";
  // A new object that has made none of these files, as after a restart: the names are all it has
  // to go by.
  ResolvConfDNS dns(conf(), backup());
  ASSERT_TRUE(dns.removeLeftovers().ok());
  struct stat st {};
  // `lstat` looks at the link itself. `stat` would fail on the dangling link even if it were still
  // there.
  for (const std::string& p : leftovers) EXPECT_NE(::lstat(p.c_str(), &st), 0) << p;
  for (const std::string& p : others) EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
}

// A bus that takes the connection and then says nothing, not even to the authentication; with
// `onAccepted`, called once it has taken one.
class SilentBus {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns. The thread comes last because it uses the listener and the pipe.
  SilentBus(const std::string& path, std::function<void()> onAccepted = {})
      : path_(path), onAccepted_(std::move(onAccepted)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // `sun_path` holds 108 bytes on Linux with the final NUL, so the path must fit in 107 for the
    // bound name to agree with `address`.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { run(); });
  }
  // The byte in the pipe wakes the thread from its endless `poll`. The join comes before any
  // descriptor is closed, as the thread uses them until it returns.
  ~SilentBus() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string address() const { return "unix:path=" + path_; }

 private:
  void run() {
    // Accepted connections stay open until the thread ends. Closing one would give the client an
    // end of file, and its call would fail at once instead of waiting.
    std::vector<UniqueFd> held;
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      held.emplace_back(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // Runs on the bus's thread and not on the test's.
      if (onAccepted_) onAccepted_();
    }
  }
  std::string path_;
  std::function<void()> onAccepted_;
  UniqueFd listener_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

TEST(ResolvedBus, EveryCallOfASilentBusEndsWithinItsLimitOrWithTheCaller) {
  // sd-bus alone would wait 90 s for the authentication, with the operations lock held.
  ScratchDir dir;
  const std::function<Status(ResolvedDNS&, const Context&)> kCalls[] = {
      [](ResolvedDNS& dns, const Context& ctx) { return dns.point(ctx, kTun); },
      [](ResolvedDNS& dns, const Context& ctx) { return dns.restore(ctx, kTun); },
  };
  int n = 0;
  for (const auto& call : kCalls) {
    SCOPED_TRACE(n);
    {
      // The call's own limit: 3 s.
      SilentBus bus(dir.file("limit" + std::to_string(n)));
      ResolvedDNS dns(bus.address());
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(failureCode(call(dns, Context())), ErrorCode::NETWORK_RECOVERY_REQUIRED);
      // Ten seconds leave room for a slow machine above the 3 s limit and are still far below the
      // 90 s of sd-bus.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    {
      // The caller's context, ended once the bus has the connection.
      CancelSource caller;
      // `caller` is declared before the bus, so it outlives the thread that cancels it. Cancelling
      // on acceptance means that the call is already under way.
      SilentBus bus(dir.file("cancel" + std::to_string(n)), [&] { caller.cancel(); });
      ResolvedDNS dns(bus.address());
      // The code differs from the one for the time limit, which shows that the caller's cancel
      // ended the call.
      EXPECT_EQ(failureCode(call(dns, caller.context())), ErrorCode::CANCELLED);
    }
    ++n;
  }
}

TEST(Nameservers, ReadsAddressesInOrderWithoutTheTunnelResolver) {
  EXPECT_EQ(nameservers("# c\nnameserver 192.0.2.1\nnameserver\t2001:db8::1 # x\n"
                        "nameserver 172.19.0.2\nnameservers 1.1.1.1\nsearch a\nnameserver  10.0.0.1"),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "10.0.0.1"}));
}

}  // namespace
}  // namespace kestrove::helper
