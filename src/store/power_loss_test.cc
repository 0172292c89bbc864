#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "store/database.h"
#include "store/store.h"

namespace vigla {
namespace {

// A file system that loses what was not synced: SQLite's writes and
// truncations wait in memory until the file is synced, and a power loss
// throws away whatever waits (then nothing more reaches the disk). A
// SIGKILL cannot show this, since the page cache outlives the process.
class LosingVfs {
 public:
  LosingVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.zName = "losing";
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    vfs_.xDelete = &Delete;
    methods_.iVersion = 2;
    methods_.xClose = &Close;
    methods_.xRead = &Read;
    methods_.xWrite = &Write;
    methods_.xTruncate = &Truncate;
    methods_.xSync = &Sync;
    methods_.xFileSize = &FileSize;
    methods_.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return Real(f)->pMethods->xFileControl(Real(f), op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
    };
    methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); };
    // The default for every connection opened from now on.
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~LosingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }

  // Everything not yet synced is gone, and nothing written from now on
  // reaches the disk (the connections still open are closed afterwards).
  void PowerLoss() {
    for (File* file : open_) file->waiting.clear();
    lost_ = true;
  }

 private:
  struct Op {
    bool truncate = false;
    int64_t offset = 0;  // or the size truncated to
    std::string bytes;
  };
  struct File {
    sqlite3_file base;
    LosingVfs* vfs;
    std::vector<Op> waiting;
  };

  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1); }
  static File* Ours(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* self = static_cast<LosingVfs*>(vfs->pAppData);
    File* file = Ours(f);
    int opened = self->real_->xOpen(self->real_, name, Real(f), flags, out_flags);
    if (opened != SQLITE_OK) {
      file->base.pMethods = nullptr;
      return opened;
    }
    new (&file->waiting) std::vector<Op>();
    file->vfs = self;
    file->base.pMethods = &self->methods_;
    self->open_.push_back(file);
    return SQLITE_OK;
  }
  static int Delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    auto* self = static_cast<LosingVfs*>(vfs->pAppData);
    if (self->lost_) return SQLITE_OK;
    return self->real_->xDelete(self->real_, name, sync_dir);
  }
  static int Close(sqlite3_file* f) {
    File* file = Ours(f);
    std::erase(file->vfs->open_, file);
    file->waiting.~vector();
    return Real(f)->pMethods->xClose(Real(f));
  }
  static int64_t RealSize(sqlite3_file* f) {
    sqlite3_int64 size = 0;
    Real(f)->pMethods->xFileSize(Real(f), &size);
    return size;
  }
  static int64_t Size(sqlite3_file* f) {
    int64_t size = RealSize(f);
    for (const Op& op : Ours(f)->waiting) {
      size = op.truncate ? op.offset : std::max<int64_t>(size, op.offset + static_cast<int64_t>(op.bytes.size()));
    }
    return size;
  }
  static int Read(sqlite3_file* f, void* out, int n, sqlite3_int64 offset) {
    auto* bytes = static_cast<char*>(out);
    std::memset(bytes, 0, static_cast<size_t>(n));
    const int64_t real = RealSize(f);
    if (offset < real) {
      const int take = static_cast<int>(std::min<int64_t>(n, real - offset));
      int read = Real(f)->pMethods->xRead(Real(f), bytes, take, offset);
      if (read != SQLITE_OK && read != SQLITE_IOERR_SHORT_READ) return read;
    }
    for (const Op& op : Ours(f)->waiting) {
      if (op.truncate) {
        if (op.offset < offset + n) {
          const int64_t from = std::max<int64_t>(op.offset, offset);
          std::memset(bytes + (from - offset), 0, static_cast<size_t>(offset + n - from));
        }
        continue;
      }
      const int64_t from = std::max<int64_t>(op.offset, offset);
      const int64_t to = std::min<int64_t>(op.offset + static_cast<int64_t>(op.bytes.size()), offset + n);
      if (from < to) std::memcpy(bytes + (from - offset), op.bytes.data() + (from - op.offset), to - from);
    }
    return offset + n <= Size(f) ? SQLITE_OK : SQLITE_IOERR_SHORT_READ;
  }
  static int Write(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
    if (Ours(f)->vfs->lost_) return SQLITE_OK;
    Ours(f)->waiting.push_back(Op{false, offset, std::string(static_cast<const char*>(data), static_cast<size_t>(n))});
    return SQLITE_OK;
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (Ours(f)->vfs->lost_) return SQLITE_OK;
    Ours(f)->waiting.push_back(Op{true, size, {}});
    return SQLITE_OK;
  }
  static int Sync(sqlite3_file* f, int flags) {
    if (Ours(f)->vfs->lost_) return SQLITE_OK;
    for (const Op& op : Ours(f)->waiting) {
      const int done = op.truncate ? Real(f)->pMethods->xTruncate(Real(f), op.offset)
                                   : Real(f)->pMethods->xWrite(Real(f), op.bytes.data(),
                                                               static_cast<int>(op.bytes.size()), op.offset);
      if (done != SQLITE_OK) return done;
    }
    Ours(f)->waiting.clear();
    return Real(f)->pMethods->xSync(Real(f), flags);
  }
  static int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    *size = Size(f);
    return SQLITE_OK;
  }

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::vector<File*> open_;
  bool lost_ = false;
};

const WallTime kLossTime = WallTime(std::chrono::seconds(1735787045));

class PowerLossTest : public ::testing::Test {
 protected:
  TempDir temp_;
  const std::string path_ = JoinPath(temp_.Path(), "vigla.db");
};

// What the choice of synchronous=FULL is for: a commit reported as done
// survives a power loss right after it. With NORMAL, SQLite's default for
// WAL, the same commit is gone (which also shows that the file system
// above really loses what was not synced).
TEST_F(PowerLossTest, ACommitOfTheStoreSurvivesAPowerLossThatNormalWouldNot) {
  struct Case {
    const char* name;
    bool store;  // the store's own settings, or WAL with NORMAL
    bool kept;
  };
  for (const Case& c : {Case{"the store", true, true}, Case{"synchronous=NORMAL", false, false}}) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
    {
      // A first commit, synced by either, so that the second is the last.
      Result<std::unique_ptr<Store>> store = Store::Open(path_, kLossTime);
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE((*store)->Write([](StoreWriter& w) { return w.AddRecent("first"); }).ok());
    }
    {
      LosingVfs vfs;
      if (c.store) {
        Result<std::unique_ptr<Store>> store = Store::Open(path_, kLossTime);
        ASSERT_TRUE(store.has_value()) << store.error().message();
        ASSERT_TRUE((*store)
                        ->Write([](StoreWriter& w) -> Status {
                          Result<bool> added = w.AddSeenKey("accepted", kLossTime);
                          return added ? Status::Ok() : added.error();
                        })
                        .ok());
        vfs.PowerLoss();
      } else {
        Result<Database> db = Database::Open(path_, {});
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE(db->Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL").ok());
        ASSERT_TRUE(db->Exec("INSERT INTO seen_keys (key, accepted) VALUES ('accepted', 1)").ok());
        vfs.PowerLoss();
      }
    }
    Result<std::unique_ptr<Store>> after = Store::Open(path_, kLossTime);
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_EQ((*after)->HasSeenKey("accepted").value_or(!c.kept), c.kept);
  }
}

}  // namespace
}  // namespace vigla
