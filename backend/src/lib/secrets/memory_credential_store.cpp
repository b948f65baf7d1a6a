/*
 * Keeps credentials in a map guarded by one mutex. The read, write and delete overrides share one
 * shape: under the lock they log the call, look for an injected failure and only then touch the
 * entries; with the lock released they run the `after` hook and return the result settled before
 * it. Seeding, snapshots and failure injection take the same lock but add no log line and do not
 * run the hook.
 */
#include "secrets/memory_credential_store.h"

#include <algorithm>

namespace quenbrix {

namespace {

// These words must match the literals that do_read, do_write and do_delete put in the log, or
// count() would find nothing; note that Op::remove is logged as "delete".
const char* op_name(MemoryCredentialStore::Op op) {
  switch (op) {
  case MemoryCredentialStore::Op::read:
    return "read";
  case MemoryCredentialStore::Op::write:
    return "write";
  case MemoryCredentialStore::Op::remove:
    return "delete";
  }
  return "?";
}

} // namespace

void MemoryCredentialStore::put(const std::string& user, std::string bytes) {
  std::lock_guard guard(mutex_);
  entries_[user] = std::move(bytes);
}

std::optional<std::string> MemoryCredentialStore::get(const std::string& user) const {
  std::lock_guard guard(mutex_);
  auto found = entries_.find(user);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::map<std::string, std::string> MemoryCredentialStore::entries() const {
  std::lock_guard guard(mutex_);
  return entries_;
}

void MemoryCredentialStore::fail(Op op, CredentialError error, std::optional<std::string> user) {
  std::lock_guard guard(mutex_);
  // Setting a failure again for the same operation and user replaces the earlier error.
  failures_[{op, std::move(user)}] = std::move(error);
}

void MemoryCredentialStore::clear_failures() {
  std::lock_guard guard(mutex_);
  failures_.clear();
}

std::vector<std::string> MemoryCredentialStore::log() const {
  std::lock_guard guard(mutex_);
  return log_;
}

int MemoryCredentialStore::count(Op op) const {
  std::lock_guard guard(mutex_);
  const std::string prefix = std::string(op_name(op)) + " ";
  return static_cast<int>(std::count_if(
      log_.begin(), log_.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

// The caller must hold mutex_, which is not recursive, so locking here would deadlock. A failure
// set for this user wins over one set for every user: with both present for read, "secrets" gets
// its own error and other users the general one.
std::optional<CredentialError> MemoryCredentialStore::failure_for(Op op,
                                                                  const std::string& user) const {
  if (auto found = failures_.find({op, user}); found != failures_.end()) {
    return found->second;
  }
  if (auto found = failures_.find({op, std::nullopt}); found != failures_.end()) {
    return found->second;
  }
  return std::nullopt;
}

CredentialResult<std::string> MemoryCredentialStore::do_read(const std::string& user) {
  std::optional<CredentialResult<std::string>> result;
  {
    std::lock_guard guard(mutex_);
    log_.push_back("read " + user);
    // The failure is looked up before the entries, so it hides an entry that exists.
    if (std::optional<CredentialError> failure = failure_for(Op::read, user)) {
      result.emplace(*failure);
    } else if (auto found = entries_.find(user); found != entries_.end()) {
      result.emplace(found->second);
    } else {
      result.emplace(CredentialError{CredentialErrorKind::no_entry, {}});
    }
  }
  // The lock is released by now, so the hook may call put(), fail() or get() on this store; what
  // it changes shows only in later calls.
  if (after) {
    after(Op::read, user);
  }
  return *result;
}

CredentialResult<void> MemoryCredentialStore::do_write(const std::string& user,
                                                       const std::string& value) {
  CredentialResult<void> result;
  {
    std::lock_guard guard(mutex_);
    log_.push_back("write " + user);
    if (std::optional<CredentialError> failure = failure_for(Op::write, user)) {
      // An injected failure leaves the old entry untouched.
      result = *failure;
    } else {
      entries_[user] = value;
    }
  }
  if (after) {
    after(Op::write, user);
  }
  return result;
}

CredentialResult<void> MemoryCredentialStore::do_delete(const std::string& user) {
  CredentialResult<void> result;
  {
    std::lock_guard guard(mutex_);
    log_.push_back("delete " + user);
    if (std::optional<CredentialError> failure = failure_for(Op::remove, user)) {
      // erase() gives the number of entries removed, so deleting the same user twice succeeds
      // first and then gives no_entry.
      result = *failure;
    } else if (entries_.erase(user) == 0) {
      result = CredentialError{CredentialErrorKind::no_entry, {}};
    }
  }
  if (after) {
    after(Op::remove, user);
  }
  return result;
}

} // namespace quenbrix
