// An installation folder as the tray's working folder, with its own registry,
// configuration-file keys, a product name and an object storage on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/registry.h"
#include "platform/clock.h"
#include "telvaro/telvaro.h"
#include "testsupport/object_storage.h"
#include "tray/download.h"
#include "tray_test_util.h"

namespace traytest {

constexpr const char* kTestKey = "0123456789abcdef0123456789ABCDEF";
constexpr const char* kTestIv = "fedcba9876543210";

// The stored form of a configuration file: base64 of AES-256-CBC with the keys above.
inline std::string Encipher(const std::string& plain) {
  std::vector<unsigned char> data(AesEncryptedSize(plain.size()) + 16);
  EXPECT_EQ(AesEncrypt(plain.c_str(), kTestKey, kTestIv, data.data(), data.size()), 1);
  const std::size_t n = AesEncryptedSize(plain.size());
  std::vector<char> text(Base64EncodedSize(n));
  EXPECT_GT(Base64Encode(data.data(), n, text.data(), text.size()), 0);
  return text.data();
}

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Md5Of(const std::string& content) {
  testsupport::TempDir d;
  std::ofstream(d.path() / "f", std::ios::binary) << content;
  return Md5HexOfFile(d.path() / "f");
}

class ConfigTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    was_ = fs::current_path();
    fs::current_path(dir_);
    WriteFile(dir_ / "config" / "noviq_keys.ini",
              std::string("[AES]\nconfig_key=") + kTestKey + "\nconfig_iv=" + kTestIv + "\n");
    LoadCryptoKeys(dir_ / "config");
    SetProduct("P7");
  }
  void TearDown() override {
    tray::StopDownloadThread();
    setcb(nullptr);
    ::unsetenv(kTelvaroEndpointEnv);
    fs::current_path(was_);
    TrayTest::TearDown();
  }
  void SetProduct(const std::string& product) {
    RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Version", "Product", product.c_str(),
                   static_cast<DWORD>(product.size()));
  }
  void WriteConfig(const std::string& relative, const std::string& plain) {
    WriteFile(dir_ / relative, Encipher(plain));
  }
  // Starts the storage and the download thread.
  void StartStorage() {
    storage_ = std::make_unique<testsupport::ObjectStorage>();
    ASSERT_TRUE(storage_->Start());
    ::setenv(kTelvaroEndpointEnv, storage_->Endpoint().c_str(), 1);
    ASSERT_EQ(tray::StartDownloadThread(), 0);
  }
  // Queues a download of a fresh object and waits for its end: every request
  // queued before it has been served by then.
  bool DrainQueue() {
    const std::string key = "sentinel/" + std::to_string(++sentinel_);
    storage_->Put(key, "s");
    struct State {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
    };
    auto state = std::make_shared<State>();
    auto finish = [state] {
      std::lock_guard<std::mutex> lock(state->m);
      state->done = true;
      state->cv.notify_all();
    };
    tray::EnqueueDownload(key, (dir_ / "sentinel.bin").string(), "", nullptr,
                          [finish](const std::string&) { finish(); }, finish);
    std::unique_lock<std::mutex> lock(state->m);
    return state->cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return state->done; });
  }
  // GET requests for a key in the storage's access log, once `awaited` are there.
  int Gets(const std::string& key, int awaited) const { return storage_->Gets(key, awaited); }

  fs::path was_;
  std::unique_ptr<testsupport::ObjectStorage> storage_;
  int sentinel_ = 0;
};

}  // namespace traytest
