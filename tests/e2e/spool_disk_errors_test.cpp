// Disk errors under the spool of the running driver process. The driver runs under libfiu's
// preload (fiu-run -x), which fails POSIX calls on command while the process runs (fiu-ctrl), with
// the errno a full disk, a failing disk or an exhausted quota gives. With the broker away, so that
// every point goes to the spool, the spool's disk fails in turn where it can: the rename that moves
// a broken spool file aside, then the writes, then the syncs; the broker comes back while the disk
// still fails, then the disk works again. The driver keeps running, says what failed, and every
// point it measured reaches the broker exactly as it was measured.
//
// Only the calls the spool's disk work goes through are failed: rename (moving a broken file
// aside), pwrite (SQLite writes its database and WAL with pwrite64) and fdatasync (its syncs).
// Plain write is left alone: a failure point hits every descriptor of the process, and the MQTT
// client cancels its waits with write() on an eventfd, so failing it would test those wake-ups
// rather than the disk.

#include "e2e/two_devices.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>

namespace {

using namespace std::chrono_literals;
using testsupport::MqttSubscriber;
using e2e::MeasuredPoints;
using e2e::Point;

constexpr const char* kFiuRun = "/usr/bin/fiu-run";
constexpr const char* kFiuCtrl = "/usr/bin/fiu-ctrl";

// Sends one fiu-ctrl command to the driver; true when it was taken.
bool Control(const std::string& fifoPrefix, pid_t pid, const std::string& command) {
  testsupport::Process ctrl({kFiuCtrl, "-f", fifoPrefix, "-c", command, std::to_string(pid)});
  return ctrl.wait(10s) == 0;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

struct DiskError {
  const char* name;
  int errnum;
  const char* sqliteSays;  // SQLite's text for a write that failed so
};

void PrintTo(const DiskError& e, std::ostream* out) { *out << e.name; }

class SpoolDiskErrors : public testing::TestWithParam<DiskError> {};

TEST_P(SpoolDiskErrors, ADiskFailingInTurnOnRenameWriteAndSyncLosesNoPoint) {
  if (!std::filesystem::exists(kFiuRun)) GTEST_SKIP() << "fiu-utils is not installed (scripts/setup)";
  const DiskError& fault = GetParam();
  const std::string errnum = std::to_string(fault.errnum);
  const std::string strerror = std::generic_category().message(fault.errnum);

  e2e::TwoDevices rig;
  ASSERT_TRUE(rig.ok());
  testsupport::Mosquitto& broker = rig.broker;
  const testsupport::TempDir& work = rig.work;
  // A spool file left broken by an earlier run, and a rename that fails from the start.
  const std::string spool = work.file("data/spool");
  std::filesystem::create_directories(spool);
  testsupport::write_file(spool + "/spool.db", std::string(8192, 'x'));
  const std::string fifo = work.file("fiu");
  testsupport::Process driver({kFiuRun, "-x", "-f", fifo, "-c", "enable name=posix/io/dir/rename,failinfo=" + errnum,
                               MRD_DRIVER, "--project", "p"},
                              {.working_dir = work.path(), .output_file = work.file("driver.log")});
  const auto log = [&] { return testsupport::read_file(work.file("driver.log")); };
  const auto fail = [&](const char* call, bool on) {
    const std::string command =
        on ? std::string("enable name=") + call + ",failinfo=" + errnum : std::string("disable name=") + call;
    ASSERT_TRUE(Control(fifo, driver.pid(), command)) << command;
  };
  // The broken file cannot be moved aside: the spool starts in memory.
  ASSERT_TRUE(testsupport::wait_until([&] { return log().find("缓存目录不可用,数据暂存内存") != std::string::npos; }, 20s))
      << log();
  EXPECT_NE(log().find("cannot move it aside: " + strerror), std::string::npos) << log();
  // Renames work again: at its next try the spool moves the broken file aside and is on disk.
  fail("posix/io/dir/rename", false);
  ASSERT_TRUE(testsupport::wait_until([&] { return log().find("缓存目录恢复可用,") != std::string::npos; }, 20s)) << log();
  EXPECT_NE(log().find("缓存文件无法使用,已移至./data/spool/spool.db.broken-"), std::string::npos) << log();
  ASSERT_TRUE(testsupport::wait_until([&] { return rig.subscriber->messages().size() >= 4; }, 20s)) << log();

  std::map<Point, std::string> arrived;
  const auto collect = [&](MqttSubscriber& sub) {
    for (const auto& m : sub.messages()) {
      if (auto p = spooltest::ReadPoint(m.payload)) arrived[*p] = m.payload;
    }
  };
  broker.stop();
  collect(*rig.subscriber);
  rig.subscriber.reset();
  // Waits for `n` more polls (they go on while the disk fails).
  const auto polls = [&](std::size_t n) {
    const std::size_t from = MeasuredPoints(log()).size();
    return testsupport::wait_until([&] { return MeasuredPoints(log()).size() >= from + n; }, 20s);
  };

  // Writes fail: the points wait in memory, and the spool says why.
  const std::string kept = "条数据暂存内存";
  fail("posix/io/rw/pwrite", true);
  ASSERT_TRUE(testsupport::wait_until([&] { return Count(log(), kept) >= 1; }, 20s)) << log();
  EXPECT_NE(log().find(std::string("写入缓存错误,") + fault.sqliteSays + ","), std::string::npos) << log();
  ASSERT_TRUE(polls(4)) << log();

  // Writes work again: the next flush writes what waited (the WAL grows).
  const std::uintmax_t wal = SizeOf(spool + "/spool.db-wal");
  fail("posix/io/rw/pwrite", false);
  ASSERT_TRUE(testsupport::wait_until([&] { return SizeOf(spool + "/spool.db-wal") > wal; }, 20s)) << log();

  // Syncs fail: a batch whose sync fails waits in memory as one that could not be written, and the
  // new run of failures is said again.
  fail("posix/io/sync/fdatasync", true);
  ASSERT_TRUE(testsupport::wait_until([&] { return Count(log(), kept) >= 2; }, 20s)) << log();
  EXPECT_EQ(Count(log(), "写入缓存错误,disk I/O error,"), std::string(fault.sqliteSays) == "disk I/O error" ? 2u : 1u)
      << log();
  ASSERT_TRUE(polls(4)) << log();

  // The broker is back while syncs still fail: the held points wait for the disk, and the replay,
  // tried again every second, says so once.
  ASSERT_TRUE(broker.start()) << broker.log();
  MqttSubscriber after(broker, "data/#");
  ASSERT_TRUE(after.ready());
  ASSERT_TRUE(testsupport::wait_until([&] { return log().find("读取缓存错误,disk I/O error") != std::string::npos; }, 30s))
      << log();
  ASSERT_TRUE(polls(6)) << log();
  EXPECT_EQ(Count(log(), "读取缓存错误,"), 1u) << log();
  EXPECT_TRUE(driver.running());
  fail("posix/io/sync/fdatasync", false);

  // Every point measured before, during and after the faults arrives, byte for byte as measured.
  const auto missing = [&] {
    collect(after);
    std::size_t n = 0;
    for (const auto& [point, payload] : MeasuredPoints(log())) n += arrived.count(point) == 0 ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(testsupport::wait_until([&] { return missing() == 0; }, 40s));
  const std::string text = log();
  for (const auto& [point, payload] : MeasuredPoints(text)) {
    const auto got = arrived.find(point);
    if (got == arrived.end()) {
      ADD_FAILURE() << "never arrived: " << point.first << " at " << point.second;
    } else {
      EXPECT_EQ(got->second, payload);
    }
  }
  // Nothing was given up: memory held every point the disk refused. Each run of failures was said
  // once.
  EXPECT_EQ(text.find("丢弃"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "写入缓存错误,"), 2u) << text;
  EXPECT_TRUE(driver.running()) << text;
  driver.signal(SIGTERM);
  EXPECT_EQ(driver.wait(10s), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Errnos, SpoolDiskErrors,
                         testing::Values(DiskError{"ENOSPC", ENOSPC, "database or disk is full"},
                                         DiskError{"EIO", EIO, "disk I/O error"},
                                         DiskError{"EDQUOT", EDQUOT, "disk I/O error"}),
                         [](const testing::TestParamInfo<DiskError>& info) { return std::string(info.param.name); });

}  // namespace
