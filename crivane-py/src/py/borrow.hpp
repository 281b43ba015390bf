// Borrow flags: many readers or one writer per object. A conflicting call
// fails at once instead of waiting; conflicts arise only while another call
// on the same object runs Python code or has released the interpreter lock.
#pragma once

#include <cstdint>
#include <utility>

namespace crivane_rs::py {

// How many forks this process is from the one the module was loaded in.
// A borrow taken before a fork by a thread that the child does not have is
// never released in the child.
extern std::uint64_t fork_generation;

// Touched only with the interpreter lock held.
class BorrowFlag {
 public:
  bool try_shared() {
    if (state_ < 0) return false;
    if (state_++ == 0) taken_in_ = fork_generation;
    return true;
  }
  void release_shared() { --state_; }
  bool try_exclusive() {
    if (state_ != 0) return false;
    state_ = -1;
    taken_in_ = fork_generation;
    return true;
  }
  void release_exclusive() { state_ = 0; }
  bool is_free() const { return state_ == 0; }
  // Whether the borrow was taken in the parent of a fork, by a call that
  // never returns in this process.
  bool held_since_fork() const { return state_ != 0 && taken_in_ != fork_generation; }

 private:
  std::intptr_t state_ = 0;  // 0 free, >0 shared holders, -1 exclusive
  std::uint64_t taken_in_ = 0;
};

// Guards are empty when the borrow was refused; the exception is then set.
class SharedBorrow {
 public:
  // RuntimeError "Already mutably borrowed" on conflict.
  static SharedBorrow take(BorrowFlag& flag);
  // PanicException "Already mutably borrowed" on conflict, for the callers
  // that report a conflict that way.
  static SharedBorrow take_or_panic(BorrowFlag& flag);

  SharedBorrow(SharedBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (flag_ != nullptr) flag_->release_shared();
  }
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  explicit SharedBorrow(BorrowFlag* flag) : flag_(flag) {}
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  // RuntimeError "Already borrowed" on conflict.
  static ExclusiveBorrow take(BorrowFlag& flag);

  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) flag_->release_exclusive();
  }
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  explicit ExclusiveBorrow(BorrowFlag* flag) : flag_(flag) {}
  BorrowFlag* flag_;
};

}  // namespace crivane_rs::py
