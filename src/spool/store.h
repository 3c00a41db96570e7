#pragma once
// The spool's store: points that could not be published, kept on disk in an SQLite database (WAL
// journal) under one folder, in the order they came, until they are published or given up.
//
// Appends gather in memory and are written in one transaction at least every `flushEvery` (a crash,
// kill -9 included, loses at most that much); a flush writes at once when `batchMax` points wait.
// The store holds at most `maxBytes` (the points' topics, device ids and payloads, plus a small
// fixed share per point): beyond that the oldest points go first, counted as dropped.
//
// Faults of the disk never turn it off. A database file that cannot be opened or is corrupt is
// moved aside (renamed with the time, kept for inspection) and a fresh one made. A folder that
// cannot be used leaves the store in memory, holding at most `memoryBytes`, and retried every
// `reopenEvery`: once it works the points held move to disk. A write that fails (a full disk)
// keeps its points in memory, within the same bound, for the next flush; whatever a bound makes
// go is counted as dropped and logged with the reason and the devices and times it took.
//
// Thread-safe: Append and AppendBehind from any task; Oldest and RemoveThrough from one replaying
// task at a time. A flush thread writes the appends; no caller waits for the disk except a replayer
// and an Append that finds `batchMax` × 2 points unwritten.

#include "diagnostics/spool_counters.h"
#include "utils/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace spool {

// One finished publish: where it goes, what it says, and when the point was measured.
struct Record {
  std::string device;   // the point's device id
  std::string target;   // MQTT topic or AMQP routing key
  std::string payload;  // the JSON text exactly as it would have been published
  std::int64_t time = 0;  // the point's time, milliseconds since the epoch
};

struct StoredRecord {
  std::int64_t seq = 0;  // position in the store; grows with every append
  Record record;
};

class Store {
 public:
  struct Options {
    Options() = default;
    // Opens the database through the SQLite VFS registered as `sqliteVfs` instead of the default
    // one: a disk simulated for tests. Nothing a configuration reaches sets it.
    explicit Options(std::string sqliteVfs) : vfs(std::move(sqliteVfs)) {}

    std::string dir;                  // created when missing; holds spool.db and its WAL files
    std::uint64_t maxBytes = 256ull << 20;
    std::chrono::milliseconds flushEvery{1000};
    std::size_t batchMax = 5000;
    diagnostics::SpoolCounters* counters = nullptr;  // null: counted privately (see counters())
    // Told (outside every lock, at most once a minute) how many oldest points a full store dropped
    // since the last notice.
    std::function<void(std::uint64_t dropped)> onDropped;
    // The most held in memory while nothing can be written (never above maxBytes).
    std::uint64_t memoryBytes = 16ull << 20;
    // How often a store kept in memory tries its folder again.
    std::chrono::milliseconds reopenEvery{10000};

    const std::string& sqliteVfs() const { return vfs; }

   private:
    std::string vfs;  // empty: SQLite's default
  };

  // Opens (or creates) the store; what a previous run left is kept and counted as held. A folder
  // that cannot be used leaves it in memory (see Available), so this fails only when not even that
  // can be made.
  static utils::Result<std::unique_ptr<Store>> Open(Options options);
  // Writes what is still in memory.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Keeps `record` (written with the next flush).
  void Append(Record record);
  // Keeps the point behind the ones its device already has here, and returns true; returns false
  // (keeping nothing) when the device has none. Cheap when the store is empty: one atomic load.
  bool AppendBehind(std::string_view device, std::string_view target, std::string_view payload, std::int64_t time);
  // Writes the appends gathered so far (one transaction), then drops the oldest beyond maxBytes.
  utils::Status Flush();
  // Up to `n` oldest points placed after `after` (-1: from the oldest), after a flush.
  utils::Result<std::vector<StoredRecord>> Oldest(std::size_t n, std::int64_t after = -1);
  // Removes every point up to and including `seq` (published; or dropped meanwhile).
  utils::Status RemoveThrough(std::int64_t seq);

  // Points and bytes held (written or not).
  std::uint64_t Points() const { return heldPoints_.load(std::memory_order_relaxed); }
  // Whether the store is on disk; false while its folder cannot be used and it lives in memory.
  bool Available() const { return onDisk_.load(std::memory_order_relaxed); }
  std::uint64_t Bytes() const;
  const diagnostics::SpoolCounters& counters() const { return *counters_; }
  diagnostics::SpoolCounters& counters() { return *counters_; }

  // The size a point counts with.
  static std::uint64_t SizeOf(const Record& r);

  // Use Open.
  explicit Store(Options options);

 private:
  // Points of one device leaving the store together.
  struct Gone {
    std::string device;
    std::uint64_t points, bytes;
  };

  // The database file under the folder, opened and ready; one that cannot be opened or read is
  // moved aside once and a fresh one made. Error: the folder cannot be used.
  utils::Result<sqlite3*> openDisk();
  // Makes `db` the store's database (closing the previous one) with its statements.
  utils::Status useLocked(sqlite3* db);
  // Counts what the database and the unwritten appends hold, afresh. Caller holds dbMutex_.
  utils::Status recountLocked();
  // Moves the points held in memory to the folder when it can be used now (flush thread).
  void tryDisk();
  void flushLoop();
  // Deletes the rows up to `seq`; `gone` receives what left, for the counts once committed. Caller
  // holds dbMutex_.
  utils::Status removeThroughLocked(std::int64_t seq, std::vector<Gone>& gone);
  utils::Status dropOldestLocked(std::vector<Gone>& gone);
  std::uint64_t limit() const;
  // Puts a batch that could not be written back in front of the appends, dropping the oldest beyond
  // the memory bound (logged with the devices and times). Caller holds mutex_.
  void keepUnwrittenLocked(std::vector<Record> batch, const std::string& why);
  void noteDropped(std::uint64_t n);
  // Logs a failed write: the first of a run of failures, then at most once a minute.
  void noteWriteFailure(const std::string& why);
  // Takes `points`/`bytes` of `device` off the counts. Caller holds mutex_.
  void forgetLocked(const std::string& device, std::uint64_t points, std::uint64_t bytes);
  void forgetLocked(const std::vector<Gone>& gone);
  void publishHeldLocked();

  const Options options_;
  diagnostics::SpoolCounters own_;            // used when options_.counters is null
  diagnostics::SpoolCounters* const counters_;

  const std::string path_;                    // the database file

  std::mutex dbMutex_;                        // guards db_, the statements and the two below; taken before mutex_
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* oldest_ = nullptr;
  std::chrono::steady_clock::time_point nextReopen_{};  // in memory: when to try the folder again
  bool writeFailing_ = false;                 // the latest flush failed
  std::chrono::steady_clock::time_point writeNoticed_{};  // when a failure was last logged
  std::atomic<bool> onDisk_{false};           // written under dbMutex_

  mutable std::mutex mutex_;                  // guards everything down to stopping_
  std::vector<Record> pending_;               // appended, not yet written
  std::map<std::string, std::uint64_t, std::less<>> perDevice_;  // points held per device (> 0)
  std::uint64_t heldBytes_ = 0;
  std::uint64_t droppedUnnoted_ = 0;          // dropped since the last notice
  std::chrono::steady_clock::time_point lastNotice_{};
  bool noticed_ = false;                      // a notice was given at lastNotice_
  bool stopping_ = false;
  std::condition_variable wake_;              // with mutex_: a flush is due early, or stop

  std::atomic<std::uint64_t> heldPoints_{0};  // written under mutex_; read without it

  std::thread flusher_;
};

}  // namespace spool
