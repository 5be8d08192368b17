// The process's lock types, annotated so that clang's thread-safety analysis checks the locking
// at compile time: a data member names the mutex that guards it (GUARDED_BY), a function the lock
// it needs (REQUIRES) or must not hold (EXCLUDES), and every access is checked against the locks
// held at that point. Under other compilers (g++, MinGW) the annotations expand to nothing and
// these are plain std::mutex and std::shared_mutex wrappers.
//
// Waiting on a condition variable goes through the held lock (MutexLock::wait); the predicate
// reads guarded members, so it is declared REQUIRES(mu) like any function that needs the lock.
// The analysis is switched off only inside the lock types themselves, where the standard library
// releases and retakes the mutex during a wait.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define KELLOMA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELLOMA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KELLOMA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KELLOMA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KELLOMA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KELLOMA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KELLOMA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KELLOMA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KELLOMA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KELLOMA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KELLOMA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KELLOMA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KELLOMA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

namespace kelloma {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope; the only way to wait on a condition variable under it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex for a stretch of work, and takes it again.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // cv.wait, cv.wait_for and cv.wait_until with this lock (std::condition_variable or _any,
  // with or without a stop token and predicate: the arguments after the lock are passed on). The
  // lock is released while waiting and held again when this returns.
  template <typename CondVar, typename... Args>
  auto wait(CondVar& cv, Args&&... args) KELLOMA_THREAD_ANNOTATION(no_thread_safety_analysis) {
    return cv.wait(lock_, std::forward<Args>(args)...);
  }
  template <typename CondVar, typename... Args>
  auto waitFor(CondVar& cv, Args&&... args) KELLOMA_THREAD_ANNOTATION(no_thread_safety_analysis) {
    return cv.wait_for(lock_, std::forward<Args>(args)...);
  }
  template <typename CondVar, typename... Args>
  auto waitUntil(CondVar& cv, Args&&... args) KELLOMA_THREAD_ANNOTATION(no_thread_safety_analysis) {
    return cv.wait_until(lock_, std::forward<Args>(args)...);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace kelloma
