/*
 * Keeps the record of the one network session in a single file of the state directory. Writing
 * replaces the file as a whole, reading hands out a journal only after its version, id, tunnel and
 * core path have been checked, and deleting flushes the directory too. A missing file is a normal
 * state for both reading and deleting.
 */
#include "client/helper/records/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "client/helper/os/common.h"
#include "client/helper/os/files.h"
#include "client/helper/records/json.h"
#include "client/helper/os/paths.h"
#include "client/base/unique_fd.h"

namespace kestrove::helper {

namespace {

// Accepts both letter cases; the length is exact, so 47 or 49 digits fail before any digit is
// looked at.
bool journalId(std::string_view id) {
  if (id.size() != 48) return false;
  for (const char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::string journalPath(const std::string& stateDir) {
  return stateDir + "/" + std::string(kJournalFile);
}

Status writeJournal(const std::string& stateDir, const std::optional<Journal>& journal) {
  if (!journal) return okStatus();
  return atomicJSON(journalPath(stateDir), *journal);
}

Result<std::optional<Journal>> readJournal(const std::string& path,
                                           std::string_view installedCorePath) {
  Journal journal;
  int openErrno = 0;
  const Status read = readJSON(path, journal, &openErrno);
  if (!read.ok()) {
    // Only a missing file means that there is no session. Any other failure is passed on, or a
    // caller would take a damaged journal for nothing to undo.
    if (openErrno == ENOENT) return std::optional<Journal>();
    return read.error();
  }
  if (journal.schemaVersion != 1 || !journalId(journal.id) || journal.tun != kTunName ||
      !samePath(journal.corePath, installedCorePath)) {
    return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  }
  return std::optional<Journal>(std::move(journal));
}

Result<std::optional<Journal>> loadJournal(const std::string& stateDir,
                                           std::string_view installedCorePath) {
  return readJournal(journalPath(stateDir), installedCorePath);
}

Status deleteJournal(const std::string& stateDir) {
  const std::string path = journalPath(stateDir);
  if (::unlink(path.c_str()) != 0) {
    // Nothing was removed by this call, so it returns without flushing the directory.
    if (errno == ENOENT) return okStatus();
    return osFailure("remove " + path, errno);
  }
  // The removal must survive a power cut as surely as the writes did.
  UniqueFd dir(::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return osFailure("open " + stateDir, errno);
  if (::fsync(dir.get()) != 0) return osFailure("fsync " + stateDir, errno);
  return okStatus();
}

}  // namespace kestrove::helper
