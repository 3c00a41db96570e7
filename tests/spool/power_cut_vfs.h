#pragma once
// An SQLite VFS that simulates a disk losing power. It wraps the default VFS: files, locks and
// shared memory are real, but what a file holds is kept in memory, and only a sync puts it on the
// real file ("the disk"). Every write and truncation since a file's last sync is kept apart; at a
// cut they stop reaching even memory's view of the disk, and at PowerOn each of them, in order,
// is dropped, made whole, or torn (some of its 512-byte sectors land, others keep the old bytes),
// chosen by the caller's random source. Real syncs are never made: the real file is the disk.
//
// Open a database through it by its name (sqlite3_open_v2's zVfs). Thread-safe.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace testsupport {

class PowerCutVfs {
 public:
  // Registers the VFS as `name` (never the default). `syncDisk`: a sync also syncs the real file,
  // so that it takes the time a real one takes (for figures; tests leave it off).
  explicit PowerCutVfs(std::string name, bool syncDisk = false);
  // Unregisters it; every file opened through it must be closed.
  ~PowerCutVfs();
  PowerCutVfs(const PowerCutVfs&) = delete;
  PowerCutVfs& operator=(const PowerCutVfs&) = delete;

  const std::string& name() const { return name_; }

  // The power goes right before the `n`-th write, truncation or sync from now (n ≥ 1).
  void ArmCut(std::uint64_t n);
  // The power goes now.
  void CutNow();
  // Whether the power is gone.
  bool Cut() const;

  // What PowerOn did with the writes that were not synced.
  struct Landed {
    std::uint64_t dropped = 0, whole = 0, torn = 0;
  };
  // Power back: what was not synced lands, or not, or in part (see above); every file is then read
  // afresh from the disk. Call with every file closed.
  Landed PowerOn(std::mt19937_64& random);

  // SQLite's handle of a file opened through the VFS.
  struct File;

 private:
  struct Change {
    bool truncate = false;
    sqlite3_int64 offset = 0;  // a truncation: the new size
    std::string bytes;
  };
  // One file (by inode, so a file renamed keeps its own changes) as the process sees it.
  struct Image {
    int fd = -1;               // the real file, for syncs and PowerOn
    std::string bytes;         // what reads return
    std::vector<Change> unsynced;
    int open = 0;              // files open on it
    bool unlinked = false;     // deleted while open: forgotten at its last close
    std::string restore;       // deleted after the cut: put back under this name at PowerOn
  };
  using Key = std::pair<dev_t, ino_t>;

  // Counts a write, truncation or sync; false once the power is gone. Caller holds mutex_.
  bool powered();
  Image* imageOf(const char* path);  // null when not known; caller holds mutex_

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags);
  static int Delete(sqlite3_vfs* vfs, const char* name, int syncDir);
  static int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out);
  static int FullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out);
  static int Randomness(sqlite3_vfs* vfs, int n, char* out);
  static int Sleep(sqlite3_vfs* vfs, int microseconds);
  static int CurrentTime(sqlite3_vfs* vfs, double* out);
  static int GetLastError(sqlite3_vfs* vfs, int n, char* out);
  static int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out);

  static int Close(sqlite3_file* file);
  static int Read(sqlite3_file* file, void* out, int n, sqlite3_int64 offset);
  static int Write(sqlite3_file* file, const void* data, int n, sqlite3_int64 offset);
  static int Truncate(sqlite3_file* file, sqlite3_int64 size);
  static int Sync(sqlite3_file* file, int flags);
  static int FileSize(sqlite3_file* file, sqlite3_int64* out);
  static int Lock(sqlite3_file* file, int level);
  static int Unlock(sqlite3_file* file, int level);
  static int CheckReservedLock(sqlite3_file* file, int* out);
  static int FileControl(sqlite3_file* file, int op, void* arg);
  static int SectorSize(sqlite3_file* file);
  static int DeviceCharacteristics(sqlite3_file* file);
  static int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out);
  static int ShmLock(sqlite3_file* file, int offset, int n, int flags);
  static void ShmBarrier(sqlite3_file* file);
  static int ShmUnmap(sqlite3_file* file, int deleteFlag);

  const std::string name_;
  const bool syncDisk_;
  sqlite3_vfs* const real_;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};

  mutable std::mutex mutex_;           // guards everything below
  std::map<Key, Image> images_;
  std::uint64_t ops_ = 0;              // writes, truncations and syncs since ArmCut
  std::uint64_t cutAt_ = 0;            // 0: not armed
  bool cut_ = false;
};

}  // namespace testsupport
