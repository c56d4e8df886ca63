/*
 * Pins the journal's stored form and the rules for taking it back. One sample record is compared
 * with its exact bytes, then written, loaded and deleted through a scratch state directory. The
 * acceptance table changes the sample one field at a time to separate journals that load from
 * those that need recovery. Files that fail before those checks, by their content or because they
 * cannot be read, are tested apart, since they give other errors.
 */
#include "client/helper/records/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client/helper/os/files.h"
#include "client/helper/records/json.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::helper {
namespace {

// A journal that readJournal() accepts: the schema version and tunnel keep their defaults, the id
// has 48 digits and the core path equals the fixture's corePath_. Changing one of these here makes
// the loading tests fail.
Journal sampleJournal() {
  Journal j;
  j.id = "0123456789abcdef0123456789abcdef0123456789abcdef";
  j.productId = "kestrove-network";
  // The birth value has all bits set in its high half and 7 in its low half, which must print as
  // "4294967295:7"; a signed half would print -1.
  j.owner = Peer{.PID = 4242,
                 .User = "1000",
                 .Birth = formatBirth(0xFFFFFFFF00000007ull),
                 .Executable = "/opt/kestrove-network/kestrove-network",
                 .Arguments = {"/opt/kestrove-network/kestrove-network", "--hidden"}};
  j.phase = "Connecting";
  j.interface = Interface{.name = "eth0",
                          .index = 2,
                          .gateway = "192.0.2.1",
                          .addresses = {"192.0.2.10", "2001:db8::10"},
                          .dns = std::nullopt};
  j.nodeAddress = "198.51.100.7";
  j.bypass = {"198.51.100.7", "203.0.113.5"};
  j.corePid = 5151;
  j.coreBirth = formatBirth(0xFFFFFFFFFFFFFFFFull);
  j.corePath = "/opt/kestrove-network-service/xray";
  j.protection = true;
  j.deadline = 1700000012000;
  j.authorizedUntil = 1700003600000;
  return j;
}

// Fixes the order and names of the members as well as their values. Empty poolAddresses, dnsForm
// and filterToken are left out, while an absent interface dns is written as null and false flags
// stay. The owner's arguments do not appear although the sample sets them.
TEST(Journal, GoldenBytes) {
  const Result<std::string> bytes = jsonBytes(sampleJournal());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes,
            R"({"schemaVersion":1,"id":"0123456789abcdef0123456789abcdef0123456789abcdef",)"
            R"("productId":"kestrove-network","owner":{"pid":4242,"user":"1000",)"
            R"("birth":"4294967295:7","executable":"/opt/kestrove-network/kestrove-network"},)"
            R"("phase":"Connecting","interface":{"name":"eth0","index":2,"gateway":"192.0.2.1",)"
            R"("addresses":["192.0.2.10","2001:db8::10"],"dns":null},"tun":"ProxyTun",)"
            R"("nodeAddress":"198.51.100.7","bypass":["198.51.100.7","203.0.113.5"],)"
            R"("corePid":5151,"coreBirth":"4294967295:4294967295",)"
            R"("corePath":"/opt/kestrove-network-service/xray","protection":true,"routes":false,)"
            R"("dns":false,"deadline":1700000012000,"authorizedUntil":1700003600000})");
}

// A list holding an empty string is not an empty list, so the "" of a failed resolution keeps its
// place. The dnsForm is still empty, which is why filterToken directly follows dns.
TEST(Journal, OptionalListsAppearWhenFilled) {
  Journal j = sampleJournal();
  j.poolAddresses = {"198.51.100.8", ""};
  j.filterToken = "t";
  const std::string bytes = *jsonBytes(j);
  EXPECT_NE(bytes.find(R"("nodeAddress":"198.51.100.7","poolAddresses":["198.51.100.8",""],)"
                       R"("bypass")"),
            std::string::npos);
  EXPECT_NE(bytes.find(R"("dns":false,"filterToken":"t","deadline")"), std::string::npos);
}

class JournalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stateDir_ = scratch_.path();
  }
  ScratchDir scratch_;
  std::string stateDir_;
  const std::string corePath_ = "/opt/kestrove-network-service/xray";
};

TEST_F(JournalFileTest, RoundTripKeepsEveryMemberAndTheUnsignedHalves) {
  const Journal written = sampleJournal();
  ASSERT_TRUE(writeJournal(stateDir_, written).ok());
  struct stat st;
  ASSERT_EQ(::stat(journalPath(stateDir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Result<std::optional<Journal>> read = loadJournal(stateDir_, corePath_);
  ASSERT_TRUE(read.ok()) << read.error().describe();
  ASSERT_TRUE(read->has_value());
  const Journal& j = **read;
  EXPECT_EQ(j.owner.Birth, "4294967295:7");
  EXPECT_EQ(j.coreBirth, "4294967295:4294967295");
  EXPECT_TRUE(j.owner.Arguments.empty()) << "the command line is never stored";
  // Compares the stored form rather than the structs, because the arguments are lost on the way
  // and the records differ there.
  EXPECT_EQ(*jsonBytes(j), *jsonBytes(written));
  // The owner read back is the same owner as the live process it was taken from.
  EXPECT_EQ(*j.owner.key(), *written.owner.key());
}

// The scratch directory holds no journal beforehand, so the load takes the missing-file path:
// success without a value.
TEST_F(JournalFileTest, NothingWritesNothing) {
  ASSERT_TRUE(writeJournal(stateDir_, std::nullopt).ok());
  const Result<std::optional<Journal>> read = loadJournal(stateDir_, corePath_);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->has_value());
}

TEST_F(JournalFileTest, AcceptanceTests) {
  struct Case {
    const char* name;
    // A plain function pointer is enough since the lambdas capture nothing, and it lets the table
    // be constexpr.
    void (*change)(Journal&);
    std::optional<ErrorCode> want;  // nothing: accepted
  };
  // Each row changes at most one field. The accepted core path
  // "/OPT/kestrove-network-service/bin/../XRAY" becomes "/opt/kestrove-network-service/xray" once
  // "bin/.." is dropped and letter case is ignored.
  static constexpr Case kCases[] = {
      {"as written", [](Journal&) {}, std::nullopt},
      {"an id of upper-case digits",
       [](Journal& j) { j.id = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"; }, std::nullopt},
      {"a core path in another case with redundant elements",
       [](Journal& j) { j.corePath = "/OPT/kestrove-network-service/bin/../XRAY"; }, std::nullopt},
      {"an id of 47 digits", [](Journal& j) { j.id.pop_back(); },
       ErrorCode::NETWORK_RECOVERY_REQUIRED},
      {"an id that is not hexadecimal", [](Journal& j) { j.id[0] = 'g'; },
       ErrorCode::NETWORK_RECOVERY_REQUIRED},
      {"schema version 2", [](Journal& j) { j.schemaVersion = 2; },
       ErrorCode::NETWORK_RECOVERY_REQUIRED},
      {"another tunnel", [](Journal& j) { j.tun = "OtherTun"; },
       ErrorCode::NETWORK_RECOVERY_REQUIRED},
      {"another core", [](Journal& j) { j.corePath = "/usr/bin/xray"; },
       ErrorCode::NETWORK_RECOVERY_REQUIRED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh sample for each row, so that one row's change cannot cause the next row's refusal.
    Journal j = sampleJournal();
    c.change(j);
    ASSERT_TRUE(writeJournal(stateDir_, j).ok());
    // Taken after the write and before the load, to show that neither accepting nor refusing a
    // journal alters the file.
    const std::string before = *readFilePrefix(journalPath(stateDir_), 1 << 20);
    const Result<std::optional<Journal>> read = loadJournal(stateDir_, corePath_);
    if (!c.want) {
      ASSERT_TRUE(read.ok()) << read.error().describe();
      EXPECT_TRUE(read->has_value());
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().ownCode(), *c.want);
    }
    EXPECT_EQ(*readFilePrefix(journalPath(stateDir_), 1 << 20), before) << "the file stays";
  }
}

TEST_F(JournalFileTest, InvalidAndUnreadableFiles) {
  // The unknown member makes the decoding fail, so the error is INVALID_INPUT and the later field
  // checks, with their recovery code, are not reached.
  ASSERT_TRUE(
      writeFileAtomic(journalPath(stateDir_), R"({"schemaVersion":1,"unknown":true})").ok());
  Result<std::optional<Journal>> read = loadJournal(stateDir_, corePath_);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().ownCode(), ErrorCode::INVALID_INPUT);
  EXPECT_EQ(::access(journalPath(stateDir_).c_str(), F_OK), 0);

  // A directory in its place cannot be read: the reading failure comes back as it is.
  ASSERT_EQ(::unlink(journalPath(stateDir_).c_str()), 0);
  // A directory fails to read even for root, which a file without permissions would not. The error
  // must not look like a missing journal, and it carries none of the helper's own codes.
  ASSERT_EQ(::mkdir(journalPath(stateDir_).c_str(), 0700), 0);
  read = loadJournal(stateDir_, corePath_);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().ownCode(), std::nullopt);
}

TEST_F(JournalFileTest, DeleteRemovesTheJournalOnce) {
  ASSERT_TRUE(writeJournal(stateDir_, sampleJournal()).ok());
  ASSERT_TRUE(deleteJournal(stateDir_).ok());
  EXPECT_FALSE(loadJournal(stateDir_, corePath_)->has_value());
  // The second call finds no file and still succeeds, so an undo can be repeated.
  EXPECT_TRUE(deleteJournal(stateDir_).ok());
}

}  // namespace
}  // namespace kestrove::helper
