// Figures that many requests share (the due-message count, the client directory, the dashboard),
// computed once and reused until the database changes. A long-lived connection of its own reads
// PRAGMA data_version, which changes on every commit made by any other connection, in this process
// or in another one, so the very next request after a commit computes afresh. A figure built from a
// few counted tables (table_changes.h) outlives the commits that leave those tables as they were.
#pragma once
#include "app/store/table_changes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zv::store {

// The state of the database file as the observer connection last saw it. Two equal versions mean
// that no commit happened between the two readings. An unreadable state equals nothing.
struct DataVersion {
  uint64_t epoch = 0;  // changes when the observer is opened anew (another database file)
  int64_t value = 0;
  bool valid = false;
  bool same_as(const DataVersion& other) const {
    return valid && other.valid && epoch == other.epoch && value == other.value;
  }
};

// Reads the current version of the database at paths().db_path. Thread-safe; never throws.
DataVersion data_version();

// Reads the change counters of `tables` on the same connection, with its epoch: a reading of another
// file equals none made before. Thread-safe; never throws.
struct ObservedChanges {
  uint64_t epoch = 0;
  TableChanges changes;
  bool same_as(const ObservedChanges& other) const { return epoch == other.epoch && changes.same_as(other.changes); }
};
ObservedChanges observed_table_changes(const std::vector<std::string>& tables);

// One shared figure. A stored value is handed out while the database version and the key are
// those it was computed under and, for a figure that depends on the clock, until its expiry. A figure
// given the counted tables it reads is also handed out after commits that changed none of them.
// Computation runs outside the lock; two requests that miss at once both compute, and either
// result is right.
template <typename T>
class SharedFigure {
 public:
  SharedFigure() = default;
  explicit SharedFigure(std::vector<std::string> read_tables) : read_tables_(std::move(read_tables)) {}

  struct Computed {
    T value;
    // Local timestamp ("YYYY-MM-DDTHH:MM:SS") from which the value no longer holds; empty: it holds
    // until the data changes.
    std::string expires_at;
  };

  // `key` names what the figure also depends on (the day, for instance); `now` is the current
  // local timestamp, compared with the expiry.
  std::shared_ptr<const T> get(const std::string& key, const std::string& now,
                               const std::function<Computed()>& compute) {
    return get_or_update(key, now, [&](const std::shared_ptr<const T>&) { return compute(); });
  }

  // As get(), handing `compute` the value stored for the same key (null when none is), which it may
  // bring up to date instead of computing the figure from nothing.
  std::shared_ptr<const T> get_or_update(const std::string& key, const std::string& now,
                                         const std::function<Computed(const std::shared_ptr<const T>&)>& compute) {
    // Read before computing: the computation then sees at least this version, so storing its result
    // under it can only cause an extra computation later, never a stale answer.
    const DataVersion version = data_version();
    {
      std::lock_guard lock(mutex_);
      if (holds(key, now) && version.same_as(version_)) return value_;
    }
    // Read after the version, so that a commit between the two readings is seen by the next request.
    ObservedChanges changes;
    if (!read_tables_.empty()) {
      changes = observed_table_changes(read_tables_);
      std::lock_guard lock(mutex_);
      if (holds(key, now) && changes.same_as(changes_)) {
        version_ = version;
        return value_;
      }
    }
    std::shared_ptr<const T> previous;
    {
      std::lock_guard lock(mutex_);
      if (key == key_) previous = value_;
    }
    Computed computed = compute(previous);
    previous.reset();
    auto value = std::make_shared<const T>(std::move(computed.value));
    if (version.valid) {
      std::lock_guard lock(mutex_);
      value_ = value;
      version_ = version;
      changes_ = std::move(changes);
      key_ = key;
      computed_at_ = now;
      expires_at_ = std::move(computed.expires_at);
    }
    return value;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  // Whether the stored value holds for the key at this moment (the lock held). A clock set back may
  // not reuse a figure computed for a later moment.
  bool holds(const std::string& key, const std::string& now) const {
    return value_ && key == key_ && now >= computed_at_ && (expires_at_.empty() || now < expires_at_);
  }

  const std::vector<std::string> read_tables_;
  std::mutex mutex_;
  std::shared_ptr<const T> value_;
  DataVersion version_;
  ObservedChanges changes_;
  std::string key_;
  std::string computed_at_;
  std::string expires_at_;
};

}  // namespace zv::store
