#include "spool/store.h"

#include "logger/logger.h"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

namespace spool {

namespace {

// What a point costs beyond its texts: the row's key, time and record header, roughly.
constexpr std::uint64_t kRowOverhead = 32;

// The texts' share of a row, in SQL (blobs, so length() counts bytes).
constexpr const char* kRowSize = "length(device)+length(target)+length(payload)";

std::string sql_error(sqlite3* db, const std::string& what) { return what + ": " + sqlite3_errmsg(db); }

utils::Status exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : "unknown failure";
  sqlite3_free(message);
  return utils::Err(text);
}

// A statement made for one use, finalized on scope exit.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

std::string column_text(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  const int n = sqlite3_column_bytes(s, i);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

void bind_text(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

}  // namespace

std::uint64_t Store::SizeOf(const Record& r) {
  return r.device.size() + r.target.size() + r.payload.size() + kRowOverhead;
}

Store::Store(Options options, sqlite3* db)
    : options_(std::move(options)), counters_(options_.counters != nullptr ? options_.counters : &own_), db_(db) {}

utils::Result<std::unique_ptr<Store>> Store::Open(Options options) {
  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  if (ec) return utils::Err("cannot create " + options.dir + ": " + ec.message());
  const std::string path = (std::filesystem::path(options.dir) / "spool.db").string();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return utils::Err("cannot open " + path + ": " + text);
  }
  auto store = std::make_unique<Store>(std::move(options), db);
  if (auto s = store->prepare(); !s) return utils::Err(path + ": " + s.error());
  if (auto s = store->load(); !s) return utils::Err(path + ": " + s.error());
  store->flusher_ = std::thread([s = store.get()] { s->flushLoop(); });
  return store;
}

utils::Status Store::prepare() {
  sqlite3_busy_timeout(db_, 5000);
  // WAL with FULL sync: each committed batch is on disk, so neither kill -9 nor a power loss takes
  // more than the points not yet written. Batching keeps that to a few syncs per second.
  if (auto s = exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"); !s) return s;
  if (auto s = exec(db_,
                    "CREATE TABLE IF NOT EXISTS points(seq INTEGER PRIMARY KEY, device BLOB NOT NULL, "
                    "target BLOB NOT NULL, time INTEGER NOT NULL, payload BLOB NOT NULL)");
      !s) {
    return s;
  }
  if (sqlite3_prepare_v3(db_, "INSERT INTO points(device, target, time, payload) VALUES(?, ?, ?, ?)", -1,
                         SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db_, "SELECT seq, device, target, time, payload FROM points ORDER BY seq LIMIT ?", -1,
                         SQLITE_PREPARE_PERSISTENT, &oldest_, nullptr) != SQLITE_OK) {
    return utils::Err(sql_error(db_, "prepare"));
  }
  return {};
}

utils::Status Store::load() {
  Statement q(db_, std::string("SELECT device, count(*), sum(") + kRowSize + ") FROM points GROUP BY device");
  if (q.get() == nullptr) return utils::Err(sql_error(db_, "load"));
  std::lock_guard<std::mutex> lock(mutex_);
  int rc;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
    const auto points = static_cast<std::uint64_t>(sqlite3_column_int64(q.get(), 1));
    perDevice_[column_text(q.get(), 0)] = points;
    heldPoints_.fetch_add(points, std::memory_order_relaxed);
    heldBytes_ += static_cast<std::uint64_t>(sqlite3_column_int64(q.get(), 2)) + points * kRowOverhead;
  }
  if (rc != SQLITE_DONE) return utils::Err(sql_error(db_, "load"));
  publishHeldLocked();
  return {};
}

Store::~Store() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  if (auto s = Flush(); !s) logger::Process().error("写入缓存错误,{}", s.error());
  noteDropped(0);
  sqlite3_finalize(insert_);
  sqlite3_finalize(oldest_);
  sqlite3_close(db_);
}

void Store::publishHeldLocked() { counters_->SetHeld(heldPoints_.load(std::memory_order_relaxed), heldBytes_); }

std::uint64_t Store::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldBytes_;
}

void Store::Append(Record record) {
  std::size_t waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    heldBytes_ += SizeOf(record);
    ++perDevice_[record.device];
    heldPoints_.fetch_add(1, std::memory_order_relaxed);
    pending_.push_back(std::move(record));
    waiting = pending_.size();
    publishHeldLocked();
  }
  counters_->AddSpooled(1);
  if (waiting == 1 || waiting >= options_.batchMax) wake_.notify_one();
  if (waiting >= options_.batchMax * 2) {
    // The flush thread lags behind: write here rather than let memory grow.
    if (auto s = Flush(); !s) logger::Process().error("写入缓存错误,{}", s.error());
  }
}

bool Store::AppendBehind(std::string_view device, std::string_view target, std::string_view payload,
                         std::int64_t time) {
  if (heldPoints_.load(std::memory_order_relaxed) == 0) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (perDevice_.find(device) == perDevice_.end()) return false;
  }
  // Only this device's own task adds its points, so the answer above still holds.
  Append(Record{std::string(device), std::string(target), std::string(payload), time});
  return true;
}

void Store::forgetLocked(const std::string& device, std::uint64_t points, std::uint64_t bytes) {
  auto it = perDevice_.find(device);
  if (it != perDevice_.end()) {
    it->second = it->second > points ? it->second - points : 0;
    if (it->second == 0) perDevice_.erase(it);
  }
  const std::uint64_t held = heldPoints_.load(std::memory_order_relaxed);
  heldPoints_.store(held > points ? held - points : 0, std::memory_order_relaxed);
  heldBytes_ = heldBytes_ > bytes ? heldBytes_ - bytes : 0;
}

utils::Result<std::uint64_t> Store::removeThroughLocked(std::int64_t seq) {
  Statement counts(db_, std::string("SELECT device, count(*), sum(") + kRowSize +
                            ") FROM points WHERE seq <= ? GROUP BY device");
  if (counts.get() == nullptr) return utils::Err(sql_error(db_, "remove"));
  sqlite3_bind_int64(counts.get(), 1, seq);
  struct Gone {
    std::string device;
    std::uint64_t points, bytes;
  };
  std::vector<Gone> gone;
  std::uint64_t total = 0;
  int rc;
  while ((rc = sqlite3_step(counts.get())) == SQLITE_ROW) {
    const auto points = static_cast<std::uint64_t>(sqlite3_column_int64(counts.get(), 1));
    gone.push_back({column_text(counts.get(), 0), points,
                    static_cast<std::uint64_t>(sqlite3_column_int64(counts.get(), 2)) + points * kRowOverhead});
    total += points;
  }
  if (rc != SQLITE_DONE) return utils::Err(sql_error(db_, "remove"));
  Statement del(db_, "DELETE FROM points WHERE seq <= ?");
  sqlite3_bind_int64(del.get(), 1, seq);
  if (sqlite3_step(del.get()) != SQLITE_DONE) return utils::Err(sql_error(db_, "remove"));
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Gone& g : gone) forgetLocked(g.device, g.points, g.bytes);
  publishHeldLocked();
  return total;
}

utils::Status Store::dropOldestLocked(std::uint64_t& dropped) {
  if (options_.maxBytes == 0) return {};
  while (true) {
    std::uint64_t excess;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (heldBytes_ <= options_.maxBytes) return {};
      excess = heldBytes_ - options_.maxBytes;
    }
    // The oldest rows that together free at least the excess.
    Statement q(db_, std::string("SELECT seq, ") + kRowSize + " FROM points ORDER BY seq LIMIT 2000");
    if (q.get() == nullptr) return utils::Err(sql_error(db_, "drop"));
    std::int64_t through = -1;
    std::uint64_t freed = 0;
    while (freed < excess && sqlite3_step(q.get()) == SQLITE_ROW) {
      through = sqlite3_column_int64(q.get(), 0);
      freed += static_cast<std::uint64_t>(sqlite3_column_int64(q.get(), 1)) + kRowOverhead;
    }
    if (through < 0) return {};  // nothing written to drop
    auto removed = removeThroughLocked(through);
    if (!removed) return utils::Err(removed.error());
    dropped += *removed;
  }
}

utils::Status Store::Flush() {
  std::uint64_t dropped = 0;
  utils::Status status;
  {
    std::lock_guard<std::mutex> db(dbMutex_);
    std::vector<Record> batch;
    bool over;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(pending_);
      over = options_.maxBytes != 0 && heldBytes_ > options_.maxBytes;
    }
    if (batch.empty() && !over) return {};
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
    if (status) status = dropOldestLocked(dropped);
    if (status) status = exec(db_, "COMMIT");
    if (!status) {
      (void)exec(db_, "ROLLBACK");
      // The batch is lost (a full disk, say): take it off the counts and count it dropped.
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Record& r : batch) forgetLocked(r.device, 1, SizeOf(r));
      publishHeldLocked();
      dropped = batch.size();
    }
  }
  noteDropped(dropped);
  return status;
}

void Store::noteDropped(std::uint64_t n) {
  if (n > 0) counters_->AddDropped(n);
  std::uint64_t notice = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    droppedUnnoted_ += n;
    const auto now = std::chrono::steady_clock::now();
    if (droppedUnnoted_ > 0 && (!noticed_ || now - lastNotice_ >= std::chrono::minutes(1))) {
      notice = droppedUnnoted_;
      droppedUnnoted_ = 0;
      lastNotice_ = now;
      noticed_ = true;
    }
  }
  if (notice > 0 && options_.onDropped) options_.onDropped(notice);
}

utils::Result<std::vector<StoredRecord>> Store::Oldest(std::size_t n) {
  if (auto s = Flush(); !s) return utils::Err(s.error());
  std::lock_guard<std::mutex> db(dbMutex_);
  std::vector<StoredRecord> out;
  sqlite3_bind_int64(oldest_, 1, static_cast<sqlite3_int64>(n));
  int rc;
  while ((rc = sqlite3_step(oldest_)) == SQLITE_ROW) {
    StoredRecord& r = out.emplace_back();
    r.seq = sqlite3_column_int64(oldest_, 0);
    r.record.device = column_text(oldest_, 1);
    r.record.target = column_text(oldest_, 2);
    r.record.time = sqlite3_column_int64(oldest_, 3);
    r.record.payload = column_text(oldest_, 4);
  }
  sqlite3_reset(oldest_);
  if (rc != SQLITE_DONE) return utils::Err(sql_error(db_, "read"));
  return out;
}

utils::Status Store::RemoveThrough(std::int64_t seq) {
  std::lock_guard<std::mutex> db(dbMutex_);
  auto removed = removeThroughLocked(seq);
  if (!removed) return utils::Err(removed.error());
  return {};
}

void Store::flushLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    // The first append opens a window of flushEvery; a full batch ends it early.
    wake_.wait_for(lock, options_.flushEvery, [&] { return stopping_ || pending_.size() >= options_.batchMax; });
    if (stopping_) break;
    lock.unlock();
    if (auto s = Flush(); !s) logger::Process().error("写入缓存错误,{}", s.error());
    noteDropped(0);  // a notice held back by the once-a-minute limit
    lock.lock();
  }
}

}  // namespace spool
