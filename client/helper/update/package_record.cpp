/*
 * Asks dpkg-query about a package through child processes and turns the text it prints into a
 * directory tree that dpkg-deb builds into a package file again. keepOwningPackage goes through
 * the owner, the status paragraph, the DEBIAN directory, the listed files and the build in that
 * order, since each later question uses the name found by the first. An answer that doesn't parse
 * or fails a name or path check ends the work with COMPONENTS_UNAVAILABLE. Neither
 * keepOwningPackage nor packageInstalled takes dpkg's lock; that is left to waitForPackageManager
 * and whoever holds its result.
 */
#include "client/helper/update/package_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "client/base/child_process.h"
#include "client/helper/os/common.h"
#include "client/helper/os/files.h"
#include "client/helper/os/process.h"

namespace kestrove::helper {
namespace {

namespace fs = std::filesystem;

// Counts for each child separately, so a rebuild that asks for many control members may take
// longer than this in total.
constexpr Duration kQueryLimit = std::chrono::seconds(60);

Error unavailable() {
  return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
}

// A program's exit code and standard output; a start failure, a signal or too much output fail.
struct Answer {
  int code = 0;
  std::string output;
};

// Hands a non-zero exit code on as an answer, because keepOwningPackage and packageInstalled read
// 1 as "dpkg knows no such path or package". Callers therefore have to look at `code` before they
// use `output`.
Result<Answer> ask(const Context& ctx, Clock& clock, const PackageTools& tools,
                   const std::string& program, std::vector<std::string> arguments) {
  LaunchSpec spec;
  spec.executable = program;
  spec.arguments = std::move(arguments);
  spec.environment = tools.environment;
  spec.outputLimit = kChildOutputLimit;
  CancelSource limit(ctx, clock, kQueryLimit);
  Result<FinishedChild> ran = runChild(limit.context(), std::move(spec));
  if (!ran.ok() || ran->status.signal != 0 || ran->status.code < 0) return unavailable();
  return Answer{ran->status.code, std::move(ran->output)};
}

// For questions asked once the package is known to exist: here any exit code but 0 is an error,
// not a "no".
Result<std::string> answer(const Context& ctx, Clock& clock, const PackageTools& tools,
                           const std::string& program, std::vector<std::string> arguments) {
  KN_ASSIGN_OR_RETURN(Answer said, ask(ctx, clock, tools, program, std::move(arguments)));
  if (said.code != 0) return unavailable();
  return std::move(said.output);
}

// A final newline adds no empty line: "a\nb\n" gives "a" and "b", and empty text gives nothing.
// Blank lines in between come out as empty strings, which callers have to expect.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A control member dpkg lists for a package: a plain file name.
bool validMember(std::string_view name) {
  // With no "/" and no leading "." a member stays a direct child of the DEBIAN directory it is
  // joined to: "postinst" passes, "../../etc/passwd" does not.
  return !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
    return nameCharacter(c) || c == '_' || (c >= 'A' && c <= 'Z');
  });
}

// dpkg runs these as programs, so they are written with 0755; other members, such as md5sums, are
// data and get 0644.
bool executableMember(std::string_view name) {
  return name == "preinst" || name == "postinst" || name == "prerm" || name == "postrm" ||
         name == "config";
}

// A path dpkg listed: absolute, without "." or ".." components or empty ones.
bool listedPath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  // Checks one component per round. "/opt//kn" fails on the empty part between the slashes,
  // "/opt/" on the one after the last slash, and "/opt/../etc" on "..". keepOwningPackage relies
  // on this when it appends a listed path to the work directory.
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The status paragraph, split into its fields (the name, then the value with its continuation
// lines, as written).
struct Field {
  std::string name;
  std::string text;   // "Name: value\n continuation\n"
  std::string value;  // the first line's value
};

// "Description: the client\n a second line\n" becomes one field whose value is "the client" and
// whose text holds both lines, so the text can be copied to a control file unchanged. A
// continuation before the first field, or a line without a name and colon, makes the whole
// paragraph unusable.
Result<std::vector<Field>> fields(std::string_view paragraph) {
  std::vector<Field> out;
  for (const std::string& line : lines(paragraph)) {
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (out.empty()) return unavailable();
      out.back().text += line + "\n";
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return unavailable();
    Field field;
    field.name = line.substr(0, colon);
    field.value = line.substr(colon + 1);
    while (!field.value.empty() && field.value.front() == ' ') field.value.erase(0, 1);
    field.text = line + "\n";
    out.push_back(std::move(field));
  }
  return out;
}

// Uses lstat so that a link is kept as a link and not as the file it points to. Anything but a
// directory, a regular file or a link, such as a socket or device, ends the rebuild.
Status copyListed(const std::string& path, const std::string& target) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // A file dpkg lists but the disk lacks is what dpkg's own check reports; it is not kept.
    if (errno == ENOENT) return okStatus();
    return osFailure("lstat " + path, errno);
  }
  const mode_t mode = info.st_mode & 07777;
  if (S_ISDIR(info.st_mode)) {
    KN_TRY(makeDirectories(target, mode));
    // The directory may already exist as the parent of an earlier entry, made with 0755, and the
    // umask can trim a new one, so the recorded mode is set explicitly.
    if (::chmod(target.c_str(), mode) != 0) return osFailure("chmod " + target, errno);
    return okStatus();
  }
  KN_TRY(makeDirectories(parentDirectory(target), 0755));
  if (S_ISREG(info.st_mode)) return copyFile(path, target, mode);
  if (S_ISLNK(info.st_mode)) {
    std::error_code ec;
    const fs::path text = fs::read_symlink(path, ec);
    if (!ec) fs::create_symlink(text, target, ec);
    if (ec) return osFailure("symlink " + target, ec.value());
    return okStatus();
  }
  return unavailable();
}

Status writeMember(const std::string& path, const std::string& bytes, mode_t mode) {
  return writeFileAtomic(path, bytes, mode);
}

}  // namespace

// "kn" and "kn:amd64" pass; "k" is too short and "kn:" has an empty architecture. The first
// character must be a letter or digit, so a name can't be read as an option on a command line.
bool validPackageName(std::string_view name) {
  const std::size_t colon = name.find(':');
  const std::string_view base = name.substr(0, colon);
  if (base.size() < 2 || !std::all_of(base.begin(), base.end(), nameCharacter) ||
      !((base.front() >= 'a' && base.front() <= 'z') ||
        (base.front() >= '0' && base.front() <= '9'))) {
    return false;
  }
  if (colon == std::string_view::npos) return true;
  const std::string_view arch = name.substr(colon + 1);
  return !arch.empty() && std::all_of(arch.begin(), arch.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Success needs both locks in the same round, the front-end lock first. Only the front-end
// descriptor goes into the result; the database descriptor closes on return, which leaves that
// lock free for dpkg.
Result<PackageManagerLock> waitForPackageManager(const Context& ctx, Clock& clock,
                                                 const std::string& adminDir, Duration limit) {
  if (adminDir.empty()) return PackageManagerLock();
  struct stat dir {};
  if (::stat(adminDir.c_str(), &dir) != 0) {
    if (errno == ENOENT) return PackageManagerLock();
    return osFailure("stat " + adminDir, errno);
  }
  // dpkg's own locks are record locks on the whole file; open-file-description locks conflict
  // with them, and are not dropped when some other descriptor of the file is closed.
  const auto take = [](int fd) {
    // A zero start and length from SEEK_SET cover the whole file, and open-file-description locks
    // require l_pid to be 0, which the braces also give.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
  };
  const auto open = [](const std::string& path) {
    // Such a lock lasts while any copy of the descriptor is open, so O_CLOEXEC keeps a program
    // started meanwhile from holding it on. O_NOFOLLOW fails on a symbolic link in the lock file's
    // place.
    return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
  };
  CancelSource bound(ctx, clock, limit);
  for (;;) {
    UniqueFd frontend = open(adminDir + "/lock-frontend");
    if (!frontend) return osFailure("open " + adminDir + "/lock-frontend", errno);
    if (take(frontend.get())) {
      // The database lock is only looked at: dpkg takes it itself once it runs.
      UniqueFd database = open(adminDir + "/lock");
      if (!database) return osFailure("open " + adminDir + "/lock", errno);
      if (take(database.get())) return PackageManagerLock(std::move(frontend));
    }
    // These two codes are how fcntl reports a lock held elsewhere; any other one would not go away
    // by waiting.
    if (errno != EAGAIN && errno != EACCES) return osFailure("lock " + adminDir, errno);
    if (!sleepFor(bound.context(), clock, kPackageLockPoll).ok()) {
      // The sleep can fail because `ctx` ended or because `limit` passed. Asking `ctx` first lets
      // a cancellation keep its own error, which leaves the conflict for the time limit.
      KN_TRY(ctx.check());
      return failure(ErrorCode::NETWORK_CONFLICT);
    }
  }
}

Result<std::optional<KeptPackage>> keepOwningPackage(const Context& ctx, Clock& clock,
                                                     const PackageTools& tools,
                                                     const std::string& file,
                                                     const std::string& work,
                                                     const std::string& output) {
  // Which package owns the file: "name: path" (several owners would be "a, b: path").
  KN_ASSIGN_OR_RETURN(Answer owner, ask(ctx, clock, tools, tools.query, {"--search", file}));
  if (owner.code == 1) return std::optional<KeptPackage>();
  if (owner.code != 0) return unavailable();
  std::string name;
  for (const std::string& line : lines(owner.output)) {
    // The search argument is a pattern, so lines for other paths may appear. For "/opt/x/x" the
    // line "kn: /opt/x/x" ends in the tail ": /opt/x/x", and the rest, "kn", is the name. Lines
    // about diversions name no owner in this form and are passed over.
    const std::string tail = ": " + file;
    if (line.size() > tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
        line.rfind("diversion ", 0) != 0) {
      name = line.substr(0, line.size() - tail.size());
      break;
    }
  }
  if (name.empty()) return std::optional<KeptPackage>();
  // The name goes into the arguments of every later query, so it is checked before the first of
  // them. Several owners, "a, b", fail here on the comma.
  if (!validPackageName(name)) return unavailable();

  KN_ASSIGN_OR_RETURN(const std::string status,
                      answer(ctx, clock, tools, tools.query, {"--status", name}));
  KN_ASSIGN_OR_RETURN(const std::vector<Field> record, fields(status));
  KeptPackage kept{name, ""};
  std::string control;
  std::string conffiles;
  bool configured = false;
  for (const Field& field : record) {
    if (field.name == "Status") {
      configured = field.value == "install ok installed";
    } else if (field.name == "Conffiles") {
      // " /etc/file digest [obsolete]": the path of each one still in use.
      for (const std::string& line : lines(field.text.substr(field.text.find('\n') + 1))) {
        // For " /etc/a 0123" the path starts at 1 and ends before the space at 7, giving "/etc/a".
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        const std::size_t end = line.find(' ', start);
        const std::string path = line.substr(start, end - start);
        if (line.find(" obsolete") != std::string::npos) continue;
        if (!listedPath(path)) return unavailable();
        conffiles += path + "\n";
      }
    } else if (field.name != "Config-Version") {
      // Status, Conffiles and Config-Version belong to dpkg's database and not to a package's
      // control file, so they are left out; the other fields are copied in their order.
      if (field.name == "Version") kept.version = field.value;
      control += field.text;
    }
  }
  // Decided before the work directory is touched, so a package that isn't fully installed leaves
  // no files behind.
  if (!configured || kept.version.empty()) return std::optional<KeptPackage>();

  std::error_code ec;
  // Whatever lies under `work` ends up in the package, so leftovers of an earlier run have to go
  // first.
  fs::remove_all(work, ec);
  const std::string debian = work + "/DEBIAN";
  KN_TRY(makeDirectories(debian, 0755));
  // Exactly 0755, whatever the umask: dpkg-deb refuses a control directory others cannot read.
  for (const std::string& dir : {work, debian}) {
    if (::chmod(dir.c_str(), 0755) != 0) return osFailure("chmod " + dir, errno);
  }
  KN_TRY(writeMember(debian + "/control", control, 0644));
  if (!conffiles.empty()) KN_TRY(writeMember(debian + "/conffiles", conffiles, 0644));
  KN_ASSIGN_OR_RETURN(const std::string members,
                      answer(ctx, clock, tools, tools.query, {"--control-list", name}));
  for (const std::string& member : lines(members)) {
    if (member.empty()) continue;
    // control and conffiles were already written from the status paragraph; a member of either
    // name would overwrite them.
    if (!validMember(member) || member == "control" || member == "conffiles") return unavailable();
    KN_ASSIGN_OR_RETURN(const std::string bytes,
                        answer(ctx, clock, tools, tools.query, {"--control-show", name, member}));
    KN_TRY(writeMember(debian + "/" + member, bytes, executableMember(member) ? 0755 : 0644));
  }
  KN_ASSIGN_OR_RETURN(const std::string listed,
                      answer(ctx, clock, tools, tools.query, {"--listfiles", name}));
  for (const std::string& path : lines(listed)) {
    // "/." is dpkg's entry for the root directory, which listedPath would refuse.
    if (path.empty() || path == "/.") continue;
    if (!listedPath(path)) return unavailable();
    KN_TRY(copyListed(path, work + path));
  }
  // The archive names root as owner whoever owns the copies under `work`, and "-Znone" stores them
  // uncompressed.
  KN_TRY(answer(ctx, clock, tools, tools.builder,
                {"--root-owner-group", "-Znone", "--build", work, output}));
  fs::remove_all(work, ec);
  return std::optional<KeptPackage>(std::move(kept));
}

Result<bool> packageInstalled(const Context& ctx, Clock& clock, const PackageTools& tools,
                              const KeptPackage& package) {
  if (!validPackageName(package.name)) return unavailable();
  KN_ASSIGN_OR_RETURN(Answer said,
                      ask(ctx, clock, tools, tools.query,
                          {"--show", "--showformat=${db:Status-Abbrev}|${Version}", package.name}));
  if (said.code == 1) return false;
  if (said.code != 0) return unavailable();
  // The abbreviation has three characters: wanted state, actual state and an error flag that is
  // blank when all is well. "ii |0.2.1" therefore matches version 0.2.1, while a half-configured
  // "iF |0.2.1" doesn't.
  return said.output == "ii |" + package.version;
}

}  // namespace kestrove::helper
