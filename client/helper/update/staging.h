// The hand-over of a downloaded update from the desktop client to the helper ("stage-update").
// The helper trusts none of what the client sends: it verifies the release envelope itself, takes
// the package only from a regular file of the calling user (checked on the opened descriptor, so
// the file cannot be swapped between the check and the copy), copies it into its own protected
// state directory, checks the copy against the digest the signed release pins, raises its own
// watermark, writes the update job and starts the update worker, a detached copy of itself.
//
//   UpdateEnvironment env{build, stateDir, helperExecutable, clock, osRandom(), ...};
//   Status staged = stageUpdate(ctx, env, peer, request);   // the action's reply carries its code
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_codec.h"
#include "client/base/random.h"
#include "client/base/result.h"
#include "client/helper/os/identity.h"
#include "client/helper/os/machine_lock.h"
#include "client/helper/records/types.h"
#include "client/helper/update/release_check.h"

namespace kestrove::helper {

inline constexpr std::string_view kUpdatesDirectory = "updates";
inline constexpr std::string_view kUpdateWorkerName = "update-worker";
inline constexpr std::string_view kRecoveryWorkerName = "recovery-worker";
inline constexpr std::string_view kUpdateLockFile = "update.lock";
inline constexpr std::int64_t kMaxUnpackedBytes = 8'589'934'592;
inline constexpr std::uint64_t kStagingSpaceMargin = 314'572'800;
// The package check may take this long at least, and longer for a package that takes longer to
// read at kPackageCheckBytesPerSecond: a limit below the time a real check takes would refuse
// good packages on a slow disk.
inline constexpr Duration kPackageCheckMinimum = std::chrono::seconds(30);
inline constexpr std::uint64_t kPackageCheckBytesPerSecond = 32ull << 20;

// The "stage-update" request's members.
struct StageRequest {
  std::string releaseEnvelope;
  std::string artifactId;
  std::string artifactPath;
};

// The job file "<id>.json" in `updates`, the worker's input.
struct UpdateJob {
  std::string id;  // 48 lower-case hex digits; also names the staged package
  UpdateArtifact artifact;
  std::string envelope;  // the release envelope exactly as received
  std::string path;      // the staged package
  Peer owner;            // the client that staged it
  std::int64_t created = 0;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("id", &UpdateJob::id),
        jsonField("artifact", &UpdateJob::artifact),
        jsonField("envelope", &UpdateJob::envelope),
        jsonField("path", &UpdateJob::path),
        jsonField("owner", &UpdateJob::owner),
        jsonField("created", &UpdateJob::created),
    };
  }
};

// Starts a program detached from the helper (the update and recovery workers).
using DetachedStart =
    std::function<Status(const std::string& program, const std::vector<std::string>& arguments)>;
// The bytes available on the volume of a path.
using FreeSpace = std::function<Result<std::uint64_t>(const std::string& path)>;

// What staging works with; the service builds it once.
struct UpdateEnvironment {
  Build build;
  std::string stateDir;
  std::string helperExecutable;  // the running helper's own image, copied as the workers
  Clock* clock = nullptr;
  RandomSource* random = nullptr;
  FreeSpace freeSpace;           // the volume query
  DetachedStart startDetached;   // starts with the helper's fixed child environment

  std::string updatesDir() const { return stateDir + "/" + std::string(kUpdatesDirectory); }
};

// The staged package of job `id` for `format`, and the job file.
std::string stagedPackagePath(const UpdateEnvironment& env, std::string_view id,
                              std::string_view format);
std::string jobPath(const UpdateEnvironment& env, std::string_view id);

// The update lock in `updates`, held by a staging and by a worker for as long as they work, so
// that one installation at a time uses the backup and the recovery journal; "NETWORK_CONFLICT"
// while another holds it (machineLock's rules: an owner-only file, never through a link).
Result<MachineLock> updateLock(const UpdateEnvironment& env);

// Stages the update for `caller`. Errors: "UPDATE_VERIFY_FAILED" (release, package or its owner
// refused), "STORAGE_FAILED" (not enough room, the query failed), "NETWORK_CONFLICT" (a worker
// is still installing an earlier staging), "CANCELLED" (`ctx` ended),
// operating-system failures (the wire shows them as "COMPONENTS_UNAVAILABLE"). A failure leaves
// no job and no staged package behind.
Status stageUpdate(const Context& ctx, const UpdateEnvironment& env, const Peer& caller,
                   const StageRequest& request);

// The package check of this platform: the digest that the signed release pins, read from the
// open staged file `fd`, within a limit that grows with the package (see kPackageCheckMinimum).
// "UPDATE_VERIFY_FAILED" for a mismatch, a read failure or running out of time.
Status validatePlatformUpdate(const Context& ctx, Clock& clock, int fd,
                              const UpdateArtifact& artifact);

// The time the package check of `bytes` bytes may take.
Duration packageCheckLimit(std::int64_t bytes);

// The SHA-256 of what `fd` holds from its start, read with positional reads, at most `limit`
// bytes plus one; `ctx` is checked between reads. Lower-case hex.
Result<std::string> digestDescriptor(const Context& ctx, int fd, std::uint64_t limit,
                                     std::uint64_t* size);

}  // namespace kestrove::helper
