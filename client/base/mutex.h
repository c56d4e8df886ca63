// A mutex that says what it guards. Members marked KN_GUARDED_BY(mu_) may only be touched while
// mu_ is held, and functions marked KN_REQUIRES(mu_) only called with it held; clang's
// -Wthread-safety checks both at compile time (the clang build treats its findings as errors).
// g++ ignores the annotations, so the two compilers build the same code.
//
//   class Counter {
//    public:
//     void add() {
//       MutexLock lock(mu_);
//       ++count_;
//     }
//    private:
//     Mutex mu_;
//     int count_ KN_GUARDED_BY(mu_) = 0;
//   };
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KN_THREAD_ANNOTATION(x)
#endif

#define KN_CAPABILITY(x) KN_THREAD_ANNOTATION(capability(x))
#define KN_SCOPED_CAPABILITY KN_THREAD_ANNOTATION(scoped_lockable)
#define KN_GUARDED_BY(x) KN_THREAD_ANNOTATION(guarded_by(x))
#define KN_PT_GUARDED_BY(x) KN_THREAD_ANNOTATION(pt_guarded_by(x))
#define KN_REQUIRES(...) KN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KN_REQUIRES_SHARED(...) KN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define KN_EXCLUDES(...) KN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KN_ACQUIRE(...) KN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KN_ACQUIRE_SHARED(...) KN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KN_RELEASE(...) KN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KN_RELEASE_SHARED(...) KN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define KN_TRY_ACQUIRE(...) KN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KN_ACQUIRED_BEFORE(...) KN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KN_ACQUIRED_AFTER(...) KN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define KN_RETURN_CAPABILITY(x) KN_THREAD_ANNOTATION(lock_returned(x))
#define KN_NO_THREAD_SAFETY_ANALYSIS KN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kestrove {

class CondVar;

class KN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KN_ACQUIRE() { mu_.lock(); }
  void unlock() KN_RELEASE() { mu_.unlock(); }
  bool try_lock() KN_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // For the analysis only: tells it the caller holds this mutex where it cannot see that.
  void assertHeld() const KN_THREAD_ANNOTATION(assert_capability(this)) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; unlock()/lock() let a scope drop it around a wait or a callback.
class KN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() KN_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() KN_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() KN_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A reader-writer mutex: members marked KN_GUARDED_BY(mu_) may be read under either lock and
// written only under the exclusive one.
class KN_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() KN_ACQUIRE() { mu_.lock(); }
  void unlock() KN_RELEASE() { mu_.unlock(); }
  void lockShared() KN_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlockShared() KN_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class KN_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) KN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterMutexLock() KN_RELEASE() { mu_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class KN_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) KN_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lockShared(); }
  ~ReaderMutexLock() KN_RELEASE() { mu_.unlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over Mutex. Waits take the held MutexLock, as std::condition_variable
// takes a std::unique_lock.
class CondVar {
 public:
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

  void wait(MutexLock& lock) {
    std::unique_lock<std::mutex> inner(lock.mu_.mu_, std::adopt_lock);
    cv_.wait(inner);
    inner.release();
  }

  template <typename Predicate>
  void wait(MutexLock& lock, Predicate done) {
    while (!done()) wait(lock);
  }

  // Returns false when the time ran out first.
  template <typename Clock, typename Duration>
  bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> inner(lock.mu_.mu_, std::adopt_lock);
    const bool inTime = cv_.wait_until(inner, deadline) == std::cv_status::no_timeout;
    inner.release();
    return inTime;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace kestrove
