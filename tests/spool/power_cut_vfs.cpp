/*
 * Simulates a disk that loses power underneath SQLite by wrapping the default VFS. Each named file
 * that is not deleted on close gets an in-memory Image, keyed by device and inode and shared by
 * every handle on that inode. Reads, writes, truncations and sizes go to the Image, and writes and
 * truncations are queued as Changes while the power is on. Sync replays that queue onto the real
 * file, and after a cut it does nothing. PowerOn settles every queued Change at random, puts back
 * files deleted after the cut, and forgets all Images. Locks and shared memory go straight to the
 * real VFS, and all shared state sits behind mutex_.
 */
#include "spool/power_cut_vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// The unit in which PowerOn tears a write: each aligned 512-byte piece lands or not on its own.
constexpr sqlite3_int64 kSector = 512;

// pwrite may write fewer bytes than asked, so this loops until all are written. It returns false
// on an error or a write that makes no progress, and by then part of the data may already be on
// disk.
bool write_all(int fd, const char* data, std::size_t n, sqlite3_int64 offset) {
  while (n > 0) {
    const ssize_t done = ::pwrite(fd, data, n, offset);
    if (done <= 0) return false;
    data += done;
    n -= static_cast<std::size_t>(done);
    offset += done;
  }
  return true;
}

}  // namespace

// What SQLite holds for an open file: our part first, the real VFS's file right behind it.
struct PowerCutVfs::File {
  // Must be the first member: as_file casts SQLite's sqlite3_file pointer straight to File.
  sqlite3_file base;
  PowerCutVfs* owner;
  Image* image;  // null: passed through untouched (a temporary file)
  // The images_ key, kept so Close can erase the Image without another stat.
  Key key;

  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + RealOffset()); }
  // The real VFS's file lives right after File, rounded up to 16 bytes; if sizeof(File) were 40 it
  // would start at 48. szOsFile reserves both, so SQLite allocates them as one block.
  static constexpr std::size_t RealOffset() { return (sizeof(File) + 15) / 16 * 16; }
};

namespace {

PowerCutVfs::File* as_file(sqlite3_file* f) { return reinterpret_cast<PowerCutVfs::File*>(f); }

}  // namespace

// real_ is whichever VFS is the default at construction. Construction throws if there is none or
// if registering fails.
PowerCutVfs::PowerCutVfs(std::string name, bool syncDisk)
    : name_(std::move(name)), syncDisk_(syncDisk), real_(sqlite3_vfs_find(nullptr)) {
  if (real_ == nullptr) throw std::runtime_error("no default SQLite VFS");
  // Version 2 so that SQLite calls xCurrentTimeInt64; the version 3 system-call hooks stay zeroed.
  vfs_.iVersion = 2;
  vfs_.szOsFile = static_cast<int>(File::RealOffset()) + real_->szOsFile;
  vfs_.mxPathname = real_->mxPathname;
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = Open;
  vfs_.xDelete = Delete;
  vfs_.xAccess = Access;
  vfs_.xFullPathname = FullPathname;
  vfs_.xRandomness = Randomness;
  vfs_.xSleep = Sleep;
  vfs_.xCurrentTime = CurrentTime;
  vfs_.xGetLastError = GetLastError;
  vfs_.xCurrentTimeInt64 = CurrentTimeInt64;

  methods_.iVersion = 2;  // shared memory, no memory mapping
  methods_.xClose = Close;
  methods_.xRead = Read;
  methods_.xWrite = Write;
  methods_.xTruncate = Truncate;
  methods_.xSync = Sync;
  methods_.xFileSize = FileSize;
  methods_.xLock = Lock;
  methods_.xUnlock = Unlock;
  methods_.xCheckReservedLock = CheckReservedLock;
  methods_.xFileControl = FileControl;
  methods_.xSectorSize = SectorSize;
  methods_.xDeviceCharacteristics = DeviceCharacteristics;
  methods_.xShmMap = ShmMap;
  methods_.xShmLock = ShmLock;
  methods_.xShmBarrier = ShmBarrier;
  methods_.xShmUnmap = ShmUnmap;
  if (sqlite3_vfs_register(&vfs_, 0) != SQLITE_OK) throw std::runtime_error("cannot register VFS " + name_);
}

// Unregisters first so no new file can open, then closes the descriptor of each remaining Image.
PowerCutVfs::~PowerCutVfs() {
  sqlite3_vfs_unregister(&vfs_);
  for (auto& [key, image] : images_) ::close(image.fd);
}

// Restarts the count. With ArmCut(3), two operations are counted normally and the third sets cut_
// and is not recorded. An earlier cut stays in force, and n of 0 disarms.
void PowerCutVfs::ArmCut(std::uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  ops_ = 0;
  cutAt_ = n;
}

void PowerCutVfs::CutNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  cut_ = true;
}

bool PowerCutVfs::Cut() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cut_;
}

// Counts only while armed. Once cut_ is set it stays set until PowerOn.
bool PowerCutVfs::powered() {
  if (cut_) return false;
  if (cutAt_ != 0 && ++ops_ >= cutAt_) cut_ = true;
  return !cut_;
}

// For each queued Change, in recorded order, random() % 3 picks the outcome: 0 drops it, 1 applies
// it whole, and 2 tears a write. Later Changes can therefore overwrite earlier ones. A fixed seed
// with the same queue gives the same result.
PowerCutVfs::Landed PowerCutVfs::PowerOn(std::mt19937_64& random) {
  std::lock_guard<std::mutex> lock(mutex_);
  Landed landed;
  for (auto& [key, image] : images_) {
    if (image.open > 0) throw std::logic_error("PowerOn with a file open");
    for (const Change& c : image.unsynced) {
      const auto choice = random() % 3;
      if (choice == 0) {
        ++landed.dropped;
        continue;
      }
      // A truncation cannot tear: both choice 1 and choice 2 apply it and count it as whole.
      if (c.truncate) {
        (void)::ftruncate(image.fd, c.offset);
        ++landed.whole;
        continue;
      }
      if (choice == 1) {
        write_all(image.fd, c.bytes.data(), c.bytes.size(), c.offset);
        ++landed.whole;
        continue;
      }
      // Torn: each sector the write touches lands or not on its own.
      ++landed.torn;
      const sqlite3_int64 end = c.offset + static_cast<sqlite3_int64>(c.bytes.size());
      for (sqlite3_int64 at = c.offset; at < end;) {
        // For a 1000-byte write at 300, the pieces are 300–512, 512–1024 and 1024–1300, and each
        // takes its own random() % 2.
        const sqlite3_int64 next = std::min(end, (at / kSector + 1) * kSector);
        if (random() % 2 == 0) {
          write_all(image.fd, c.bytes.data() + (at - c.offset), static_cast<std::size_t>(next - at), at);
        }
        at = next;
      }
    }
    // The unlinked inode is still reachable through image.fd, so its current bytes can be copied
    // back under the deleted name.
    if (!image.restore.empty()) {
      // Deleted after the cut: what the disk holds comes back under its name.
      std::string bytes;
      char block[65536];
      ssize_t n;
      // Reads 64 KiB at a time until pread returns 0 or fails.
      for (sqlite3_int64 at = 0; (n = ::pread(image.fd, block, sizeof block, at)) > 0; at += n) bytes.append(block, static_cast<std::size_t>(n));
      // O_TRUNC: a file created under that name since the cut is overwritten by the restored
      // bytes.
      const int fd = ::open(image.restore.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        write_all(fd, bytes.data(), bytes.size(), 0);
        ::close(fd);
      }
    }
    ::close(image.fd);
  }
  // Forgetting every Image is what makes the next Open read each file afresh from the real file.
  images_.clear();
  ops_ = 0;
  cutAt_ = 0;
  cut_ = false;
  return landed;
}

// Looks the path up by its inode, so a file reached under another name finds the same Image.
// Returns null if the path does not exist or no Image is known for it.
PowerCutVfs::Image* PowerCutVfs::imageOf(const char* path) {
  struct stat st{};
  if (path == nullptr || ::stat(path, &st) != 0) return nullptr;
  auto it = images_.find({st.st_dev, st.st_ino});
  return it == images_.end() ? nullptr : &it->second;
}

int PowerCutVfs::Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* self = static_cast<PowerCutVfs*>(vfs->pAppData);
  File* f = as_file(file);
  // Kept null until the real open succeeds, so that SQLite does not call xClose on a failed open.
  f->base.pMethods = nullptr;
  const int rc = self->real_->xOpen(self->real_, name, f->real(), flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  f->base.pMethods = &self->methods_;
  f->owner = self;
  f->image = nullptr;
  // Unnamed and delete-on-close files get no Image, and every method passes them straight through.
  if (name == nullptr || (flags & SQLITE_OPEN_DELETEONCLOSE) != 0) return SQLITE_OK;

  struct stat st{};
  // The stat follows the real open, so the file exists and its inode can serve as the key.
  if (::stat(name, &st) != 0) {
    f->real()->pMethods->xClose(f->real());
    f->base.pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  f->key = {st.st_dev, st.st_ino};
  // A second handle on the same inode shares the first one's Image and its queued Changes.
  auto [it, made] = self->images_.try_emplace(f->key);
  Image& image = it->second;
  if (made) {
    image.fd = ::open(name, O_RDWR | O_CLOEXEC);
    image.bytes.resize(static_cast<std::size_t>(st.st_size));
    // The first open loads the whole file, and the read must return exactly st_size bytes or the
    // open fails.
    if (image.fd < 0 || ::pread(image.fd, image.bytes.data(), image.bytes.size(), 0) != st.st_size) {
      if (image.fd >= 0) ::close(image.fd);
      self->images_.erase(it);
      f->real()->pMethods->xClose(f->real());
      f->base.pMethods = nullptr;
      return SQLITE_CANTOPEN;
    }
  }
  // The open count tells Close and Delete whether any handle still uses the Image.
  ++image.open;
  f->image = &image;
  return SQLITE_OK;
}

int PowerCutVfs::Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  auto* self = static_cast<PowerCutVfs*>(vfs->pAppData);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    struct stat st{};
    // After a cut, an existing file keeps an Image, created here with its own descriptor if none
    // exists, so that PowerOn can restore it. The real unlink still runs below.
    if (self->cut_ && ::stat(name, &st) == 0) {
      // Without power the unlink does not reach the disk either (SQLite deletes a WAL it has just
      // checkpointed: the checkpoint may not have landed), but the process no longer sees the
      // file. Its image keeps the inode; PowerOn puts it back under its name.
      auto [it, made] = self->images_.try_emplace(Key{st.st_dev, st.st_ino});
      if (made) it->second.fd = ::open(name, O_RDWR | O_CLOEXEC);
      if (it->second.fd < 0) {
        self->images_.erase(it);
        return SQLITE_IOERR_DELETE;
      }
      it->second.restore = name;
      it->second.unlinked = false;  // kept until PowerOn
    } else if (::stat(name, &st) == 0) {
      auto it = self->images_.find({st.st_dev, st.st_ino});
      if (it != self->images_.end()) {
        if (it->second.open > 0) {
          it->second.unlinked = true;
        } else {
          ::close(it->second.fd);
          self->images_.erase(it);
        }
      }
    }
  }
  // Every branch that does not fail reaches the real delete.
  return self->real_->xDelete(self->real_, name, syncDir);
}

int PowerCutVfs::Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  auto* self = static_cast<PowerCutVfs*>(vfs->pAppData);
  // Only existence is answered from the Image. An empty Image counts as missing, which matches the
  // real VFS; other checks pass through.
  if (flags == SQLITE_ACCESS_EXISTS) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    // The real VFS counts an empty file as missing; the size is the one the process sees.
    if (const Image* image = self->imageOf(name); image != nullptr) {
      *out = image->bytes.empty() ? 0 : 1;
      return SQLITE_OK;
    }
  }
  return self->real_->xAccess(self->real_, name, flags, out);
}

// This and the next five simply forward to the default VFS.
int PowerCutVfs::FullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  auto* real = static_cast<PowerCutVfs*>(vfs->pAppData)->real_;
  return real->xFullPathname(real, name, n, out);
}

int PowerCutVfs::Randomness(sqlite3_vfs* vfs, int n, char* out) {
  auto* real = static_cast<PowerCutVfs*>(vfs->pAppData)->real_;
  return real->xRandomness(real, n, out);
}

int PowerCutVfs::Sleep(sqlite3_vfs* vfs, int microseconds) {
  auto* real = static_cast<PowerCutVfs*>(vfs->pAppData)->real_;
  return real->xSleep(real, microseconds);
}

int PowerCutVfs::CurrentTime(sqlite3_vfs* vfs, double* out) {
  auto* real = static_cast<PowerCutVfs*>(vfs->pAppData)->real_;
  return real->xCurrentTime(real, out);
}

int PowerCutVfs::GetLastError(sqlite3_vfs* vfs, int n, char* out) {
  auto* real = static_cast<PowerCutVfs*>(vfs->pAppData)->real_;
  return real->xGetLastError(real, n, out);
}

int PowerCutVfs::CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  auto* real = static_cast<PowerCutVfs*>(vfs->pAppData)->real_;
  return real->xCurrentTimeInt64(real, out);
}

int PowerCutVfs::Close(sqlite3_file* file) {
  File* f = as_file(file);
  if (f->image != nullptr) {
    std::lock_guard<std::mutex> lock(f->owner->mutex_);
    Image& image = *f->image;
    // The Image is erased only at the last close of an unlinked file. Otherwise it outlives the
    // close, and its queued Changes still wait for a Sync or for PowerOn.
    if (--image.open == 0 && image.unlinked) {
      ::close(image.fd);
      f->owner->images_.erase(f->key);
    }
  }
  return f->real()->pMethods->xClose(f->real());
}

int PowerCutVfs::Read(sqlite3_file* file, void* out, int n, sqlite3_int64 offset) {
  File* f = as_file(file);
  if (f->image == nullptr) return f->real()->pMethods->xRead(f->real(), out, n, offset);
  std::lock_guard<std::mutex> lock(f->owner->mutex_);
  const std::string& bytes = f->image->bytes;
  const auto size = static_cast<sqlite3_int64>(bytes.size());
  // With a 100-byte Image, reading 64 bytes at offset 80 copies 20 bytes and zero-fills 44, and
  // SQLite expects that short-read code.
  const sqlite3_int64 have = offset >= size ? 0 : std::min<sqlite3_int64>(n, size - offset);
  if (have > 0) std::memcpy(out, bytes.data() + offset, static_cast<std::size_t>(have));
  if (have == n) return SQLITE_OK;
  std::memset(static_cast<char*>(out) + have, 0, static_cast<std::size_t>(n - have));
  return SQLITE_IOERR_SHORT_READ;
}

int PowerCutVfs::Write(sqlite3_file* file, const void* data, int n, sqlite3_int64 offset) {
  File* f = as_file(file);
  if (f->image == nullptr) return f->real()->pMethods->xWrite(f->real(), data, n, offset);
  std::lock_guard<std::mutex> lock(f->owner->mutex_);
  std::string& bytes = f->image->bytes;
  const auto end = static_cast<std::size_t>(offset) + static_cast<std::size_t>(n);
  // A write past the end fills the gap with zeros. For example, 10 bytes at offset 4096 on an
  // empty Image give a size of 4106.
  if (bytes.size() < end) bytes.resize(end, '\0');
  std::memcpy(bytes.data() + offset, data, static_cast<std::size_t>(n));
  // After the cut the process still sees its own writes; the disk never gets them.
  if (f->owner->powered()) {
    f->image->unsynced.push_back({false, offset, std::string(static_cast<const char*>(data), static_cast<std::size_t>(n))});
  }
  return SQLITE_OK;
}

int PowerCutVfs::Truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = as_file(file);
  if (f->image == nullptr) return f->real()->pMethods->xTruncate(f->real(), size);
  std::lock_guard<std::mutex> lock(f->owner->mutex_);
  // Grows with zeros or shrinks. The Change's offset holds the new size.
  f->image->bytes.resize(static_cast<std::size_t>(size), '\0');
  if (f->owner->powered()) f->image->unsynced.push_back({true, size, {}});
  return SQLITE_OK;
}

int PowerCutVfs::Sync(sqlite3_file* file, int flags) {
  File* f = as_file(file);
  if (f->image == nullptr) return f->real()->pMethods->xSync(f->real(), flags);
  std::lock_guard<std::mutex> lock(f->owner->mutex_);
  // After the cut, a sync reports success without reaching the disk, just as SQLite would see a
  // sync cut short.
  if (!f->owner->powered()) return SQLITE_OK;
  Image& image = *f->image;
  for (const Change& c : image.unsynced) {
    const bool done = c.truncate ? ::ftruncate(image.fd, c.offset) == 0
                                 : write_all(image.fd, c.bytes.data(), c.bytes.size(), c.offset);
    // Changes are replayed in order. On a failure the queue stays whole, so a later Sync starts
    // again from the first Change.
    if (!done) return SQLITE_IOERR_FSYNC;
  }
  image.unsynced.clear();
  // A real fdatasync is made only when syncDisk_ is set.
  if (f->owner->syncDisk_ && ::fdatasync(image.fd) != 0) return SQLITE_IOERR_FSYNC;
  return SQLITE_OK;
}

int PowerCutVfs::FileSize(sqlite3_file* file, sqlite3_int64* out) {
  File* f = as_file(file);
  if (f->image == nullptr) return f->real()->pMethods->xFileSize(f->real(), out);
  std::lock_guard<std::mutex> lock(f->owner->mutex_);
  *out = static_cast<sqlite3_int64>(f->image->bytes.size());
  return SQLITE_OK;
}

// Locks are real, so connections through this VFS coordinate as they would on the default one.
int PowerCutVfs::Lock(sqlite3_file* file, int level) {
  sqlite3_file* real = as_file(file)->real();
  return real->pMethods->xLock(real, level);
}

int PowerCutVfs::Unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = as_file(file)->real();
  return real->pMethods->xUnlock(real, level);
}

int PowerCutVfs::CheckReservedLock(sqlite3_file* file, int* out) {
  sqlite3_file* real = as_file(file)->real();
  return real->pMethods->xCheckReservedLock(real, out);
}

int PowerCutVfs::FileControl(sqlite3_file* file, int op, void* arg) {
  File* f = as_file(file);
  // A size hint may grow the real file behind the image's back; it is only a hint.
  if (f->image != nullptr && op == SQLITE_FCNTL_SIZE_HINT) return SQLITE_OK;
  return f->real()->pMethods->xFileControl(f->real(), op, arg);
}

int PowerCutVfs::SectorSize(sqlite3_file* file) {
  sqlite3_file* real = as_file(file)->real();
  return real->pMethods->xSectorSize(real);
}

int PowerCutVfs::DeviceCharacteristics(sqlite3_file* file) {
  sqlite3_file* real = as_file(file)->real();
  return real->pMethods->xDeviceCharacteristics(real);
}

// The wal-index lives in the real shared memory and is never subject to a cut.
int PowerCutVfs::ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* real = as_file(file)->real();
  return real->pMethods->xShmMap(real, region, size, extend, out);
}

int PowerCutVfs::ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = as_file(file)->real();
  return real->pMethods->xShmLock(real, offset, n, flags);
}

void PowerCutVfs::ShmBarrier(sqlite3_file* file) {
  sqlite3_file* real = as_file(file)->real();
  real->pMethods->xShmBarrier(real);
}

int PowerCutVfs::ShmUnmap(sqlite3_file* file, int deleteFlag) {
  sqlite3_file* real = as_file(file)->real();
  return real->pMethods->xShmUnmap(real, deleteFlag);
}

}  // namespace testsupport
