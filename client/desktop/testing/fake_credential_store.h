// A credential store in memory that keeps state, counts calls and can be told to fail, for the
// tests of everything that keeps secrets in the system credential store.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "client/base/mutex.h"
#include "client/desktop/secret.h"

namespace kestrove::desktop {

class FakeCredentialStore final : public CredentialStore {
 public:
  struct Entry {
    std::string user;
    std::string secret;
  };

  Result<std::string> Read(const std::string& target, const std::string& user) override {
    Enter enter(*this);
    MutexLock lock(mu_);
    ++reads_;
    if (readError_) return *readError_;
    auto it = entries_.find(target);
    if (it == entries_.end() || it->second.user != user) return ErrKeychainItemMissing();
    return it->second.secret;
  }

  Status Write(const std::string& target, const std::string& user,
               const std::string& secret) override {
    Enter enter(*this);
    MutexLock lock(mu_);
    ++writes_;
    if (writeError_) return *writeError_;
    entries_[target] = Entry{user, secret};
    return okStatus();
  }

  void put(const std::string& target, const std::string& user, const std::string& secret) {
    MutexLock lock(mu_);
    entries_[target] = Entry{user, secret};
  }
  std::optional<Entry> entry(const std::string& target) const {
    MutexLock lock(mu_);
    auto it = entries_.find(target);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    MutexLock lock(mu_);
    return entries_.size();
  }
  // Every read fails with `err` (a locked keyring, a dead service), or works again with nothing.
  void failReads(std::optional<Error> err) {
    MutexLock lock(mu_);
    readError_ = std::move(err);
  }
  void failWrites(std::optional<Error> err) {
    MutexLock lock(mu_);
    writeError_ = std::move(err);
  }
  int reads() const {
    MutexLock lock(mu_);
    return reads_;
  }
  int writes() const {
    MutexLock lock(mu_);
    return writes_;
  }
  // The most calls that were ever inside the store at once.
  int maxConcurrentCalls() const { return maxInside_.load(); }

 private:
  // Counts the calls inside the store, and gives other threads a chance to come in too.
  struct Enter {
    explicit Enter(FakeCredentialStore& store) : store_(store) {
      const int now = ++store_.inside_;
      int seen = store_.maxInside_.load();
      while (now > seen && !store_.maxInside_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
    }
    ~Enter() { --store_.inside_; }
    FakeCredentialStore& store_;
  };

  mutable Mutex mu_;
  std::map<std::string, Entry> entries_ KN_GUARDED_BY(mu_);
  std::optional<Error> readError_ KN_GUARDED_BY(mu_);
  std::optional<Error> writeError_ KN_GUARDED_BY(mu_);
  int reads_ KN_GUARDED_BY(mu_) = 0;
  int writes_ KN_GUARDED_BY(mu_) = 0;
  std::atomic<int> inside_{0};
  std::atomic<int> maxInside_{0};
};

}  // namespace kestrove::desktop
