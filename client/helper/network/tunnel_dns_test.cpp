#include "client/helper/network/tunnel_dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::helper {
namespace {

const TunnelLink kTun{"ProxyTun", 7};

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string linkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

class ResolvConfTest : public ::testing::Test {
 protected:
  std::string conf() const { return dir_.file("resolv.conf"); }
  std::string backup() const { return dir_.file("state/resolv.conf.backup"); }
  void SetUp() override { ASSERT_EQ(::mkdir(dir_.file("state").c_str(), 0700), 0); }
  ScratchDir dir_;
  Context ctx_;
};

TEST_F(ResolvConfTest, AFileIsReplacedAndPutBackExactly) {
  std::ofstream(conf()) << "nameserver 192.0.2.53\noptions edns0\n";
  ASSERT_EQ(::chmod(conf().c_str(), 0640), 0);
  ResolvConfDNS dns(conf(), backup());
  const JSONValue before = dns.physicalSettings(ctx_).value();
  ASSERT_TRUE(dns.point(ctx_, kTun).ok());
  EXPECT_NE(read(conf()).find("nameserver 172.19.0.2\n"), std::string::npos);
  EXPECT_EQ(dns.physicalSettings(ctx_).value(), before);
  // A second take-over (the helper restarted mid-session) keeps the machine's file in the backup.
  ASSERT_TRUE(dns.point(ctx_, kTun).ok());
  ASSERT_TRUE(dns.restore(ctx_, std::nullopt).ok());
  EXPECT_EQ(read(conf()), "nameserver 192.0.2.53\noptions edns0\n");
  struct stat st {};
  ASSERT_EQ(::stat(conf().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(::access(backup().c_str(), F_OK), 0);
  // Nothing more to undo.
  EXPECT_TRUE(dns.restore(ctx_, std::nullopt).ok());
  EXPECT_EQ(read(conf()), "nameserver 192.0.2.53\noptions edns0\n");
}

TEST_F(ResolvConfTest, ASymbolicLinkComesBackAsTheSameLink) {
  std::ofstream(dir_.file("stub.conf")) << "nameserver 127.0.0.53\n";
  ASSERT_EQ(::symlink("stub.conf", conf().c_str()), 0);
  ResolvConfDNS dns(conf(), backup());
  ASSERT_TRUE(dns.point(ctx_, kTun).ok());
  EXPECT_EQ(linkTarget(conf()), "");  // a plain file now
  EXPECT_EQ(read(dir_.file("stub.conf")), "nameserver 127.0.0.53\n");  // the target untouched
  const JSONValue settings = dns.physicalSettings(ctx_).value();
  ASSERT_NE(settings.find("nameservers"), nullptr);
  EXPECT_EQ(settings.find("nameservers")->items().at(0).stringValue(), "127.0.0.53");
  ASSERT_TRUE(dns.restore(ctx_, std::nullopt).ok());
  EXPECT_EQ(linkTarget(conf()), "stub.conf");
}

TEST_F(ResolvConfTest, NoFileBeforeMeansNoFileAfter) {
  ResolvConfDNS dns(conf(), backup());
  ASSERT_TRUE(dns.point(ctx_, kTun).ok());
  EXPECT_EQ(::access(conf().c_str(), F_OK), 0);
  ASSERT_TRUE(dns.restore(ctx_, std::nullopt).ok());
  EXPECT_NE(::access(conf().c_str(), F_OK), 0);
}

TEST(Nameservers, ReadsAddressesInOrderWithoutTheTunnelResolver) {
  EXPECT_EQ(nameservers("# c\nnameserver 192.0.2.1\nnameserver\t2001:db8::1 # x\n"
                        "nameserver 172.19.0.2\nnameservers 1.1.1.1\nsearch a\nnameserver  10.0.0.1"),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "10.0.0.1"}));
}

}  // namespace
}  // namespace kestrove::helper
