// Store-and-forward figures, each over several runs (min / median / max) with the load average:
//   write    points/s appended to the spool and committed, against plain SQLite inserts of the same
//            rows in one transaction (the anchor)
//   bytes    spool bytes per point: the database file and its WAL, and what the store counts
//   replay   points/s published from the spool through the app's path to a local mosquitto until a
//            subscriber has them all, against live WritePoints of the same points (the anchor)
//   outage   the process's CPU (% of one core) while publishing 500 points/s with the broker gone
//   --hour   an hour's outage at 500 points/s: 1.8 M points spooled, then replayed at QoS 1 to a
//            QoS 1 subscriber; counts the lost
//   --cuts N only this: N power cuts (a simulated disk drops or tears what was not synced) at a
//            random moment while 500 points/s are appended, alone and beside a replay draining
//            the spool; the store is opened again and the age of the oldest point lost (cut time
//            minus its Append) is set against the flush interval (the anchor)
//
//   spool_bench [--points 100000] [--runs 3] [--seconds 20] [--hour] [--cuts N]

#include "api/client.h"
#include "conn/rabbit/amqp.h"
#include "conn/mqtt/mqtt.h"
#include "driver/application.h"
#include "driver/payload.h"
#include "logger/logger.h"
#include "models/tag.h"
#include "spool/store.h"

#include "bench/support/figures.h"
#include "bench/support/points.h"
#include "spool/power_cut_vfs.h"
#include "support/mosquitto.h"
#include "support/process.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 50;

using benchutil::CpuSeconds;
using benchutil::LoadAverage;
using benchutil::Report;
using benchutil::Seconds;

using benchutil::MakePoint;

spool::Record record(std::int64_t i) {
  const int device = static_cast<int>(i % kDevices);
  const std::int64_t time = 1700000000000 + i;
  return {"dev" + std::to_string(device), "data/bench/dev" + std::to_string(device),
          driver::WritePayload(MakePoint(device, time)).json, time};
}

std::unique_ptr<spool::Store> openStore(const std::string& dir) {
  spool::Store::Options o;
  o.dir = dir;
  o.maxBytes = 0;  // no limit here
  auto s = spool::Store::Open(o);
  if (!s) {
    std::fprintf(stderr, "spool: %s\n", s.error().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

// Plain SQLite: the same rows in one transaction with one prepared statement.
double anchorInsert(const std::vector<spool::Record>& rows, const std::string& dir) {
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/anchor.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(seq INTEGER PRIMARY KEY, "
                   "device BLOB, target BLOB, time INTEGER, payload BLOB)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(device, target, time, payload) VALUES(?, ?, ?, ?)", -1, &s, nullptr);
  const auto t0 = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const auto& r : rows) {
    sqlite3_bind_blob(s, 1, r.device.data(), static_cast<int>(r.device.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, r.target.data(), static_cast<int>(r.target.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 3, r.time);
    sqlite3_bind_blob(s, 4, r.payload.data(), static_cast<int>(r.payload.size()), SQLITE_STATIC);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double rate = static_cast<double>(rows.size()) / Seconds(Clock::now() - t0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rate;
}

std::uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Counts what reaches the broker on data/bench/#.
struct Counter {
  explicit Counter(testsupport::Mosquitto& broker) {
    auto m = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
    if (!m) {
      std::fprintf(stderr, "subscriber: %s\n", m.error().c_str());
      std::exit(1);
    }
    client = std::move(*m);
    // At QoS 1, so that the broker does not drop what a busy subscriber has not taken yet.
    (void)client->Message("data/bench/#", [this](mqtt::Mqtt&, const mqtt::Message&) { ++got; }, 1);
  }
  std::unique_ptr<mqtt::Mqtt> client;
  std::atomic<std::uint64_t> got{0};
};

driver::Identity identity() {
  driver::Identity id;
  id.driverId = "bench";
  id.projectID = "bench";
  return id;
}

std::unique_ptr<driver::app> newApp(testsupport::Mosquitto& broker, std::unique_ptr<spool::Store> store,
                                    int qos = 0) {
  mqtt::Timing timing;
  timing.publish = 2s;
  auto m = mqtt::NewMqtt(broker.host(), broker.port(), "", "", timing);
  if (!m) {
    std::fprintf(stderr, "publisher: %s\n", m.error().c_str());
    std::exit(1);
  }
  driver::Identity id = identity();
  id.mqttQos = qos;
  return std::make_unique<driver::app>(id, logger::NewLogger("error"), std::move(*m), nullptr, nullptr,
                                       std::move(store));
}

void fill(spool::Store& store, std::int64_t points) {
  for (std::int64_t i = 0; i < points; ++i) store.Append(record(i));
  (void)store.Flush();
}

// Replays a filled spool; returns points/s until the subscriber has them all (0: not all came).
double replay(testsupport::Mosquitto& broker, const std::string& dir, std::int64_t points, std::uint64_t* lost,
              int qos = 0) {
  Counter counter(broker);
  const auto t0 = Clock::now();
  auto app = newApp(broker, openStore(dir), qos);  // replay starts at once
  // At least 1,000 points/s, or it counts as failed.
  const bool all = testsupport::wait_until([&] { return counter.got >= static_cast<std::uint64_t>(points); },
                                           std::chrono::seconds(60 + points / 1000));
  const double rate = static_cast<double>(points) / Seconds(Clock::now() - t0);
  testsupport::wait_until([&] { return false; }, 1s);  // late duplicates, if any
  if (lost) *lost = points > static_cast<std::int64_t>(counter.got) ? points - counter.got : 0;
  return all ? rate : 0;
}

struct Cut {
  double oldestLostMs = 0;  // 0: nothing lost
  std::uint64_t lost = 0;
};

// One power cut at a random moment 2-4 s into appending 500 points/s (and, `replaying`, draining
// the spool as a replay does), then the store opened on what the disk kept.
Cut cutOnce(testsupport::PowerCutVfs& vfs, bool replaying, std::mt19937_64& random) {
  testsupport::TempDir dir;
  spool::Store::Options o(vfs.name());
  o.dir = dir.file("spool");
  o.maxBytes = 0;
  auto opened = spool::Store::Open(o);
  auto store = std::move(*opened);
  std::mutex mutex;
  std::vector<Clock::time_point> appendedAt;  // by point number
  std::int64_t taken = -1;                    // the newest point a replay read (and may have deleted)
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    auto next = Clock::now();
    for (std::int64_t i = 0; !stop.load(); ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        appendedAt.push_back(Clock::now());
      }
      store->Append(record(i));
      next += 2ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::thread replayer([&] {
    while (replaying && !stop.load()) {
      auto rows = store->Oldest(100);
      if (rows && !rows->empty()) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          taken = rows->back().record.time - 1700000000000;
        }
        (void)store->RemoveThrough(rows->back().seq);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(2000ms + std::chrono::milliseconds(random() % 2000));
  vfs.CutNow();
  const auto cutAt = Clock::now();
  stop = true;
  producer.join();
  replayer.join();
  store.reset();
  vfs.PowerOn(random);
  auto reopened = spool::Store::Open(o);
  auto rows = (*reopened)->Oldest(1u << 30);
  std::vector<bool> present(appendedAt.size(), false);
  for (const auto& r : *rows) present[static_cast<std::size_t>(r.record.time - 1700000000000)] = true;
  Cut cut;
  for (std::size_t n = static_cast<std::size_t>(taken + 1); n < appendedAt.size() && appendedAt[n] < cutAt; ++n) {
    if (present[n]) continue;
    if (cut.lost++ == 0) cut.oldestLostMs = 1e3 * Seconds(cutAt - appendedAt[n]);
  }
  return cut;
}

void cutFigures(int cuts) {
  testsupport::PowerCutVfs vfs("power-cut", /*syncDisk=*/true);
  std::mt19937_64 random(std::random_device{}());
  const double flushMs = static_cast<double>(spool::Store::Options().flushEvery.count());
  for (bool replaying : {false, true}) {
    std::vector<double> age, ratio, lost;
    for (int c = 0; c < cuts; ++c) {
      const Cut cut = cutOnce(vfs, replaying, random);
      age.push_back(cut.oldestLostMs);
      ratio.push_back(cut.oldestLostMs / flushMs);
      lost.push_back(static_cast<double>(cut.lost));
    }
    std::printf("power cut, %s:\n", replaying ? "beside a replay" : "appending only");
    Report("  oldest point lost, ms", age, "(cut time - its Append)");
    Report("  oldest lost / flush interval", ratio, "");
    Report("  points lost", lost, "(500 points/s)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t points = 100000;
  int runs = 3;
  int outageSeconds = 20;
  bool hour = false;
  int cuts = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--points" && i + 1 < argc) points = std::atoll(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) outageSeconds = std::atoi(argv[++i]);
    else if (a == "--hour") hour = true;
    else if (a == "--cuts" && i + 1 < argc) cuts = std::atoi(argv[++i]);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a file
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  if (cuts > 0) {
    cutFigures(cuts);
    std::printf("load average at end: %s\n", LoadAverage().c_str());
    return 0;
  }
  std::vector<spool::Record> rows;
  rows.reserve(static_cast<std::size_t>(points));
  for (std::int64_t i = 0; i < points; ++i) rows.push_back(record(i));
  std::printf("points per run: %lld, payload %zu bytes\n", static_cast<long long>(points), rows[0].payload.size());

  std::vector<double> write, anchor, ratio, bytesFile, bytesCounted;
  for (int r = 0; r < runs; ++r) {
    testsupport::TempDir dir;
    auto store = openStore(dir.file("spool"));
    const auto t0 = Clock::now();
    for (const auto& row : rows) store->Append(row);
    (void)store->Flush();
    write.push_back(static_cast<double>(points) / Seconds(Clock::now() - t0));
    bytesFile.push_back(static_cast<double>(fileSize(dir.file("spool/spool.db")) + fileSize(dir.file("spool/spool.db-wal"))) /
                        static_cast<double>(points));
    bytesCounted.push_back(static_cast<double>(store->Bytes()) / static_cast<double>(points));
    anchor.push_back(anchorInsert(rows, dir.path()));
    ratio.push_back(write.back() / anchor.back());
  }
  Report("write points/s", write, "(goal >= 20000)");
  Report("anchor sqlite inserts/s", anchor, "");
  Report("write / anchor", ratio, "");
  Report("bytes/point on disk", bytesFile, "(db + wal)");
  Report("bytes/point counted", bytesCounted, "(against buffer.maxBytes)");

  testsupport::Mosquitto broker;
  std::vector<double> rep, live, repRatio;
  for (int r = 0; r < runs; ++r) {
    testsupport::TempDir dir;
    {
      auto store = openStore(dir.file("spool"));
      fill(*store, points);
    }
    rep.push_back(replay(broker, dir.file("spool"), points, nullptr));
    // Anchor: live WritePoints of as many points, no spool.
    Counter counter(broker);
    auto app = newApp(broker, nullptr);
    const auto t0 = Clock::now();
    for (std::int64_t i = 0; i < points; ++i) {
      (void)app->WritePoints(MakePoint(static_cast<int>(i % kDevices), 1700000000000 + i));
    }
    testsupport::wait_until([&] { return counter.got >= static_cast<std::uint64_t>(points); }, 10min);
    live.push_back(static_cast<double>(points) / Seconds(Clock::now() - t0));
    repRatio.push_back(rep.back() / live.back());
  }
  Report("replay points/s", rep, "(goal >= 5000; 0 = not all arrived)");
  Report("anchor live points/s", live, "");
  Report("replay / live", repRatio, "");

  // 500 points/s with the broker gone: the process's CPU.
  std::vector<double> cpu;
  for (int r = 0; r < runs; ++r) {
    testsupport::TempDir dir;
    auto app = newApp(broker, openStore(dir.file("spool")));
    broker.stop();
    const double c0 = CpuSeconds();
    const auto t0 = Clock::now();
    auto next = t0;
    for (std::int64_t i = 0; i < 500LL * outageSeconds; ++i) {
      (void)app->WritePoints(MakePoint(static_cast<int>(i % kDevices), 1700000000000 + i));
      next += 2ms;
      std::this_thread::sleep_until(next);  // 500 points/s
    }
    cpu.push_back(100.0 * (CpuSeconds() - c0) / Seconds(Clock::now() - t0));
    app.reset();
    broker.start();
  }
  Report("outage cpu % of a core", cpu, "(500 points/s, broker gone)");

  if (hour) {
    const std::int64_t n = 1800000;
    testsupport::TempDir dir;
    const auto t0 = Clock::now();
    {
      auto store = openStore(dir.file("spool"));
      fill(*store, n);
    }
    std::printf("hour: %lld points spooled in %.1f s, %.1f bytes/point on disk\n", static_cast<long long>(n),
                Seconds(Clock::now() - t0),
                static_cast<double>(fileSize(dir.file("spool/spool.db")) + fileSize(dir.file("spool/spool.db-wal"))) /
                    static_cast<double>(n));
    std::uint64_t lost = 0;
    const double rate = replay(broker, dir.file("spool"), n, &lost, 1);  // QoS 1: nothing lost on the way
    std::printf("hour: replayed at %.1f points/s, lost %llu\n", rate, static_cast<unsigned long long>(lost));
  }
  std::printf("load average at end: %s\n", LoadAverage().c_str());
  return 0;
}
