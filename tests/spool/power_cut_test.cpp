// Power cuts under the spool's store, on a simulated disk (PowerCutVfs): the store appends, flushes,
// replays and deletes what was confirmed, is closed and opened again, finds its file corrupt; the
// power goes at a random write or sync of any of it, the writes not yet synced are dropped, kept
// or torn, and the store is opened again on what the disk holds. After every cut it opens (a file
// it cannot read is moved aside and logged), no point comes back altered, every point a finished
// flush wrote is there, no deleted point comes back, and what a flush in progress wrote is there
// whole or not at all.
//
// SPOOL_CUT_SEED=N repeats a run (the seed is printed with every failure); SPOOL_CUTS=N sets the
// number of cuts.

#include "spool/store.h"

#include "spool/power_cut_vfs.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using spool::Record;
using spool::Store;

std::uint64_t env_number(const char* name, std::uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : otherwise;
}

// FNV-1a of `text`, in hex: each payload carries the sum of what precedes it.
std::string sum_of(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

constexpr std::string_view kSumKey = R"(","sum":")";

Record make_point(std::int64_t n, std::mt19937_64& random) {
  // Lengths from a few bytes to several pages, so rows overflow and writes span sectors.
  std::string fill(random() % 16 == 0 ? random() % 6000 : random() % 300, '\0');
  for (char& c : fill) c = static_cast<char>('a' + random() % 26);
  const std::string device = "dev" + std::to_string(n % 7);
  std::string payload = R"({"n":)" + std::to_string(n) + R"(,"fill":")" + fill;
  payload += std::string(kSumKey) + sum_of(payload) + "\"}";
  return Record{device, "data/p/" + device, payload, n};
}

bool intact(const Record& r) {
  const auto at = r.payload.rfind(kSumKey);
  if (at == std::string::npos || r.payload.size() != at + kSumKey.size() + 16 + 2) return false;
  return r.payload.compare(at + kSumKey.size(), 16, sum_of(std::string_view(r.payload).substr(0, at))) == 0;
}

// One spool through many cuts, and what it must hold after each.
class CutRun {
 public:
  explicit CutRun(std::uint64_t seed) : random_(seed) {}

  // Works the store until the power goes, then brings it back and checks it.
  void Cycle() {
    vfs_.ArmCut(1 + random_() % 150);
    while (!vfs_.Cut()) {
      Step();
      if (testing::Test::HasFatalFailure()) return;
    }
    PowerBack();
  }

  // Opens the store the first time.
  void Start() { ASSERT_NO_FATAL_FAILURE(Open()); }

  void Report(std::uint64_t seed) const {
    std::cout << "power cuts: " << cuts_ << " (seed " << seed << "), unsynced writes dropped " << landed_.dropped
              << ", landed whole " << landed_.whole << ", torn " << landed_.torn << "; points appended "
              << appended_.size() << ", lost " << lost_ << " (all unwritten: most at one cut " << mostLost_
              << "), files corrupted and moved aside " << corrupted_ << ", moved aside after a cut alone "
              << asideAlone_ << "; the store held up to " << mostHeld_ << " points, its largest file "
              << largestFile_ / 1024 << " KB\n";
  }

 private:
  std::string folder() const { return dir_.file("spool"); }

  std::size_t asides() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("spool.db.broken-", 0) == 0 && name.find("-wal") == std::string::npos &&
          name.find("-shm") == std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  // Opens the store; every file moved aside comes with its line in the log.
  void Open() {
    Store::Options o(vfs_.name());
    o.dir = folder();
    o.maxBytes = 1ull << 30;
    o.flushEvery = std::chrono::hours(1);  // the run flushes
    o.batchMax = 1u << 30;
    const std::size_t before = asides();
    testing::internal::CaptureStderr();
    auto opened = Store::Open(std::move(o));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = std::move(*opened);
    std::size_t lines = 0;
    for (auto at = log.find("缓存文件无法使用,已移至"); at != std::string::npos; at = log.find("缓存文件无法使用,已移至", at + 1)) {
      ++lines;
    }
    const std::size_t moved = asides() - before;
    EXPECT_EQ(moved, lines) << "files moved aside against lines logged: " << log;
    movedSinceCut_ += moved;
  }

  void Step() {
    const auto what = random_() % 100;
    if (what < 45) {
      for (auto k = 1 + random_() % 30; k > 0; --k) {
        Record r = make_point(next_, random_);
        appended_[next_] = r;
        unflushed_.insert(next_++);
        store_->Append(std::move(r));
      }
    } else if (what < 70) {
      const auto status = store_->Flush();
      if (!settle(unflushed_)) return;
      ASSERT_TRUE(status.ok()) << status.error();
    } else if (what < 93) {
      Replay(1 + random_() % 100);  // draining a little faster than appends fill
    } else {
      store_.reset();  // writes what is in memory
      if (!settle(unflushed_)) return;
      ASSERT_NO_FATAL_FAILURE(Open());
      if (!vfs_.Cut()) {
        ASSERT_NO_FATAL_FAILURE(Check(/*exact=*/true));
      }
    }
  }

  // After a flush (or a close that flushed): what it wrote is written, or, when the power went
  // meanwhile, all or nothing of it. Returns false after a cut.
  bool settle(std::set<std::int64_t>& written) {
    if (vfs_.Cut()) {
      if (!written.empty()) inFlight_.push_back(written);
    } else {
      durable_.insert(written.begin(), written.end());
    }
    written.clear();
    return !vfs_.Cut();
  }

  // Reads the oldest `n` and deletes them, as a replay does once the broker confirmed them.
  void Replay(std::size_t n) {
    auto oldest = store_->Oldest(n);  // flushes first
    if (!settle(unflushed_)) return;
    ASSERT_TRUE(oldest.ok()) << oldest.error();
    std::vector<std::int64_t> expected(durable_.begin(), std::next(durable_.begin(), std::min(n, durable_.size())));
    std::vector<std::int64_t> got;
    for (const auto& r : *oldest) got.push_back(r.record.time);
    ASSERT_EQ(got, expected);
    if (got.empty()) return;
    const auto status = store_->RemoveThrough(oldest->back().seq);
    for (std::int64_t t : got) durable_.erase(t);
    if (vfs_.Cut()) {
      deleting_.emplace_back(got.begin(), got.end());
      return;
    }
    ASSERT_TRUE(status.ok()) << status.error();
    removed_.insert(got.begin(), got.end());
  }

  // The store goes with the power; what the disk got of its unsynced writes lands.
  void Restart() {
    ++cuts_;
    store_.reset();
    const auto landed = vfs_.PowerOn(random_);
    landed_.dropped += landed.dropped;
    landed_.whole += landed.whole;
    landed_.torn += landed.torn;
  }

  void PowerBack() {
    Restart();
    movedSinceCut_ = 0;
    bool corrupt = false;
    if (random_() % 25 == 0 && std::filesystem::exists(folder() + "/spool.db")) {
      // A file the disk garbled: whatever it held is in the file moved aside.
      std::string garbage(4096, '\0');
      for (char& c : garbage) c = static_cast<char>(random_());
      std::fstream(folder() + "/spool.db", std::ios::in | std::ios::out | std::ios::binary).write(garbage.data(), 4096);
      corrupt = true;
      ++corrupted_;
    }
    // Now and then the power goes again while the store opens (making a fresh file, say).
    while (true) {
      if (random_() % 4 == 0) vfs_.ArmCut(1 + random_() % 12);
      ASSERT_NO_FATAL_FAILURE(Open());
      if (!vfs_.Cut()) break;
      Restart();
    }
    vfs_.ArmCut(0);
    EXPECT_TRUE(store_->Available());
    if (corrupt && movedSinceCut_ > 0) {
      // What it held is in the file moved aside.
      durable_.clear();
      inFlight_.clear();
      deleting_.clear();
      unflushed_.clear();
    }
    // (A garbled first page of a file whose WAL holds a newer copy of it is read from the WAL.)
    if (!corrupt && movedSinceCut_ > 0) ++asideAlone_;
    ASSERT_NO_FATAL_FAILURE(Check(/*exact=*/false));
  }

  // What the store holds against what it must. `exact`: no power went since the last check, so
  // it holds exactly what was written.
  void Check(bool exact) {
    auto rows = store_->Oldest(1u << 30);
    ASSERT_TRUE(rows.ok()) << rows.error();
    std::set<std::int64_t> present;
    std::int64_t lastSeq = -1, lastN = -1;
    for (const auto& row : *rows) {
      const std::int64_t n = row.record.time;
      ASSERT_TRUE(appended_.count(n)) << "a point never appended: " << n;
      ASSERT_TRUE(intact(row.record)) << "point " << n << " came back altered: " << row.record.payload;
      const Record& want = appended_[n];
      ASSERT_TRUE(row.record.device == want.device && row.record.target == want.target &&
                  row.record.payload == want.payload)
          << "point " << n << " came back altered";
      ASSERT_FALSE(removed_.count(n)) << "point " << n << " came back after its deletion";
      ASSERT_GT(row.seq, lastSeq);
      ASSERT_GT(n, lastN) << "out of order";
      lastSeq = row.seq;
      lastN = n;
      present.insert(n);
    }
    for (std::int64_t n : durable_) ASSERT_TRUE(present.count(n)) << "point " << n << " was written and is gone";
    for (const auto* groups : {&inFlight_, &deleting_}) {
      for (const auto& group : *groups) {
        std::size_t there = 0;
        for (std::int64_t n : group) there += present.count(n);
        ASSERT_TRUE(there == 0 || there == group.size())
            << there << " of the " << group.size() << " points of one transaction came back";
      }
    }
    if (exact) {
      ASSERT_EQ(present, durable_);
    }
    std::uint64_t lost = 0;
    for (std::int64_t n : unflushed_) lost += present.count(n) == 0 ? 1 : 0;
    for (const auto& group : inFlight_) {
      for (std::int64_t n : group) lost += present.count(n) == 0 ? 1 : 0;
    }
    // A deletion the power cut into happened or not; if it did, the points must stay gone.
    for (const auto& group : deleting_) {
      for (std::int64_t n : group) {
        if (present.count(n) == 0) removed_.insert(n);
      }
    }
    lost_ += lost;
    mostLost_ = std::max(mostLost_, lost);
    EXPECT_EQ(store_->Points(), present.size());
    mostHeld_ = std::max<std::uint64_t>(mostHeld_, present.size());
    std::error_code ec;
    for (const char* suffix : {"", "-wal"}) {
      largestFile_ = std::max<std::uint64_t>(largestFile_, std::filesystem::file_size(folder() + "/spool.db" + suffix, ec));
    }
    // From here on, what came back is on the disk.
    durable_ = present;
    unflushed_.clear();
    inFlight_.clear();
    deleting_.clear();
  }

  testsupport::TempDir dir_;
  testsupport::PowerCutVfs vfs_{"power-cut"};
  std::mt19937_64 random_;
  std::unique_ptr<Store> store_;

  std::map<std::int64_t, Record> appended_;  // every point, by its number (its time)
  std::int64_t next_ = 0;
  std::set<std::int64_t> durable_;           // written by a finished flush, not deleted
  std::set<std::int64_t> unflushed_;         // appended, not yet written
  std::set<std::int64_t> removed_;           // deleted by a finished RemoveThrough
  // Transactions the power cut into: each comes back whole or not at all.
  std::vector<std::set<std::int64_t>> inFlight_;  // writing points
  std::vector<std::set<std::int64_t>> deleting_;  // deleting replayed points

  std::uint64_t cuts_ = 0, lost_ = 0, mostLost_ = 0, corrupted_ = 0, asideAlone_ = 0;
  std::uint64_t mostHeld_ = 0, largestFile_ = 0;
  std::size_t movedSinceCut_ = 0;
  testsupport::PowerCutVfs::Landed landed_;

 public:
  std::uint64_t cuts() const { return cuts_; }
};

TEST(SpoolPowerCut, EveryWrittenPointSurvivesIntactAndTheStoreAlwaysOpens) {
  const std::uint64_t seed = env_number("SPOOL_CUT_SEED", std::random_device{}());
  const std::uint64_t cuts = env_number("SPOOL_CUTS", 1000);
  SCOPED_TRACE("SPOOL_CUT_SEED=" + std::to_string(seed));
  CutRun run(seed);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  while (run.cuts() < cuts) {
    ASSERT_NO_FATAL_FAILURE(run.Cycle());
  }
  run.Report(seed);
}

}  // namespace
