/*
 * Runs the package rebuild against a shell script that stands in for dpkg-query, and the real
 * dpkg-deb, which builds the package and then reads it back for the checks. The fixture writes one
 * good set of answers beside the script, and a test replaces or deletes single answer files to
 * change what dpkg appears to say. Because of this the tests need /usr/bin/dpkg-deb on the
 * machine, but not a package installed in its database.
 */
#include "client/helper/update/package_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/helper/os/process.h"

namespace kestrove::helper {
namespace {

using desktop::ScratchDir;
namespace fs = std::filesystem;

constexpr char kDpkgDeb[] = "/usr/bin/dpkg-deb";

void writeFile(const std::string& path, std::string_view bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // mode changes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, mode);
}

// dpkg-query as it answers for one package, from files beside it: "owner" (no file: no package
// owns the path, status 1), "status", "members", "member-<name>", "files", "show".
constexpr char kQuery[] = R"sh(#!/bin/sh
d=$(dirname "$0")
case "$1" in
  --search)
    if [ -e "$d/owner" ]; then printf '%s: %s\n' "$(cat "$d/owner")" "$2"; exit 0; fi
    echo "dpkg-query: no path found matching pattern $2" >&2; exit 1 ;;
  --status) cat "$d/status" ;;
  --control-list) cat "$d/members" ;;
  --control-show) cat "$d/member-$3" ;;
  --listfiles) cat "$d/files" ;;
  --show) [ -e "$d/show" ] || exit 1; cat "$d/show" ;;
  *) exit 2 ;;
esac
)sh";

// Sets up an installed package "kn" whose files really exist under the scratch directory, along
// with answers that describe them. The script finds its answers through its own directory, so
// everything written by answer() must go to bin_.
class PackageRecordTest : public ::testing::Test {
 protected:
  PackageRecordTest() {
    bin_ = scratch_.file("bin");
    writeFile(bin_ + "/dpkg-query", kQuery, fs::perms(0755));
    tools_ = PackageTools{bin_ + "/dpkg-query",
                          kDpkgDeb,
                          scratch_.file("admin"),
                          {"PATH=/usr/sbin:/usr/bin", "LANG=C"}};
    // An absolute path inside the scratch directory, so the listed paths pass the path check and
    // also exist on disk.
    app_ = scratch_.file("opt/kn");
    writeFile(app_ + "/kn", "client", fs::perms(0755));
    writeFile(app_ + "/resources/notes", "notes");
    fs::create_symlink("resources/notes", app_ + "/notes");
    answer("owner", "kn");
    // Includes what the rebuild must filter: a Status field, one conffile in use with a trailing
    // space, one marked obsolete, and a description with a continuation line.
    answer("status",
           "Package: kn\nStatus: install ok installed\nPriority: optional\nSection: net\n"
           "Installed-Size: 8\nMaintainer: Kestrove <packages@kestrove.invalid>\n"
           "Architecture: all\nVersion: 0.2.1\nConffiles:\n " +
               app_ + "/resources/notes 0123 \n " + app_ +
               "/gone 4567 obsolete\n"
               "Description: the client\n a second line\n");
    answer("members", "postinst\nmd5sums\n");
    answer("member-postinst", "#!/bin/sh\nexit 0\n");
    answer("member-md5sums", "0123  opt/kn/kn\n");
    // Starts with the root entry "/." and ends with a file that was never created, to cover both
    // the skipped entry and the one missing from disk.
    answer("files", "/.\n" + app_ + "\n" + app_ + "/kn\n" + app_ + "/resources\n" + app_ +
                        "/resources/notes\n" + app_ + "/notes\n" + app_ + "/removed-by-hand\n");
  }

  void answer(const std::string& name, const std::string& text) const {
    writeFile(bin_ + "/" + name, text);
  }
  Result<std::optional<KeptPackage>> keep() {
    return keepOwningPackage(Context::background(), clock_, tools_, app_ + "/kn",
                             scratch_.file("work"), output());
  }
  std::string output() { return scratch_.file("kept.deb"); }
  // A failed run becomes a fixed text instead of an error, so a check that looks for expected
  // content fails and prints it.
  std::string dpkgDeb(const std::vector<std::string>& args) {
    return run(Context::background(), kDpkgDeb, "", args, tools_.environment, clock_,
               std::chrono::seconds(30))
        .valueOr("dpkg-deb failed");
  }

  ScratchDir scratch_;
  SystemClock clock_;
  std::string bin_;
  std::string app_;
  PackageTools tools_;
};

// Reads the finished package back with dpkg-deb instead of looking at the work directory, which is
// gone by then.
TEST_F(PackageRecordTest, RebuildsThePackageAsDpkgRecordedIt) {
  Result<std::optional<KeptPackage>> kept = keep();
  ASSERT_TRUE(kept.ok()) << kept.error().describe();
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ((*kept)->name, "kn");
  EXPECT_EQ((*kept)->version, "0.2.1");
  EXPECT_FALSE(fs::exists(scratch_.file("work")));
  // The control fields but dpkg's own, the members with their modes, the conffiles in use.
  const std::string control = dpkgDeb({"--field", output()});
  EXPECT_EQ(control.find("Status:"), std::string::npos) << control;
  EXPECT_EQ(control.find("Conffiles:"), std::string::npos) << control;
  EXPECT_NE(control.find("Version: 0.2.1\n"), std::string::npos) << control;
  EXPECT_NE(control.find("Description: the client\n a second line\n"), std::string::npos);
  const std::string members = dpkgDeb({"--info", output()});
  EXPECT_NE(members.find("postinst"), std::string::npos) << members;
  EXPECT_NE(members.find("md5sums"), std::string::npos) << members;
  // An exact match, so the obsolete "/gone" entry would show up as an extra line.
  EXPECT_EQ(dpkgDeb({"--info", output(), "conffiles"}), app_ + "/resources/notes\n");
  // The files as they are on disk, links as links, root's; a listed file the disk lacks is
  // not made up.
  const std::string contents = dpkgDeb({"--contents", output()});
  bool client = false;
  std::istringstream listing(contents);
  for (std::string line; std::getline(listing, line);) {
    // A listing line ends in the path, so the tail picks out the client itself and not its
    // directory or the notes. The start of that line then shows the mode 0755 and root as owner,
    // although the scratch files belong to whoever runs the test.
    const std::string tail = " ." + app_ + "/kn";
    if (line.size() > tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      client = line.rfind("-rwxr-xr-x root/root ", 0) == 0;
    }
  }
  EXPECT_TRUE(client) << contents;
  // The link's target has to stay relative, as it was written on disk.
  EXPECT_NE(contents.find("." + app_ + "/notes -> resources/notes"), std::string::npos) << contents;
  EXPECT_EQ(contents.find("removed-by-hand"), std::string::npos) << contents;
}

// Two ways to have nothing to keep: no owner at all, and an owner that is only half-configured.
// Both must be a success without a value, not an error, so a caller can tell "no package" from
// "dpkg could not be asked".
TEST_F(PackageRecordTest, KeepsNothingDpkgDoesNotRecordAsInstalled) {
  ::unlink((bin_ + "/owner").c_str());
  Result<std::optional<KeptPackage>> unowned = keep();
  ASSERT_TRUE(unowned.ok());
  EXPECT_FALSE(unowned->has_value());
  answer("owner", "kn");
  answer("status", "Package: kn\nStatus: install ok half-configured\nVersion: 0.2.2\n");
  Result<std::optional<KeptPackage>> half = keep();
  ASSERT_TRUE(half.ok());
  EXPECT_FALSE(half->has_value());
  // The build is the last step, so a missing output file shows that neither run got that far.
  EXPECT_FALSE(fs::exists(output()));
}

// What dpkg-query says reaches no command line and no path outside the work tree unchecked.
TEST_F(PackageRecordTest, RefusesAnswersItCouldNotUseSafely) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
  };
  // Each case spoils one answer and is meant for one check: the space in the owner, the ".."
  // component, the missing leading slash, the member's leading dot, and a continuation line with
  // no field before it.
  const Case kCases[] = {
      {"an owner that is no package name", "owner", "kn --force-all"},
      {"a listed path that climbs", "files", "/.\n" + app_ + "/../../etc/shadow\n"},
      {"a relative listed path", "files", "opt/kn/kn\n"},
      {"a control member that is a path", "members", "../../etc/passwd\n"},
      {"a paragraph that starts with a continuation", "status", " Package: kn\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The good answer is put back after each case, so the next one fails for its own reason alone.
    const std::string saved = [&] {
      std::ifstream in(bin_ + "/" + c.file);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }();
    answer(c.file, c.text);
    EXPECT_EQ(failureCode(keep()), ErrorCode::COMPONENTS_UNAVAILABLE);
    EXPECT_FALSE(fs::exists(output()));
    answer(c.file, saved);
  }
}

// The whole text must match, so the right version in a wrong state ("iHR|0.2.1") and the right
// state with another version ("ii |0.2.2") are both false.
TEST_F(PackageRecordTest, TellsWhetherDpkgRecordsTheVersionInstalledAndConfigured) {
  const KeptPackage kept{"kn", "0.2.1"};
  const struct {
    const char* show;  // nullptr: dpkg-query knows no such package
    bool installed;
  } kCases[] = {{"ii |0.2.1", true},
                {"iF |0.2.2", false},
                {"ii |0.2.2", false},
                {"iHR|0.2.1", false},
                {nullptr, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.show ? c.show : "unknown");
    ::unlink((bin_ + "/show").c_str());
    // Without the file the script exits with 1, which has to come back as a plain false and not as
    // an error.
    if (c.show) answer("show", c.show);
    Result<bool> installed = packageInstalled(Context::background(), clock_, tools_, kept);
    ASSERT_TRUE(installed.ok());
    EXPECT_EQ(*installed, c.installed);
  }
  // A name with a leading "-" is refused before any query runs.
  EXPECT_EQ(failureCode(packageInstalled(Context::background(), clock_, tools_,
                                         KeptPackage{"-kn", "0.2.1"})),
            ErrorCode::COMPONENTS_UNAVAILABLE);
}

}  // namespace
}  // namespace kestrove::helper
