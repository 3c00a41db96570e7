/*
 * Keeps points in an SQLite table so they can be replayed in order. Append queues a record in
 * memory and counts it at once; a flush thread writes the queue in one transaction per flush, and
 * Oldest and RemoveThrough read and delete rows by their seq. Per-device counts and byte totals
 * are kept in memory beside the table: they are rebuilt from the table whenever a database is put
 * in use, and are reduced only after a deletion commits. When the directory or file cannot be
 * opened, an in-memory database stands in, bounded by memoryBytes, and tryDisk retries the file at
 * reopenEvery. Two locks are used: dbMutex_ serializes database use and mutex_ guards the queue
 * and counts, and wherever both are held, dbMutex_ is taken first.
 */
#include "spool/store.h"

#include "logger/logger.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <system_error>

namespace spool {

namespace {

// What a point costs beyond its texts: the row's key, time and record header, roughly.
constexpr std::uint64_t kRowOverhead = 32;

// The texts' share of a row, in SQL (blobs, so length() counts bytes).
constexpr const char* kRowSize = "length(device)+length(target)+length(payload)";

// Reads sqlite3_errmsg, so it must run before any other call on `db` replaces that message.
std::string sql_error(sqlite3* db, const std::string& what) { return what + ": " + sqlite3_errmsg(db); }

utils::Status exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  // Runs each statement in `sql` in turn and stops at the first failure; the message SQLite
  // allocates is copied before it is freed.
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : "unknown failure";
  sqlite3_free(message);
  return utils::Err(text);
}

// A statement made for one use, finalized on scope exit.
class Statement {
 public:
  // A failed prepare leaves s_ null, and callers detect that through get(); finalizing a null
  // statement does nothing.
  Statement(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

std::string column_text(sqlite3_stmt* s, int i) {
  // Read as a blob so that the exact bytes come back, embedded zeros included; a NULL or
  // zero-length value yields an empty string.
  const void* p = sqlite3_column_blob(s, i);
  const int n = sqlite3_column_bytes(s, i);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

void bind_text(sqlite3_stmt* s, int i, std::string_view v) {
  // SQLITE_STATIC means SQLite does not copy the bytes, so `v` must stay alive until the statement
  // has been stepped; Flush steps before its record goes away.
  sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

}  // namespace

std::uint64_t Store::SizeOf(const Record& r) {
  // Matches kRowSize plus kRowOverhead in SQL, so in-memory and recounted totals agree: a device
  // of 4 bytes, a target of 10 and a payload of 50 cost 96.
  return r.device.size() + r.target.size() + r.payload.size() + kRowOverhead;
}

Store::Store(Options options)
    : options_(std::move(options)),
      counters_(options_.counters != nullptr ? options_.counters : &own_),
      path_((std::filesystem::path(options_.dir) / "spool.db").string()) {}

namespace {

// Opens `path` and makes it a spool: WAL with FULL sync, so each committed batch is on disk and
// neither kill -9 nor a power loss takes more than the points not yet written; batching keeps that
// to a few syncs per second. The table is read once, so a file that is not a database fails here.
utils::Result<sqlite3*> OpenDatabase(const std::string& path, const std::string& vfs = {}) {
  sqlite3* db = nullptr;
  // On failure SQLite may still hand back a handle, which must be closed; a null handle means it
  // could not allocate one.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      vfs.empty() ? nullptr : vfs.c_str()) != SQLITE_OK) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return utils::Err("cannot open " + path + ": " + text);
  }
  // Another connection's lock is waited on for up to 5 s before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  utils::Status s = exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  if (s) {
    s = exec(db,
             "CREATE TABLE IF NOT EXISTS points(seq INTEGER PRIMARY KEY, device BLOB NOT NULL, "
             "target BLOB NOT NULL, time INTEGER NOT NULL, payload BLOB NOT NULL)");
  }
  // The count forces the file to be read, so a file that is not a database fails here rather than
  // on the first flush.
  if (s) s = exec(db, "SELECT count(*) FROM points");
  if (!s) {
    sqlite3_close(db);
    return utils::Err(path + ": " + s.error());
  }
  return db;
}

// "20261217T104900Z": the time a broken file was moved aside, in its new name.
std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace

utils::Result<std::unique_ptr<Store>> Store::Open(Options options) {
  auto store = std::make_unique<Store>(std::move(options));
  {
    // useLocked and recountLocked expect dbMutex_ held; the flush thread does not exist yet.
    std::lock_guard<std::mutex> db(store->dbMutex_);
    auto disk = store->openDisk();
    if (disk) {
      if (auto s = store->useLocked(*disk); !s) return utils::Err(store->path_ + ": " + s.error());
      store->onDisk_.store(true, std::memory_order_relaxed);
    } else {
      auto memory = OpenDatabase(":memory:");
      // The disk error is returned, not the memory one: it says why the file could not be used.
      if (!memory) return utils::Err(disk.error());
      if (auto s = store->useLocked(*memory); !s) return utils::Err(s.error());
      // The next disk attempt is due a full reopenEvery from now; tryDisk checks this.
      store->nextReopen_ = std::chrono::steady_clock::now() + store->options_.reopenEvery;
      logger::Process().error("缓存目录不可用,数据暂存内存(最多{}字节),每{}秒重试,{}", store->limit(),
                              std::chrono::duration_cast<std::chrono::seconds>(store->options_.reopenEvery).count(),
                              disk.error());
    }
    store->counters_->SetAvailable(store->onDisk_.load(std::memory_order_relaxed));
    if (auto s = store->recountLocked(); !s) return utils::Err(store->path_ + ": " + s.error());
  }
  // Started only once a database is in use; the thread gets a raw pointer, and the destructor
  // joins it before the store goes.
  store->flusher_ = std::thread([s = store.get()] { s->flushLoop(); });
  return store;
}

utils::Result<sqlite3*> Store::openDisk() {
  std::error_code ec;
  std::filesystem::create_directories(options_.dir, ec);
  if (ec) return utils::Err("cannot create " + options_.dir + ": " + ec.message());
  auto opened = OpenDatabase(path_, options_.sqliteVfs());
  if (opened) return opened;
  // The folder is there: the file is what fails. Kept for inspection under a new name (with its
  // journal files), and a fresh one made in its place.
  // Two files broken within one second (a fresh one torn by the next power cut) keep both.
  const std::string stamped = path_ + ".broken-" + UtcStamp();
  std::string aside = stamped;
  // Picks the first free name among stamped, stamped-2, stamped-3 and so on, checking the -wal
  // name too so that no journal is overwritten.
  for (int n = 2; std::filesystem::exists(aside, ec) || std::filesystem::exists(aside + "-wal", ec); ++n) {
    aside = stamped + "-" + std::to_string(n);
  }
  // The main file and its -wal and -shm journals move under the same base name, and any that are
  // missing are skipped.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = path_ + suffix;
    if (!std::filesystem::exists(from, ec)) continue;
    std::filesystem::rename(from, aside + suffix, ec);
    // A rename that fails stops the move; files already renamed stay where they went.
    if (ec) return utils::Err(opened.error() + "; cannot move it aside: " + ec.message());
  }
  // Said before the fresh file is tried: if that fails too, the store goes to memory with the file
  // already moved, and the log must say where it went.
  logger::Process().error("缓存文件无法使用,已移至{},新建{},{}", aside, path_, opened.error());
  // If this fresh file fails too, Open falls back to memory and tryDisk retries later.
  return OpenDatabase(path_, options_.sqliteVfs());
}

utils::Status Store::useLocked(sqlite3* db) {
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* oldest = nullptr;
  // Both statements are prepared persistent, since each flush and each replay read reuses them.
  if (sqlite3_prepare_v3(db, "INSERT INTO points(device, target, time, payload) VALUES(?, ?, ?, ?)", -1,
                         SQLITE_PREPARE_PERSISTENT, &insert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db, "SELECT seq, device, target, time, payload FROM points WHERE seq > ? ORDER BY seq LIMIT ?", -1,
                         SQLITE_PREPARE_PERSISTENT, &oldest, nullptr) != SQLITE_OK) {
    // The message is taken before `db` is closed; on this path the previous handle and statements
    // stay in use.
    utils::Error failed = utils::Err(sql_error(db, "prepare"));
    sqlite3_finalize(insert);
    sqlite3_finalize(oldest);
    sqlite3_close(db);
    return failed;
  }
  // The old statements are finalized before their database is closed, because SQLite will not
  // close a handle whose statements are still open.
  sqlite3_finalize(insert_);
  sqlite3_finalize(oldest_);
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = db;
  insert_ = insert;
  oldest_ = oldest;
  return {};
}

utils::Status Store::recountLocked() {
  Statement q(db_, std::string("SELECT device, count(*), sum(") + kRowSize + ") FROM points GROUP BY device");
  if (q.get() == nullptr) return utils::Err(sql_error(db_, "load"));
  std::lock_guard<std::mutex> lock(mutex_);
  // Rebuilt from the table plus the queued records, which are counted already but are not in the
  // table yet.
  perDevice_.clear();
  std::uint64_t points = 0;
  heldBytes_ = 0;
  int rc;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
    const auto n = static_cast<std::uint64_t>(sqlite3_column_int64(q.get(), 1));
    perDevice_[column_text(q.get(), 0)] += n;
    points += n;
    heldBytes_ += static_cast<std::uint64_t>(sqlite3_column_int64(q.get(), 2)) + n * kRowOverhead;
  }
  for (const Record& r : pending_) {
    ++perDevice_[r.device];
    ++points;
    heldBytes_ += SizeOf(r);
  }
  heldPoints_.store(points, std::memory_order_relaxed);
  publishHeldLocked();
  if (rc != SQLITE_DONE) return utils::Err(sql_error(db_, "load"));
  return {};
}

void Store::tryDisk() {
  std::lock_guard<std::mutex> db(dbMutex_);
  // Does nothing while on disk, or before nextReopen_; the time is re-armed before the attempt, so
  // a failure waits a full reopenEvery.
  if (onDisk_.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() < nextReopen_) return;
  nextReopen_ = std::chrono::steady_clock::now() + options_.reopenEvery;
  auto disk = openDisk();
  if (!disk) return;
  // What memory holds goes behind what the file kept: older points first.
  utils::Status moved = exec(*disk, "BEGIN");
  std::uint64_t count = 0;
  {
    Statement rows(db_, "SELECT device, target, time, payload FROM points ORDER BY seq");
    Statement insert(*disk, "INSERT INTO points(device, target, time, payload) VALUES(?, ?, ?, ?)");
    while (moved && sqlite3_step(rows.get()) == SQLITE_ROW) {
      // Columns 0 to 3 of the memory row are copied straight into parameters 1 to 4, with their
      // values unchanged.
      for (int i = 0; i < 4; ++i) sqlite3_bind_value(insert.get(), i + 1, sqlite3_column_value(rows.get(), i));
      if (sqlite3_step(insert.get()) != SQLITE_DONE) moved = utils::Err(sql_error(*disk, "insert"));
      sqlite3_reset(insert.get());
      ++count;
    }
  }
  if (moved) moved = exec(*disk, "COMMIT");
  // On failure the file is closed, which rolls back its open transaction, and the memory database
  // stays in use until the next try.
  if (!moved) {
    sqlite3_close(*disk);
    logger::Process().error("写入缓存错误,{}", moved.error());
    return;
  }
  // useLocked closes the memory database, and its rows go with it.
  if (auto s = useLocked(*disk); !s) {
    // Points now in both: the file's copy goes out first next time, the memory's after it.
    logger::Process().error("写入缓存错误,{}", s.error());
    return;
  }
  (void)recountLocked();
  // Said before it shows: whoever sees the store available finds the line in the log.
  logger::Process().info("缓存目录恢复可用,内存中的{}条数据已写入{}", count, path_);
  onDisk_.store(true, std::memory_order_relaxed);
  counters_->SetAvailable(true);
}

Store::~Store() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under mutex_, so flushLoop cannot miss it between its check and its wait.
    stopping_ = true;
  }
  wake_.notify_all();
  // The thread is joined first; the final Flush then writes whatever the loop left queued.
  if (flusher_.joinable()) flusher_.join();
  (void)Flush();
  // Gives out a dropped-points notice that the once-a-minute limit was still holding back.
  noteDropped(0);
  // The statements are finalized before db_ is closed, for the same reason as in useLocked.
  sqlite3_finalize(insert_);
  sqlite3_finalize(oldest_);
  sqlite3_close(db_);
}

// The caller holds mutex_.
void Store::publishHeldLocked() { counters_->SetHeld(heldPoints_.load(std::memory_order_relaxed), heldBytes_); }

std::uint64_t Store::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldBytes_;
}

std::uint64_t Store::limit() const {
  // On disk the bound is maxBytes, with 0 meaning no bound. In memory it is the smaller of
  // maxBytes and memoryBytes, so a maxBytes of 0 with a memoryBytes of 64 MiB gives 64 MiB.
  const std::uint64_t disk = options_.maxBytes;
  if (onDisk_.load(std::memory_order_relaxed)) return disk;
  return disk == 0 ? options_.memoryBytes : std::min(disk, options_.memoryBytes);
}

void Store::Append(Record record) {
  std::size_t waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted when queued, not when written, so AppendBehind and the byte limit see the record at
    // once.
    heldBytes_ += SizeOf(record);
    ++perDevice_[record.device];
    heldPoints_.fetch_add(1, std::memory_order_relaxed);
    pending_.push_back(std::move(record));
    waiting = pending_.size();
    publishHeldLocked();
  }
  counters_->AddSpooled(1);
  // The first queued record wakes the flusher and so opens its batching window, and a full batch
  // ends that window early. Twice a batch waiting means the thread lags, and the caller writes the
  // batch itself.
  if (waiting == 1 || waiting >= options_.batchMax) wake_.notify_one();
  // The flush thread lags behind: write here rather than let memory grow.
  if (waiting >= options_.batchMax * 2) (void)Flush();
}

bool Store::AppendBehind(std::string_view device, std::string_view target, std::string_view payload,
                         std::int64_t time) {
  // A lock-free check first: with nothing held, no device can have points waiting.
  if (heldPoints_.load(std::memory_order_relaxed) == 0) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // False tells the caller that the device has nothing stored, so the point may go out directly.
    if (perDevice_.find(device) == perDevice_.end()) return false;
  }
  // Only this device's own task adds its points, so the answer above still holds.
  Append(Record{std::string(device), std::string(target), std::string(payload), time});
  return true;
}

void Store::forgetLocked(const std::string& device, std::uint64_t points, std::uint64_t bytes) {
  // Counts are clamped at zero rather than wrapped. A device whose count reaches zero is erased,
  // so AppendBehind stops queueing its points behind the store.
  auto it = perDevice_.find(device);
  if (it != perDevice_.end()) {
    it->second = it->second > points ? it->second - points : 0;
    if (it->second == 0) perDevice_.erase(it);
  }
  const std::uint64_t held = heldPoints_.load(std::memory_order_relaxed);
  heldPoints_.store(held > points ? held - points : 0, std::memory_order_relaxed);
  heldBytes_ = heldBytes_ > bytes ? heldBytes_ - bytes : 0;
}

void Store::forgetLocked(const std::vector<Gone>& gone) {
  // Publishes once, after all the adjustments.
  for (const Gone& g : gone) forgetLocked(g.device, g.points, g.bytes);
  publishHeldLocked();
}

utils::Status Store::removeThroughLocked(std::int64_t seq, std::vector<Gone>& gone) {
  // Counts per device use the same condition as the DELETE below, so the in-memory figures can
  // later be reduced by exactly what was deleted.
  Statement counts(db_, std::string("SELECT device, count(*), sum(") + kRowSize +
                            ") FROM points WHERE seq <= ? GROUP BY device");
  if (counts.get() == nullptr) return utils::Err(sql_error(db_, "remove"));
  sqlite3_bind_int64(counts.get(), 1, seq);
  int rc;
  while ((rc = sqlite3_step(counts.get())) == SQLITE_ROW) {
    const auto points = static_cast<std::uint64_t>(sqlite3_column_int64(counts.get(), 1));
    gone.push_back({column_text(counts.get(), 0), points,
                    static_cast<std::uint64_t>(sqlite3_column_int64(counts.get(), 2)) + points * kRowOverhead});
  }
  // `gone` is only filled here; the caller applies it once the deletion is known to stick.
  if (rc != SQLITE_DONE) return utils::Err(sql_error(db_, "remove"));
  Statement del(db_, "DELETE FROM points WHERE seq <= ?");
  sqlite3_bind_int64(del.get(), 1, seq);
  if (sqlite3_step(del.get()) != SQLITE_DONE) return utils::Err(sql_error(db_, "remove"));
  return {};
}

utils::Status Store::dropOldestLocked(std::vector<Gone>& gone) {
  const std::uint64_t bound = limit();
  // A limit of 0 means the store is unbounded, and nothing is dropped.
  if (bound == 0) return {};
  std::uint64_t freed = 0;  // by the rows deleted so far in this transaction
  std::int64_t through = -1;
  while (true) {
    std::uint64_t excess;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // `freed` counts rows already deleted in this transaction but not yet subtracted, because
      // figures are reduced only after the commit.
      if (heldBytes_ <= bound + freed) return {};
      excess = heldBytes_ - bound - freed;
    }
    // The oldest rows that together free at least the excess.
    Statement q(db_, std::string("SELECT seq, ") + kRowSize + " FROM points WHERE seq > ? ORDER BY seq LIMIT 2000");
    if (q.get() == nullptr) return utils::Err(sql_error(db_, "drop"));
    sqlite3_bind_int64(q.get(), 1, through);
    const std::int64_t from = through;
    std::uint64_t step = 0;
    // With an excess of 300 and rows of 100 text bytes, each costing 132, three rows are taken
    // (396 bytes) and `through` is the third row's seq.
    while (step < excess && sqlite3_step(q.get()) == SQLITE_ROW) {
      through = sqlite3_column_int64(q.get(), 0);
      step += static_cast<std::uint64_t>(sqlite3_column_int64(q.get(), 1)) + kRowOverhead;
    }
    // No more rows: what is over the bound is only queued records that are not in the table yet.
    if (through == from) return {};  // nothing written to drop
    freed += step;
    // At most 2000 rows are read per round; if excess remains, the loop continues past `through`.
    if (auto removed = removeThroughLocked(through, gone); !removed) return removed;
  }
}

utils::Status Store::Flush() {
  std::uint64_t dropped = 0;
  utils::Status status;
  {
    // dbMutex_ is held for the whole transaction, so Oldest, RemoveThrough and tryDisk wait for it
    // to finish.
    std::lock_guard<std::mutex> db(dbMutex_);
    std::vector<Record> batch;
    bool over;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The queue is taken whole, and appends made during the write fill a fresh queue.
      batch.swap(pending_);
      over = limit() != 0 && heldBytes_ > limit();
    }
    // An empty batch still runs when the store is over its bound, so that oldest rows get dropped.
    if (batch.empty() && !over) return {};
    std::vector<Gone> gone;
    status = exec(db_, "BEGIN");
    for (std::size_t i = 0; status && i < batch.size(); ++i) {
      const Record& r = batch[i];
      bind_text(insert_, 1, r.device);
      bind_text(insert_, 2, r.target);
      sqlite3_bind_int64(insert_, 3, r.time);
      bind_text(insert_, 4, r.payload);
      if (sqlite3_step(insert_) != SQLITE_DONE) status = utils::Err(sql_error(db_, "insert"));
      sqlite3_reset(insert_);
    }
    // Inserts and drops commit together, or both roll back together.
    if (status) status = dropOldestLocked(gone);
    if (status) status = exec(db_, "COMMIT");
    if (status) {
      // Counted off only now: a rolled-back deletion left its rows in place.
      std::lock_guard<std::mutex> lock(mutex_);
      forgetLocked(gone);
      for (const Gone& g : gone) dropped += g.points;
      // Cleared so that the next failure is logged at once.
      writeFailing_ = false;
    } else {
      (void)exec(db_, "ROLLBACK");
      // Nothing of the batch is on disk (a full disk, say): it waits in memory for the next flush,
      // still counted, within the memory bound.
      std::lock_guard<std::mutex> lock(mutex_);
      keepUnwrittenLocked(std::move(batch), status.error());
    }
  }
  // Called after dbMutex_ is released, because noteWriteFailure takes dbMutex_ itself.
  if (!status) noteWriteFailure(status.error());
  noteDropped(dropped);
  return status;
}

void Store::keepUnwrittenLocked(std::vector<Record> batch, const std::string& why) {
  // The failed batch is older than anything appended since, so it goes in front.
  batch.insert(batch.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_ = std::move(batch);
  std::uint64_t unwritten = 0;
  for (const Record& r : pending_) unwritten += SizeOf(r);
  // Unwritten records are bounded by memoryBytes, or by the limit when that is lower.
  const std::uint64_t bound = std::min(limit() == 0 ? options_.memoryBytes : limit(), options_.memoryBytes);
  std::size_t drop = 0;
  struct Span {
    std::uint64_t points = 0;
    std::int64_t first = 0, last = 0;
  };
  std::map<std::string, Span> spans;
  // Drops from the oldest while over the bound. With a bound of 1000 and three records of 400
  // (1200 in all), only the first is dropped, leaving 800. Each device's span keeps its count and
  // its first and last time for the log line.
  while (drop < pending_.size() && unwritten > bound) {
    const Record& r = pending_[drop++];
    unwritten -= SizeOf(r);
    Span& span = spans[r.device];
    if (span.points++ == 0) span.first = r.time;
    span.last = r.time;
    forgetLocked(r.device, 1, SizeOf(r));
  }
  if (drop == 0) return;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
  publishHeldLocked();
  counters_->AddDropped(drop);
  std::string which;
  for (const auto& [device, span] : spans) {
    which += (which.empty() ? "" : ",") + fmt::format("资产 [{}] {}条 时间 {} 至 {}", device, span.points, span.first, span.last);
  }
  logger::Process().error("缓存写入失败且内存已满,丢弃最早的{}条数据:{},{}", drop, which, why);
}

void Store::noteWriteFailure(const std::string& why) {
  std::uint64_t unwritten = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queue size is read under mutex_, which is released before dbMutex_ is taken, keeping
    // dbMutex_ first wherever both are held.
    unwritten = pending_.size();
  }
  std::lock_guard<std::mutex> db(dbMutex_);
  const auto now = std::chrono::steady_clock::now();
  // The first failure of a run is logged, and after that at most once a minute.
  if (writeFailing_ && now - writeNoticed_ < std::chrono::minutes(1)) return;
  writeFailing_ = true;
  writeNoticed_ = now;
  logger::Process().error("写入缓存错误,{},{}条数据暂存内存", why, unwritten);
}

void Store::noteDropped(std::uint64_t n) {
  if (n > 0) counters_->AddDropped(n);
  std::uint64_t notice = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    droppedUnnoted_ += n;
    const auto now = std::chrono::steady_clock::now();
    // Drops add up between notices; the first notice goes out at once, and later ones at most once
    // a minute.
    if (droppedUnnoted_ > 0 && (!noticed_ || now - lastNotice_ >= std::chrono::minutes(1))) {
      notice = droppedUnnoted_;
      droppedUnnoted_ = 0;
      lastNotice_ = now;
      noticed_ = true;
    }
  }
  // The callback runs outside mutex_, with the total of every drop since the last notice.
  if (notice > 0 && options_.onDropped) options_.onDropped(notice);
}

utils::Result<std::vector<StoredRecord>> Store::Oldest(std::size_t n, std::int64_t after) {
  // Queued records are flushed first, so that they are returned too, in seq order.
  if (auto s = Flush(); !s) return utils::Err(s.error());
  std::lock_guard<std::mutex> db(dbMutex_);
  std::vector<StoredRecord> out;
  sqlite3_bind_int64(oldest_, 1, static_cast<sqlite3_int64>(after));
  // `n` rows at most, all with seqs greater than `after`.
  sqlite3_bind_int64(oldest_, 2, static_cast<sqlite3_int64>(n));
  int rc;
  while ((rc = sqlite3_step(oldest_)) == SQLITE_ROW) {
    StoredRecord& r = out.emplace_back();
    r.seq = sqlite3_column_int64(oldest_, 0);
    r.record.device = column_text(oldest_, 1);
    r.record.target = column_text(oldest_, 2);
    r.record.time = sqlite3_column_int64(oldest_, 3);
    r.record.payload = column_text(oldest_, 4);
  }
  // The persistent statement is reset for reuse; rows read before a failed step are discarded with
  // the error.
  sqlite3_reset(oldest_);
  if (rc != SQLITE_DONE) return utils::Err(sql_error(db_, "read"));
  return out;
}

utils::Status Store::RemoveThrough(std::int64_t seq) {
  std::lock_guard<std::mutex> db(dbMutex_);
  std::vector<Gone> gone;
  // Runs outside any explicit transaction, so the deletion commits on its own; the counts drop
  // only once it has succeeded.
  if (auto removed = removeThroughLocked(seq, gone); !removed) return removed;
  std::lock_guard<std::mutex> lock(mutex_);
  forgetLocked(gone);
  return {};
}

void Store::flushLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const auto due = [&] { return stopping_ || !pending_.empty(); };
    if (onDisk_.load(std::memory_order_relaxed)) {
      // On disk the thread sleeps until there is work. In memory it wakes every reopenEvery, so
      // that the folder is retried even when idle.
      wake_.wait(lock, due);
    } else {
      wake_.wait_for(lock, options_.reopenEvery, due);  // the folder is tried again meanwhile
    }
    // The first append opens a window of flushEvery (in memory, no longer than reopenEvery: the
    // folder is tried at that pace); a full batch ends it early.
    if (!pending_.empty()) {
      const auto window = onDisk_.load(std::memory_order_relaxed) ? options_.flushEvery
                                                                  : std::min(options_.flushEvery, options_.reopenEvery);
      wake_.wait_for(lock, window, [&] { return stopping_ || pending_.size() >= options_.batchMax; });
    }
    if (stopping_) break;
    // mutex_ is released during the write, so Append never waits on the disk.
    lock.unlock();
    if (!onDisk_.load(std::memory_order_relaxed)) tryDisk();
    (void)Flush();
    noteDropped(0);  // a notice held back by the once-a-minute limit
    lock.lock();
  }
}

}  // namespace spool
