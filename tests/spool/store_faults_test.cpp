// Faults of the disk under the spool's store: a corrupt file, a folder that cannot be used, a disk
// that refuses writes (a file-size limit on the process, as a full disk looks to it). The store
// keeps working, says what happened, counts true all along, and once the fault clears holds every
// point but those its memory bound dropped, which it counts and names.

#include "spool/store.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using spool::Record;
using spool::Store;

Record point(const std::string& device, std::int64_t time, std::size_t payload = 20) {
  return Record{device, "data/p/" + device, std::string(payload, 'v'), time};
}

std::vector<std::int64_t> times(Store& store) {
  std::vector<std::int64_t> out;
  auto all = store.Oldest(1000000);
  EXPECT_TRUE(all.ok()) << all.error();
  if (all.ok()) {
    for (const auto& r : *all) out.push_back(r.record.time);
  }
  return out;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t t = from; t < to; ++t) out.push_back(t);
  return out;
}

Store::Options options(const std::string& dir) {
  Store::Options o;
  o.dir = dir;
  o.flushEvery = std::chrono::hours(1);  // the tests flush
  return o;
}

TEST(SpoolStoreFaults, ACorruptFileIsMovedAsideAndAFreshOneMade) {
  testsupport::TempDir dir;
  const std::string folder = dir.file("spool");
  std::filesystem::create_directories(folder);
  std::string garbage(8192, '\0');
  std::mt19937 random(7);
  for (char& c : garbage) c = static_cast<char>(random());
  std::ofstream(folder + "/spool.db", std::ios::binary) << garbage;

  testing::internal::CaptureStderr();
  auto store = Store::Open(options(folder));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_TRUE((*store)->Available());

  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("spool.db.broken-", 0) == 0) aside.push_back(entry.path().string());
  }
  ASSERT_EQ(aside.size(), 1u) << log;
  EXPECT_EQ(testsupport::read_file(aside[0]), garbage);  // kept as it was
  EXPECT_NE(log.find("缓存文件无法使用,已移至" + aside[0] + ",新建" + folder + "/spool.db,"), std::string::npos) << log;

  (*store)->Append(point("a", 1));
  ASSERT_TRUE((*store)->Flush().ok());
  EXPECT_EQ(times(**store), std::vector<std::int64_t>{1});
}

// A folder that cannot be made (a file stands where it should be): the store lives in memory within
// its bound, says so, replays from there, and moves to disk once the folder can be made.
TEST(SpoolStoreFaults, AnUnusableFolderKeepsPointsInMemoryUntilItWorks) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("blocked")) << "not a folder";
  const std::string folder = dir.file("blocked") + "/spool";
  Store::Options o = options(folder);
  o.memoryBytes = Store::SizeOf(point("a", 0)) * 8;
  o.reopenEvery = 50ms;
  testing::internal::CaptureStderr();
  auto opened = Store::Open(o);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened.ok()) << opened.error();
  Store& store = **opened;
  EXPECT_FALSE(store.Available());
  EXPECT_FALSE(store.counters().Available());
  EXPECT_NE(log.find("缓存目录不可用,数据暂存内存"), std::string::npos) << log;

  testing::internal::CaptureStderr();
  for (int t = 0; t < 10; ++t) store.Append(point(t % 2 ? "a" : "b", t));
  ASSERT_TRUE(store.Flush().ok());
  // The bound holds eight: the two oldest went, counted.
  EXPECT_EQ(store.Points(), 8u);
  EXPECT_EQ(store.counters().Dropped(), 2u);
  EXPECT_EQ(times(store), range(2, 10));

  std::filesystem::remove(dir.file("blocked"));
  ASSERT_TRUE(testsupport::wait_until([&] { return store.Available(); }, 5s));
  log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(store.counters().Available());
  EXPECT_NE(log.find("缓存目录恢复可用,内存中的8条数据已写入"), std::string::npos) << log;
  store.Append(point("a", 10));
  ASSERT_TRUE(store.Flush().ok());
  EXPECT_EQ(store.Points(), 9u);
  opened->reset();

  auto reopened = Store::Open(options(folder));
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(times(**reopened), range(2, 11));
}

// Writes fail with EFBIG past a file-size limit, as a full disk looks to the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { lift(); }
  void lift() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

// The file is moved aside, and the fresh one cannot be written either: the store lives in memory,
// and the log still says where the broken file went.
TEST(SpoolStoreFaults, AFileMovedAsideIsLoggedEvenWhenNoFreshOneCanBeMade) {
  testsupport::TempDir dir;
  const std::string folder = dir.file("spool");
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/spool.db", std::ios::binary) << std::string(8192, 'x');

  testing::internal::CaptureStderr();
  std::unique_ptr<Store> store;
  {
    FileSizeLimit full(4096);  // not even the fresh file's first WAL frame fits
    auto opened = Store::Open(options(folder));
    ASSERT_TRUE(opened.ok()) << opened.error();
    store = std::move(*opened);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(store->Available());
  std::string aside;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("spool.db.broken-", 0) == 0) aside = entry.path().string();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_NE(log.find("缓存文件无法使用,已移至" + aside + ","), std::string::npos) << log;
  EXPECT_NE(log.find("缓存目录不可用,数据暂存内存"), std::string::npos) << log;
}

TEST(SpoolStoreFaults, AFullDiskLeavesEveryCountTrueAndLosesOnlyWhatTheBoundDrops) {
  testsupport::TempDir dir;
  Store::Options o = options(dir.file("spool"));
  const std::uint64_t size = Store::SizeOf(point("a", 0, 1000));
  o.memoryBytes = size * 150;
  auto opened = Store::Open(o);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Store& store = **opened;
  store.Append(point("a", 0, 1000));
  ASSERT_TRUE(store.Flush().ok());

  testing::internal::CaptureStderr();
  {
    FileSizeLimit full(64 * 1024);
    for (int t = 1; t < 200; ++t) store.Append(point(t % 3 ? "a" : "b", t, 1000));
    EXPECT_FALSE(store.Flush().ok());
    // Nothing was written and nothing counted off: the points wait, and b's next queues behind its own.
    EXPECT_EQ(store.Points(), 151u);
    EXPECT_TRUE(store.AppendBehind("b", "data/p/b", "x", 999));
    EXPECT_EQ(store.Points(), 152u);
    full.lift();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("写入缓存错误,"), std::string::npos) << log;
  // 199 waited for a disk that refused them; the memory bound kept the newest 150 of them and
  // named the rest.
  EXPECT_EQ(store.counters().Dropped(), 49u);
  EXPECT_NE(log.find("缓存写入失败且内存已满,丢弃最早的49条数据:资产 [a] 33条 时间 1 至 49,资产 [b] 16条 时间 3 至 48,"),
            std::string::npos)
      << log;

  ASSERT_TRUE(store.Flush().ok());
  std::vector<std::int64_t> expected = range(0, 1);
  for (std::int64_t t : range(50, 200)) expected.push_back(t);
  expected.push_back(999);
  EXPECT_EQ(times(store), expected);
  EXPECT_EQ(store.Points(), expected.size());
}

}  // namespace
