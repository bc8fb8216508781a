// Figures that many requests share (the due-message count, the client directory, the dashboard),
// computed once and reused until the database changes. A long-lived connection of its own reads
// PRAGMA data_version, which changes on every commit made by any other connection, in this process
// or in another one, so the very next request after a commit computes afresh.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

// One shared figure. A stored value is handed out while the database version and the key are
// those it was computed under and, for a figure that depends on the clock, until its expiry.
// Computation runs outside the lock; two requests that miss at once both compute, and either
// result is right.
template <typename T>
class SharedFigure {
 public:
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
    // Read before computing: the computation then sees at least this version, so storing its result
    // under it can only cause an extra computation later, never a stale answer.
    const DataVersion version = data_version();
    {
      std::lock_guard lock(mutex_);
      // A clock set back may not reuse a figure computed for a later moment.
      if (value_ && version.same_as(version_) && key == key_ && now >= computed_at_ &&
          (expires_at_.empty() || now < expires_at_))
        return value_;
    }
    Computed computed = compute();
    auto value = std::make_shared<const T>(std::move(computed.value));
    if (version.valid) {
      std::lock_guard lock(mutex_);
      value_ = value;
      version_ = version;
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
  std::mutex mutex_;
  std::shared_ptr<const T> value_;
  DataVersion version_;
  std::string key_;
  std::string computed_at_;
  std::string expires_at_;
};

}  // namespace zv::store
