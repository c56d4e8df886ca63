/*
 * Checks the login entry both as text and as a file on disk. One test writes an entry below a
 * scratch directory, compares it byte for byte and removes it twice. The others give awkward paths
 * to the text builder, which touches no file, and malformed fields to the writer.
 */
#include "client/desktop/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::desktop {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

TEST(Autostart, WritesAndRemovesTheEntry) {
  ScratchDir dir;
  AutostartEntry entry{dir.path() + "/config", "network.kestrove.client", "Kestrove Network",
                       "/opt/kestrove-network/kestrove-network"};
  ASSERT_TRUE(setLaunchAtLogin(entry, true).ok());
  const std::string path = dir.path() + "/config/autostart/network.kestrove.client.desktop";
  EXPECT_EQ(slurp(path),
            "[Desktop Entry]\nType=Application\nName=Kestrove Network\n"
            "Exec=\"/opt/kestrove-network/kestrove-network\" --hidden --autostart\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(setLaunchAtLogin(entry, false).ok());
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(setLaunchAtLogin(entry, false).ok());  // already gone
}

struct QuoteCase {
  const char* executable;
  const char* exec;
};

// Two escapings run in turn. In /opt/a"b/run the quoting puts one backslash before the quote and
// the string escaping doubles it; a backslash in the path becomes two, then four. A percent sign
// is only doubled.
TEST(Autostart, ExecutablePathStaysOneArgument) {
  constexpr QuoteCase cases[] = {
      {"/opt/a b/run", R"(Exec="/opt/a b/run" --hidden --autostart)"},
      {R"(/opt/a"b/run)", R"(Exec="/opt/a\\"b/run" --hidden --autostart)"},
      {"/opt/$HOME/run", R"(Exec="/opt/\\$HOME/run" --hidden --autostart)"},
      {"/opt/100%/run", R"(Exec="/opt/100%%/run" --hidden --autostart)"},
      {R"(/opt/a\b)", R"(Exec="/opt/a\\\\b" --hidden --autostart)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    AutostartEntry entry{"/c", "id", "N", c.executable};
    EXPECT_NE(autostartText(entry).find(std::string(c.exec) + "\n"), std::string::npos)
        << autostartText(entry);
  }
}

// Each entry breaks one rule and is otherwise valid. The line break in the name would add a second
// Exec line, and the slash in the id would place the file outside the autostart directory.
TEST(Autostart, RefusesEntriesThatWouldBreakTheFile) {
  ScratchDir dir;
  const AutostartEntry bad[] = {
      {dir.path(), "id", "N", "relative/run"},
      {dir.path(), "id", "N\nExec=/bin/sh", "/opt/run"},
      {dir.path(), "id", "N", "/opt/run\n--evil"},
      {dir.path(), "../id", "N", "/opt/run"},
      {"", "id", "N", "/opt/run"},
  };
  for (const auto& entry : bad) {
    SCOPED_TRACE(entry.name + entry.executable + entry.appId);
    EXPECT_EQ(failureCode(setLaunchAtLogin(entry, true)), ErrorCode::INVALID_INPUT);
  }
}

}  // namespace
}  // namespace kestrove::desktop
