/*
 * Tests a Windows-style registry kept in a single file, whose path comes from an environment
 * variable that the fixture points into a fresh folder. A write creates the file and missing
 * parent keys, while opening a key in a missing store creates nothing; failures come back as
 * Windows status codes, with 0 for success. WriteDword and ReadDword use a new key handle for each
 * call, so tests can call them from several threads or processes and after the file was replaced.
 * Names ignore case, and a write of several values is seen whole or not at all.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using platform::DeleteRegKey;
using platform::DeleteRegTree;
using platform::RegKey;
using platform::RegistryStorePath;
using platform::kRegistryPathEnv;

namespace {

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<testsupport::TempDir>("noviq_reg");
    dir_ = tmp_->path();
    UseStore(dir_ / "registry.db");
  }
  void TearDown() override { tmp_.reset(); }
  // Also called inside a test to move to another path before any key is opened. The last argument
  // of setenv lets the new path replace the one already set.
  void UseStore(const fs::path& p) {
    db_ = p;
    setenv(kRegistryPathEnv, p.c_str(), 1);
  }
  std::unique_ptr<testsupport::TempDir> tmp_;
  fs::path dir_;
  fs::path db_;
};

// Create also accepts a key that exists, so repeated writes to one path work. The first failing
// status is returned.
LSTATUS WriteDword(const std::string& path, const std::string& name, DWORD v) {
  RegKey k;
  LSTATUS st = k.Create(HKEY_LOCAL_MACHINE, path);
  return st ? st : k.Set(name, REG_DWORD, &v, sizeof v);
}

// Returns -100 when the value is found but is not a 4-byte REG_DWORD, which keeps that case apart
// from the status codes the tests expect.
LSTATUS ReadDword(const std::string& path, const std::string& name, DWORD* v) {
  RegKey k;
  LSTATUS st = k.Open(HKEY_LOCAL_MACHINE, path);
  if (st) return st;
  DWORD type = 0, size = sizeof *v;
  st = k.Query(name, &type, v, &size);
  if (st == 0 && (type != REG_DWORD || size != 4)) return -100;
  return st;
}

TEST_F(RegistryStoreTest, PathFollowsTheEnvironment) { EXPECT_EQ(RegistryStorePath(), db_.string()); }

TEST_F(RegistryStoreTest, OpenOfMissingKeyFailsAndCreatesNothing) {
  RegKey k;
  EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ"), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(k.IsOpen());
  EXPECT_FALSE(fs::exists(db_));  // reading never creates the store
}

TEST_F(RegistryStoreTest, CreateMakesParentsAndKeysIgnoreCase) {
  ASSERT_EQ(WriteDword("SOFTWARE\\NOVIQ\\Platform\\EyeTrack", "EyeTrackSelectedIdx", 3), 0);
  RegKey k;
  // The parents were never created by name, so opening them shows that Create made each level of
  // the path.
  EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, "software\\noviq"), 0);
  EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Platform"), 0);
  DWORD v = 0;
  // Differs from the written path in case and by a trailing backslash, and still has to find the
  // same value.
  EXPECT_EQ(ReadDword("software\\NOVIQ\\PLATFORM\\eyetrack\\", "eyetrackselectedidx", &v), 0);
  EXPECT_EQ(v, 3u);
  // Each root has its own tree: the path exists under HKEY_LOCAL_MACHINE only.
  EXPECT_EQ(k.Open(HKEY_CURRENT_USER, "SOFTWARE\\NOVIQ"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryStoreTest, QueryReportsTypeSizeAndMoreData) {
  RegKey k;
  ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log"), 0);
  ASSERT_EQ(k.Set("NQSERVER", REG_SZ, "1285", 4), 0);  // no NUL stored
  const unsigned char bin[] = {0, 1, 2, 0xFF};
  ASSERT_EQ(k.Set("blob", REG_BINARY, bin, sizeof bin), 0);
  ASSERT_EQ(k.Set("none", REG_NONE, nullptr, 0), 0);

  // A null buffer asks for the type and the size only, so a caller can learn how much room is
  // needed.
  DWORD type = 99, size = 0;
  EXPECT_EQ(k.Query("NQSERVER", &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 4u);

  char small[2] = {'x', 'x'};
  // Two bytes cannot hold the four stored ones. The call fails but sets size to 4, enough for a
  // second try.
  size = sizeof small;
  EXPECT_EQ(k.Query("NQSERVER", &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);

  char buf[16];
  // The filler makes the fifth byte visible: "1285z" proves that the data arrives without an added
  // terminator.
  std::memset(buf, 'z', sizeof buf);
  size = sizeof buf;
  EXPECT_EQ(k.Query("nqserver", &type, buf, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(buf, 5), "1285z");

  unsigned char out[8];
  size = sizeof out;
  EXPECT_EQ(k.Query("blob", &type, out, &size), 0);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(0, std::memcmp(out, bin, sizeof bin));

  // Query overwrites size with the length of the value, so it must be set to the buffer's capacity
  // again before each call.
  size = sizeof out;
  EXPECT_EQ(k.Query("none", &type, out, &size), 0);
  EXPECT_EQ(type, REG_NONE);
  EXPECT_EQ(size, 0u);

  EXPECT_EQ(k.Query("absent", &type, out, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(k.Query("blob", &type, out, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryStoreTest, SetReplacesValueAndType) {
  ASSERT_EQ(WriteDword("K", "v", 7), 0);
  RegKey k;
  ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, "K"), 0);
  // "V" names the same value as "v", so this replaces the number, its type and its length instead
  // of adding a second value.
  ASSERT_EQ(k.Set("V", REG_SZ, "abc", 3), 0);
  DWORD type = 0, size = 0;
  EXPECT_EQ(k.Query("v", &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 3u);
}

TEST_F(RegistryStoreTest, DeleteValueKeyAndTree) {
  ASSERT_EQ(WriteDword("A\\B\\C", "x", 1), 0);
  ASSERT_EQ(WriteDword("A\\B", "y", 2), 0);
  ASSERT_EQ(WriteDword("AB", "z", 3), 0);  // shares a prefix, not a parent
  RegKey k;
  ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, "A\\B"), 0);
  EXPECT_EQ(k.DeleteValue("y"), 0);
  EXPECT_EQ(k.DeleteValue("y"), ERROR_FILE_NOT_FOUND);

  // The key's own value is gone, but C still lies below it, and only DeleteRegTree removes a key
  // together with its sub-keys.
  EXPECT_EQ(DeleteRegKey(HKEY_LOCAL_MACHINE, "A\\B"), ERROR_ACCESS_DENIED);  // has a sub-key
  EXPECT_EQ(DeleteRegKey(HKEY_LOCAL_MACHINE, "a\\b\\c"), 0);
  EXPECT_EQ(DeleteRegKey(HKEY_LOCAL_MACHINE, "A\\B\\C"), ERROR_FILE_NOT_FOUND);
  DWORD v = 5;
  EXPECT_EQ(ReadDword("A\\B\\C", "x", &v), ERROR_FILE_NOT_FOUND);

  // A write through a handle whose key was deleted fails as on Windows.
  ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, "A\\B"), 0);
  EXPECT_EQ(DeleteRegTree(HKEY_LOCAL_MACHINE, "A"), 0);
  DWORD one = 1;
  // The handle is still open, but its key A\B went away with the tree of A, and the write must not
  // bring it back.
  EXPECT_EQ(k.Set("w", REG_DWORD, &one, 4), ERROR_KEY_DELETED);
  EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, "A"), ERROR_FILE_NOT_FOUND);
  // Deleting the tree of A has to stop at the path separator; matching on the bare letter would
  // have removed AB as well.
  EXPECT_EQ(ReadDword("AB", "z", &v), 0);
  EXPECT_EQ(v, 3u);
}

TEST_F(RegistryStoreTest, EnumeratesSubKeysAndValues) {
  // Deep lies two levels down, so enumerating S has to give Beta once and leave Deep out.
  ASSERT_EQ(WriteDword("S\\Beta\\Deep", "d", 1), 0);
  ASSERT_EQ(WriteDword("S\\alpha", "a", 1), 0);
  ASSERT_EQ(WriteDword("S", "v2", 1), 0);
  ASSERT_EQ(WriteDword("S", "V1", 1), 0);
  RegKey k;
  ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, "S"), 0);
  std::vector<std::string> keys;
  std::string name;
  for (DWORD i = 0; k.EnumKey(i, &name) == 0; ++i) keys.push_back(name);
  // Sorted without regard to case; by byte value "Beta" would come before "alpha".
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "Beta"}));
  std::vector<std::string> vals;
  DWORD type = 0;
  for (DWORD i = 0; k.EnumValue(i, &name, &type) == 0; ++i) vals.push_back(name);
  EXPECT_EQ(vals, (std::vector<std::string>{"V1", "v2"}));
  // Two sub-keys have the indexes 0 and 1, so 2 is the first past the end, which is also what
  // stops the loops above.
  EXPECT_EQ(k.EnumKey(2, &name), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryStoreTest, ClosedHandleIsRefused) {
  RegKey k;
  DWORD size = 0;
  EXPECT_EQ(k.Query("x", nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(k.Set("x", REG_NONE, nullptr, 0), ERROR_INVALID_HANDLE);
  // 7 is none of the root keys, so the open fails before the path matters.
  EXPECT_EQ(k.Open(static_cast<HKEY>(7), "A"), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryStoreTest, MissingFolderGivesStatusCodes) {
  UseStore(dir_ / "no" / "such" / "registry.db");
  RegKey k;
  // For a reader a missing folder looks like a missing key. Create reports an I/O failure instead,
  // and it does not make the folder.
  EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(k.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ"), ERROR_REGISTRY_IO_FAILED);
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(RegistryStoreTest, DamagedStoreGivesBadDb) {
  {
    // The inner scope closes the stream, so all the junk is in the file before the registry opens
    // it.
    std::ofstream f(db_, std::ios::binary);
    std::string junk(8192, '\x5A');
    f << "not a database at all" << junk;
  }
  RegKey k;
  EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ"), ERROR_BADDB);
  EXPECT_EQ(k.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ"), ERROR_BADDB);
  DWORD v = 0;
  EXPECT_EQ(ReadDword("SOFTWARE", "x", &v), ERROR_BADDB);
}

TEST_F(RegistryStoreTest, StoreReplacedBetweenCallsIsReopened) {
  ASSERT_EQ(WriteDword("K", "v", 1), 0);
  // On a POSIX system a removed file stays readable through an open descriptor, so a store that
  // kept its old one would still return 1 here.
  fs::remove(db_);
  DWORD v = 0;
  EXPECT_EQ(ReadDword("K", "v", &v), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(WriteDword("K", "v", 2), 0);
  EXPECT_EQ(ReadDword("K", "v", &v), 0);
  EXPECT_EQ(v, 2u);
}

// Runs fn in a child process and returns its exit code.
template <typename Fn>
int InChild(Fn fn) {
  pid_t pid = fork();
  // _exit skips the exit handlers and static destructors copied from the parent, whose work
  // belongs to the parent alone.
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code, so 255 stands for that.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(RegistryStoreTest, ReadOnlyStoreReadsButRefusesWrites) {
  ASSERT_EQ(WriteDword("SOFTWARE\\NOVIQ", "v", 42), 0);
  // The unprivileged child may enter the folder and read the file but may write neither.
  chmod(dir_.c_str(), 0755);
  chmod(db_.c_str(), 0444);
  // As root permissions do not bind: the child drops to an unprivileged user.
  int rc = InChild([] {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Each step returns its own code, 10 to 14, as a failed expectation in the child would not
    // reach the parent's results.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    DWORD v = 0;
    if (ReadDword("SOFTWARE\\NOVIQ", "v", &v) != 0 || v != 42) return 11;
    if (WriteDword("SOFTWARE\\NOVIQ", "v", 1) != ERROR_ACCESS_DENIED) return 12;
    if (WriteDword("SOFTWARE\\Other", "v", 1) != ERROR_ACCESS_DENIED) return 13;
    if (DeleteRegTree(HKEY_LOCAL_MACHINE, "SOFTWARE") != ERROR_ACCESS_DENIED) return 14;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // Confirms that none of the refused writes or the refused delete changed the value.
  DWORD v = 0;
  EXPECT_EQ(ReadDword("SOFTWARE\\NOVIQ", "v", &v), 0);
  EXPECT_EQ(v, 42u);
}

TEST_F(RegistryStoreTest, SeveralProcessesWriteAtOnce) {
  constexpr int kProcs = 6;
  constexpr int kValues = 40;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kValues; ++i) {
        // Every process creates the shared parent too, racing the others.
        std::string key = "SOFTWARE\\NOVIQ\\Proc" + std::to_string(p);
        // The value encodes its writer: process 2 stores 2005 for i = 5, so a value that landed
        // under another process's key would show.
        if (WriteDword(key, "v" + std::to_string(i), static_cast<DWORD>(p * 1000 + i)) != 0) _exit(1);
        if (WriteDword("SOFTWARE\\NOVIQ\\Shared", "last" + std::to_string(p), static_cast<DWORD>(i)) != 0)
          _exit(2);
      }
      // The exit code tells the parent what went wrong: 1 for the process's own key, 2 for the
      // shared one, 0 for neither.
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcs; ++p) {
    for (int i = 0; i < kValues; ++i) {
      DWORD v = 0;
      ASSERT_EQ(ReadDword("SOFTWARE\\NOVIQ\\Proc" + std::to_string(p), "v" + std::to_string(i), &v), 0);
      EXPECT_EQ(v, static_cast<DWORD>(p * 1000 + i));
    }
    DWORD last = 0;
    EXPECT_EQ(ReadDword("SOFTWARE\\NOVIQ\\Shared", "last" + std::to_string(p), &last), 0);
    // Each process has its own name in the shared key, so its last write, 39, must remain however
    // the processes interleave.
    EXPECT_EQ(last, static_cast<DWORD>(kValues - 1));
  }
}

TEST_F(RegistryStoreTest, SeveralThreadsShareTheStore) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(WriteDword("T", "t" + std::to_string(t), static_cast<DWORD>(i)), 0);
        // Only this thread writes this name, so the value must be its own latest one although the
        // others write to the same key.
        DWORD v = 0;
        EXPECT_EQ(ReadDword("T", "t" + std::to_string(t), &v), 0);
        EXPECT_EQ(v, static_cast<DWORD>(i));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace

namespace {

// Compares names with exact case. The marker for an absent name differs from the data the tests
// store, so a missing value fails a comparison with an expected one.
std::string ValueOf(const std::vector<platform::RegValue>& values, const std::string& name) {
  for (const platform::RegValue& v : values) {
    if (v.name == name) return v.data;
  }
  return "<missing>";
}

TEST_F(RegistryStoreTest, SeveralValuesAreWrittenReadAndDeletedTogether) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\DL"), ERROR_SUCCESS);
  // The bytes of the number 1 in little-endian order, passed with an explicit length because they
  // contain zeros.
  ASSERT_EQ(key.Set("Other", REG_DWORD, "\1\0\0\0", 4), ERROR_SUCCESS);
  // The length of 3 keeps the zero byte inside the string; built from the literal alone it would
  // end after "b".
  ASSERT_EQ(key.SetValues({{"SPATH", REG_SZ, "a"}, {"LPATH", REG_SZ, std::string("b\0c", 3)}}), ERROR_SUCCESS);
  std::vector<platform::RegValue> all;
  ASSERT_EQ(key.QueryAll(&all), ERROR_SUCCESS);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "LPATH");  // name order
  EXPECT_EQ(ValueOf(all, "LPATH"), std::string("b\0c", 3));
  // The order is LPATH, Other, SPATH, so index 2 is the second string and the REG_DWORD lies
  // between them.
  EXPECT_EQ(all[2].type, REG_SZ);
  // CPATH was never set, yet the call succeeds, unlike DeleteValue, which reports an absent name.
  ASSERT_EQ(key.DeleteValues({"SPATH", "LPATH", "CPATH"}), ERROR_SUCCESS);
  ASSERT_EQ(key.QueryAll(&all), ERROR_SUCCESS);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "Other");
}

TEST_F(RegistryStoreTest, AReaderNeverSeesHalfOfAWriteOfSeveralValues) {
  RegKey writer;
  ASSERT_EQ(writer.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\DL"), ERROR_SUCCESS);
  // Written before either loop starts, so even the first read finds three equal values.
  ASSERT_EQ(writer.SetValues({{"A", REG_SZ, "0"}, {"B", REG_SZ, "0"}, {"C", REG_SZ, "0"}}), ERROR_SUCCESS);
  std::atomic<bool> stop{false};
  // Each round gives all three values the same number, so a read such as 7, 7, 6 would reveal a
  // partly finished write. Either side can end the run: this thread after round 299, the reader at
  // its first bad read.
  std::thread write([&] {
    for (int i = 1; i < 300 && !stop; ++i) {
      const std::string n = std::to_string(i);
      writer.SetValues({{"A", REG_SZ, n}, {"B", REG_SZ, n}, {"C", REG_SZ, n}});
    }
    stop = true;
  });
  RegKey reader;
  ASSERT_EQ(reader.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\DL"), ERROR_SUCCESS);
  int reads = 0;
  bool whole = true;
  while (!stop && whole) {
    std::vector<platform::RegValue> all;
    whole = reader.QueryAll(&all) == ERROR_SUCCESS && ValueOf(all, "A") == ValueOf(all, "B") &&
            ValueOf(all, "B") == ValueOf(all, "C");
    ++reads;
  }
  // Lets the writer leave early after a failed read. The join must follow before the locals that
  // the thread uses go out of scope.
  stop = true;
  write.join();
  EXPECT_TRUE(whole);
  // Without at least one read the test would have compared nothing.
  EXPECT_GT(reads, 0);
}

}  // namespace
