// Registry store over one SQLite file. Several processes share it: writes run
// in immediate transactions and every connection waits on a busy timeout.
#include "platform/registry.h"

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {
namespace {

// Keeps a tree of keys with typed values in two tables and answers with Windows-style status
// codes. Calls that need the store pass a lambda to Store::Run, which takes a process-wide mutex,
// gets a usable connection from Ensure and runs the lambda on it. A RegKey holds no database
// resource, just an open flag, a root and a normalised path, so another process can delete the key
// under it. Reads with no store file yield kStoreEmpty, which each reader turns into its own code
// for nothing there. Open or Create must succeed before a handle can read or write values.
constexpr int kBusyTimeoutMs = 10000;
constexpr LSTATUS kErrorBusy = 170;  // ERROR_BUSY
// Internal: the store file does not exist, so nothing is in it.
constexpr LSTATUS kStoreEmpty = -1;

// Runs on every writable open, hence IF NOT EXISTS. NOCASE makes Software and SOFTWARE one key,
// folding ASCII letters only. No constraint ties vals to keys, so setters check for the key and
// key deletion must clear both tables.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " root INTEGER NOT NULL, path TEXT NOT NULL COLLATE NOCASE,"
    " PRIMARY KEY(root, path)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS vals("
    " root INTEGER NOT NULL, path TEXT NOT NULL COLLATE NOCASE,"
    " name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(root, path, name)) WITHOUT ROWID;";

// The low byte is the primary code. Connections here report extended codes, so 261 (5 + 256) masks
// to 5, SQLITE_BUSY, and still counts as busy.
LSTATUS MapSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kErrorBusy;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
      return ERROR_BADDB;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// Splits on '\' and drops empty components, so "A\\B\" names the key A\B.
std::string NormalisePath(const std::string& path) {
  std::string out;
  std::string part;
  // One pass beyond the last character flushes the final component. A path of separators alone
  // gives an empty string, which callers treat as the root itself.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      if (!part.empty()) {
        if (!out.empty()) out += '\\';
        out += part;
        part.clear();
      }
    } else {
      part += path[i];
    }
  }
  return out;
}

// Owns one prepared statement for its scope. A failed prepare leaves st_ null and its code in rc_;
// the binders then do nothing and Step returns that code, so callers check one result for both
// stages.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  int prepare_rc() const { return rc_; }
  Stmt& Int(int i, long long v) {
    if (st_) sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& Text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the bind, so temporaries may be passed.
    if (st_) sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Blob(int i, const void* data, DWORD size) {
    static const char kNothing = 0;
    // A null pointer would bind SQL NULL and break the NOT NULL rule on data, so an empty value
    // points at a dummy byte with length 0.
    if (st_) sqlite3_bind_blob(st_, i, size ? data : &kNothing, static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return st_ ? sqlite3_step(st_) : rc_; }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
};

std::string ColumnText(sqlite3_stmt* st, int col) {
  // Fetched before the byte count because this call may convert the column, and the count must
  // match the converted text.
  const unsigned char* p = sqlite3_column_text(st, col);
  int n = sqlite3_column_bytes(st, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

class Store {
 public:
  // Runs fn(db) with the store open; a write runs inside one immediate
  // transaction that is rolled back when fn fails.
  template <typename Fn>
  LSTATUS Run(bool write, Fn fn) {
    // Held while fn runs too, as it guards a connection opened without SQLite's own mutex. It is
    // not recursive, so fn must use the db it is given and not call Run.
    std::lock_guard<std::mutex> lock(mu_);
    LSTATUS st = Ensure(write);
    if (st != ERROR_SUCCESS) return st;
    if (!write) return fn(db_);
    // Taking the write lock up front means a check inside fn, such as KeyExists, still holds when
    // fn writes.
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return MapSqlite(rc);
    st = fn(db_);
    if (st == ERROR_SUCCESS) {
      rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return ERROR_SUCCESS;
      st = MapSqlite(rc);
    }
    // Also reached when COMMIT fails: a busy commit leaves the transaction open, and the next
    // BEGIN on this cached connection would then fail.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return st;
  }

 private:
  // Makes db_ fit the current path, process and access mode. A new connection is cached only once
  // it is usable; failure paths close the local handle and leave db_ null.
  LSTATUS Ensure(bool write) {
    std::string path = RegistryStorePath();
    pid_t pid = getpid();
    std::error_code ec;
    bool exists = std::filesystem::exists(path, ec);
    // Beyond a changed path or a fork, a vanished file forces a reopen, since writes would go to
    // the unlinked one. So does a write on a read-only connection, in case the file has become
    // writable.
    if (db_ && (path != path_ || pid != pid_ || !exists || (write && readonly_))) {
      // A connection inherited across fork belongs to the parent: leave it be.
      if (pid == pid_) sqlite3_close_v2(db_);
      db_ = nullptr;
    }
    if (db_) return ERROR_SUCCESS;
    if (!exists && !write) return kStoreEmpty;

    // A read of a missing file has returned above, so only a write can create it.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (exists ? 0 : SQLITE_OPEN_CREATE);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // A file that can't be opened for writing may still be readable. The failed handle is closed
    // first because sqlite3_open_v2 usually returns one even on error.
    if (rc != SQLITE_OK && exists) {
      sqlite3_close_v2(db);
      db = nullptr;
      rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    }
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db);
      return ERROR_REGISTRY_IO_FAILED;
    }
    sqlite3_extended_result_codes(db, 1);
    // Set before the schema runs, as that may already have to wait for another process.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    bool readonly = sqlite3_db_readonly(db, "main") == 1;
    if (!readonly) {
      rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
      // The open can succeed and the schema still be refused as read-only; that demotes the
      // connection instead of failing the call.
      if ((rc & 0xFF) == SQLITE_READONLY) {
        readonly = true;
      } else if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return MapSqlite(rc);
      }
    }
    if (readonly) {
      // Tables can't be created on a read-only connection, so both must already exist. Otherwise a
      // read sees an empty store and a write is denied.
      Stmt st(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('keys','vals')");
      rc = st.Step();
      if (rc != SQLITE_ROW) {
        LSTATUS err = MapSqlite(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
        // st is still alive; sqlite3_close_v2 permits that and frees the connection once st is
        // finalized on return.
        sqlite3_close_v2(db);
        return err;
      }
      bool has_tables = sqlite3_column_int(st.get(), 0) == 2;
      if (!has_tables) {
        sqlite3_close_v2(db);
        return write ? ERROR_ACCESS_DENIED : kStoreEmpty;
      }
    }
    if (write && readonly) {
      sqlite3_close_v2(db);
      return ERROR_ACCESS_DENIED;
    }
    db_ = db;
    path_ = path;
    pid_ = pid;
    readonly_ = readonly;
    return ERROR_SUCCESS;
  }

  std::mutex mu_;
  sqlite3* db_ = nullptr;
  std::string path_;
  // Process that opened db_; a different getpid() reveals a fork since then.
  pid_t pid_ = 0;
  bool readonly_ = false;
};

Store& TheStore() {
  static Store* store = new Store;  // lives until the process ends
  return *store;
}

bool ValidRoot(HKEY root) { return root == HKEY_LOCAL_MACHINE || root == HKEY_CURRENT_USER; }

LSTATUS KeyExists(sqlite3* db, HKEY root, const std::string& path) {
  // A root has no row and always exists.
  if (path.empty()) return ERROR_SUCCESS;
  Stmt st(db, "SELECT 1 FROM keys WHERE root=?1 AND path=?2");
  int rc = st.Int(1, root).Text(2, path).Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  return MapSqlite(rc);
}

// Direct sub-key names of path, in name order.
LSTATUS SubKeys(sqlite3* db, HKEY root, const std::string& path, std::vector<std::string>* out) {
  // Comparing with the separator included means that for A the row A\B matches but AB does not.
  // Deeper descendants match too and are filtered out in the loop.
  Stmt st(db,
          "SELECT path FROM keys WHERE root=?1 AND (?2='' OR substr(path,1,length(?2)+1)=(?2||'\\') COLLATE NOCASE)"
          " ORDER BY path");
  st.Int(1, root).Text(2, path);
  // For A\B skip is 4, so A\B\C leaves C, while A\B\C\D leaves C\D and is dropped for its
  // separator.
  size_t skip = path.empty() ? 0 : path.size() + 1;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    std::string p = ColumnText(st.get(), 0);
    if (p.size() <= skip) continue;
    std::string rest = p.substr(skip);
    if (rest.find('\\') == std::string::npos) out->push_back(rest);
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc);
}

LSTATUS Exec(Stmt& st) {
  int rc = st.Step();
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : MapSqlite(rc);
}

}  // namespace

// Evaluated on every store access, so a changed variable takes effect on the next call. The last
// fallback is relative to the working directory.
std::string RegistryStorePath() {
  const char* env = std::getenv(kRegistryPathEnv);
  if (env && *env) return env;
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "registry.db";
  buf[n] = '\0';
  return (std::filesystem::path(buf).parent_path() / "registry.db").string();
}

RegKey::RegKey(RegKey&& other) noexcept { *this = std::move(other); }

// The target needs no release, as a handle owns no connection. Closing the source leaves one open
// handle.
RegKey& RegKey::operator=(RegKey&& other) noexcept {
  open_ = other.open_;
  root_ = other.root_;
  path_ = std::move(other.path_);
  other.open_ = false;
  return *this;
}

void RegKey::Close() {
  open_ = false;
  path_.clear();
}

LSTATUS RegKey::Open(HKEY root, const std::string& path) {
  // A failed Open thus leaves the handle closed, not on its former key.
  Close();
  if (!ValidRoot(root)) return ERROR_INVALID_HANDLE;
  std::string p = NormalisePath(path);
  LSTATUS st = ERROR_SUCCESS;
  // A root skips the lookup and opens even when no store file exists.
  if (!p.empty()) {
    st = TheStore().Run(false, [&](sqlite3* db) -> LSTATUS { return KeyExists(db, root, p); });
    if (st == kStoreEmpty) st = ERROR_FILE_NOT_FOUND;
  }
  if (st != ERROR_SUCCESS) return st;
  open_ = true;
  root_ = root;
  path_ = p;
  return ERROR_SUCCESS;
}

LSTATUS RegKey::Create(HKEY root, const std::string& path) {
  Close();
  if (!ValidRoot(root)) return ERROR_INVALID_HANDLE;
  std::string p = NormalisePath(path);
  LSTATUS st = TheStore().Run(true, [&](sqlite3* db) -> LSTATUS {
    // Inserts ancestors first. For A\B\C pos goes 1, 3, npos, giving A, A\B and the whole path. An
    // empty path breaks at once and adds no row. OR IGNORE keeps existing keys and their spelling.
    for (size_t pos = 0; pos != std::string::npos;) {
      pos = p.find('\\', pos + 1);
      std::string prefix = p.substr(0, pos);
      if (prefix.empty()) break;
      Stmt ins(db, "INSERT OR IGNORE INTO keys(root, path) VALUES(?1, ?2)");
      ins.Int(1, root).Text(2, prefix);
      LSTATUS s = Exec(ins);
      if (s != ERROR_SUCCESS) return s;
    }
    return ERROR_SUCCESS;
  });
  if (st != ERROR_SUCCESS) return st;
  open_ = true;
  root_ = root;
  path_ = p;
  return ERROR_SUCCESS;
}

// Null data asks for type and length alone. The value may grow before a second call fetches it, so
// callers must still expect ERROR_MORE_DATA.
LSTATUS RegKey::Query(const std::string& name, DWORD* type, void* data, DWORD* size) const {
  if (!open_) return ERROR_INVALID_HANDLE;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  LSTATUS st = TheStore().Run(false, [&](sqlite3* db) -> LSTATUS {
    Stmt q(db, "SELECT type, data FROM vals WHERE root=?1 AND path=?2 AND name=?3");
    int rc = q.Int(1, root_).Text(2, path_).Text(3, name).Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return MapSqlite(rc);
    DWORD t = static_cast<DWORD>(sqlite3_column_int64(q.get(), 0));
    const void* blob = sqlite3_column_blob(q.get(), 1);
    DWORD need = static_cast<DWORD>(sqlite3_column_bytes(q.get(), 1));
    if (type) *type = t;
    if (!size) return ERROR_SUCCESS;
    if (!data) {
      *size = need;
      return ERROR_SUCCESS;
    }
    // A 12-byte value with *size 8 sets *size to 12 and copies nothing, though type is already
    // filled in.
    if (*size < need) {
      *size = need;
      return ERROR_MORE_DATA;
    }
    // SQLite returns a null pointer for a zero-length blob, which memcpy must not receive.
    if (need) std::memcpy(data, blob, need);
    *size = need;
    return ERROR_SUCCESS;
  });
  return st == kStoreEmpty ? ERROR_FILE_NOT_FOUND : st;
}

LSTATUS RegKey::Set(const std::string& name, DWORD type, const void* data, DWORD size) {
  if (!open_) return ERROR_INVALID_HANDLE;
  if (!data && size) return ERROR_INVALID_PARAMETER;
  // The bind takes a signed int length, which a larger size would not fit.
  if (size > static_cast<DWORD>(INT_MAX)) return ERROR_INVALID_PARAMETER;
  return TheStore().Run(true, [&](sqlite3* db) -> LSTATUS {
    LSTATUS s = KeyExists(db, root_, path_);
    // The key may have been deleted since the handle was opened; inserting anyway would leave a
    // value under no key.
    if (s == ERROR_FILE_NOT_FOUND) return ERROR_KEY_DELETED;
    if (s != ERROR_SUCCESS) return s;
    // REPLACE also drops a row whose name differs only in case, so the new spelling is kept.
    Stmt ins(db, "INSERT OR REPLACE INTO vals(root, path, name, type, data) VALUES(?1,?2,?3,?4,?5)");
    ins.Int(1, root_).Text(2, path_).Text(3, name).Int(4, type).Blob(5, data, size);
    return Exec(ins);
  });
}

LSTATUS RegKey::DeleteValue(const std::string& name) {
  if (!open_) return ERROR_INVALID_HANDLE;
  return TheStore().Run(true, [&](sqlite3* db) -> LSTATUS {
    Stmt del(db, "DELETE FROM vals WHERE root=?1 AND path=?2 AND name=?3");
    del.Int(1, root_).Text(2, path_).Text(3, name);
    LSTATUS s = Exec(del);
    if (s != ERROR_SUCCESS) return s;
    // Counts the rows of the DELETE just run. Zero covers a missing value and a missing key alike.
    return sqlite3_changes(db) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

// A failure at one entry undoes those before it. If a name occurs twice, the later entry wins.
LSTATUS RegKey::SetValues(const std::vector<RegValue>& values) {
  if (!open_) return ERROR_INVALID_HANDLE;
  for (const RegValue& v : values) {
    if (v.data.size() > static_cast<std::size_t>(INT_MAX)) return ERROR_INVALID_PARAMETER;
  }
  return TheStore().Run(true, [&](sqlite3* db) -> LSTATUS {
    LSTATUS s = KeyExists(db, root_, path_);
    if (s == ERROR_FILE_NOT_FOUND) return ERROR_KEY_DELETED;
    if (s != ERROR_SUCCESS) return s;
    for (const RegValue& v : values) {
      Stmt ins(db, "INSERT OR REPLACE INTO vals(root, path, name, type, data) VALUES(?1,?2,?3,?4,?5)");
      ins.Int(1, root_).Text(2, path_).Text(3, v.name).Int(4, v.type).Blob(5, v.data.data(),
                                                                            static_cast<DWORD>(v.data.size()));
      s = Exec(ins);
      if (s != ERROR_SUCCESS) return s;
    }
    return ERROR_SUCCESS;
  });
}

// Unlike in DeleteValue, a name with no row is not an error. A failed statement rolls back the
// earlier deletions.
LSTATUS RegKey::DeleteValues(const std::vector<std::string>& names) {
  if (!open_) return ERROR_INVALID_HANDLE;
  return TheStore().Run(true, [&](sqlite3* db) -> LSTATUS {
    for (const std::string& name : names) {
      Stmt del(db, "DELETE FROM vals WHERE root=?1 AND path=?2 AND name=?3");
      del.Int(1, root_).Text(2, path_).Text(3, name);
      LSTATUS s = Exec(del);
      if (s != ERROR_SUCCESS) return s;
    }
    return ERROR_SUCCESS;
  });
}

LSTATUS RegKey::QueryAll(std::vector<RegValue>* values) const {
  if (!open_) return ERROR_INVALID_HANDLE;
  if (!values) return ERROR_INVALID_PARAMETER;
  // Cleared before reading, so a store with no file gives success and an empty list.
  values->clear();
  // One statement reads one snapshot of the store.
  LSTATUS st = TheStore().Run(false, [&](sqlite3* db) -> LSTATUS {
    Stmt q(db, "SELECT name, type, data FROM vals WHERE root=?1 AND path=?2 ORDER BY name");
    q.Int(1, root_).Text(2, path_);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      RegValue v;
      v.name = ColumnText(q.get(), 0);
      v.type = static_cast<DWORD>(sqlite3_column_int64(q.get(), 1));
      const void* blob = sqlite3_column_blob(q.get(), 2);
      const int n = sqlite3_column_bytes(q.get(), 2);
      if (blob && n > 0) v.data.assign(static_cast<const char*>(blob), static_cast<std::size_t>(n));
      values->push_back(std::move(v));
    }
    return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc);
  });
  return st == kStoreEmpty ? ERROR_SUCCESS : st;
}

// Rebuilds the list on each call, so index counts against the current store: with A, B and C,
// deleting A after reading index 0 makes index 1 return C.
LSTATUS RegKey::EnumKey(DWORD index, std::string* name) const {
  if (!open_) return ERROR_INVALID_HANDLE;
  if (!name) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> subs;
  LSTATUS st = TheStore().Run(false, [&](sqlite3* db) -> LSTATUS { return SubKeys(db, root_, path_, &subs); });
  if (st == kStoreEmpty) return ERROR_NO_MORE_ITEMS;
  if (st != ERROR_SUCCESS) return st;
  if (index >= subs.size()) return ERROR_NO_MORE_ITEMS;
  *name = subs[index];
  return ERROR_SUCCESS;
}

LSTATUS RegKey::EnumValue(DWORD index, std::string* name, DWORD* type) const {
  if (!open_) return ERROR_INVALID_HANDLE;
  if (!name) return ERROR_INVALID_PARAMETER;
  LSTATUS st = TheStore().Run(false, [&](sqlite3* db) -> LSTATUS {
    // Uses the same order as QueryAll; OFFSET skips index rows, and running past the last one ends
    // the enumeration.
    Stmt q(db, "SELECT name, type FROM vals WHERE root=?1 AND path=?2 ORDER BY name LIMIT 1 OFFSET ?3");
    int rc = q.Int(1, root_).Text(2, path_).Int(3, index).Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return MapSqlite(rc);
    *name = ColumnText(q.get(), 0);
    if (type) *type = static_cast<DWORD>(sqlite3_column_int64(q.get(), 1));
    return ERROR_SUCCESS;
  });
  return st == kStoreEmpty ? ERROR_NO_MORE_ITEMS : st;
}

LSTATUS DeleteRegKey(HKEY root, const std::string& path) {
  if (!ValidRoot(root)) return ERROR_INVALID_HANDLE;
  std::string p = NormalisePath(path);
  if (p.empty()) return ERROR_ACCESS_DENIED;
  return TheStore().Run(true, [&](sqlite3* db) -> LSTATUS {
    LSTATUS s = KeyExists(db, root, p);
    if (s != ERROR_SUCCESS) return s;
    std::vector<std::string> subs;
    s = SubKeys(db, root, p, &subs);
    if (s != ERROR_SUCCESS) return s;
    // Removing a parent row would leave its children out of reach of EnumKey, so the caller must
    // delete them first or use DeleteRegTree.
    if (!subs.empty()) return ERROR_ACCESS_DENIED;
    Stmt dv(db, "DELETE FROM vals WHERE root=?1 AND path=?2");
    dv.Int(1, root).Text(2, p);
    s = Exec(dv);
    if (s != ERROR_SUCCESS) return s;
    Stmt dk(db, "DELETE FROM keys WHERE root=?1 AND path=?2");
    dk.Int(1, root).Text(2, p);
    return Exec(dk);
  });
}

LSTATUS DeleteRegTree(HKEY root, const std::string& path) {
  if (!ValidRoot(root)) return ERROR_INVALID_HANDLE;
  std::string p = NormalisePath(path);
  LSTATUS st = TheStore().Run(true, [&](sqlite3* db) -> LSTATUS {
    LSTATUS s = KeyExists(db, root, p);
    if (s != ERROR_SUCCESS) return s;
    // The key itself (kept when it is the root) and everything below it.
    const char* below = "(?2='' OR path=?2 OR substr(path,1,length(?2)+1)=(?2||'\\') COLLATE NOCASE)";
    // For A\B, substr takes 4 characters, so A\B\C matches and the sibling A\BC does not. An empty
    // path selects all rows of the root.
    std::string dv_sql = std::string("DELETE FROM vals WHERE root=?1 AND ") + below;
    std::string dk_sql = std::string("DELETE FROM keys WHERE root=?1 AND ") + below;
    Stmt dv(db, dv_sql.c_str());
    dv.Int(1, root).Text(2, p);
    s = Exec(dv);
    if (s != ERROR_SUCCESS) return s;
    Stmt dk(db, dk_sql.c_str());
    dk.Int(1, root).Text(2, p);
    return Exec(dk);
  });
  return st;
}

}  // namespace platform
