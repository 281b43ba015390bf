#include "py/borrow.hpp"

#include <pthread.h>

#include <string>

#include "py/errors.hpp"

namespace crivane_rs::py {

std::uint64_t fork_generation = 0;

namespace {

// Registered when the module is loaded, before any borrow is taken.
[[maybe_unused]] const int fork_counter_registered =
    pthread_atfork(nullptr, nullptr, [] { ++fork_generation; });

// The conflict's message: a borrow that a thread of the parent took before
// the fork says so, as waiting for it is no use.
std::string conflict(const BorrowFlag& flag, const char* text) {
  std::string message = text;
  if (flag.held_since_fork()) {
    message +=
        " by a call that another thread was making when this process was forked, which never "
        "returns in this process; make a new object here (open the database again)";
  }
  return message;
}

}  // namespace

SharedBorrow SharedBorrow::take(BorrowFlag& flag) {
  if (flag.try_shared()) return SharedBorrow(&flag);
  PyErr_SetString(PyExc_RuntimeError, conflict(flag, "Already mutably borrowed").c_str());
  return SharedBorrow(nullptr);
}

SharedBorrow SharedBorrow::take_or_panic(BorrowFlag& flag) {
  if (flag.try_shared()) return SharedBorrow(&flag);
  raise_panic(conflict(flag, "Already mutably borrowed"));
  return SharedBorrow(nullptr);
}

ExclusiveBorrow ExclusiveBorrow::take(BorrowFlag& flag) {
  if (flag.try_exclusive()) return ExclusiveBorrow(&flag);
  PyErr_SetString(PyExc_RuntimeError, conflict(flag, "Already borrowed").c_str());
  return ExclusiveBorrow(nullptr);
}

}  // namespace crivane_rs::py
