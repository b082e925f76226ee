// Calibration tests: an installation folder of the test's own (working folder,
// registry, log, key settings made here) and helpers for its files.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/crypto.h"
#include "common/log.h"
#include "core/state_store.h"
#include "display/calib/calib_eid.h"
#include "display/display_registry.h"
#include "parvex/Parvex.h"
#include "testsupport/temp_dir.h"

namespace calibtest {

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
}

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline constexpr const char* kConfigKey = "0123456789abcdef0123456789ABCDEF";
inline constexpr const char* kConfigIv = "fedcba9876543210";

// Key settings in dir: AES texts and a fresh RSA pair.
inline void MakeKeys(const std::filesystem::path& dir, const std::string& configKey = kConfigKey) {
    WriteFile(dir / "noviq_keys.ini", "[AES]\nconfig_key=" + configKey + "\nconfig_iv=" + kConfigIv +
                                          "\nfactory_key=FACTORYkey-0123456789abcdefghijk\nfactory_iv=factoryIV-012345\n");
    EVP_PKEY* key = EVP_RSA_gen(1024);
    ASSERT_NE(key, nullptr);
    for (bool pub : {false, true}) {
        BIO* bio = BIO_new(BIO_s_mem());
        const int ok = pub ? PEM_write_bio_PUBKEY(bio, key)
                           : PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        ASSERT_EQ(ok, 1);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        WriteFile(dir / (pub ? "noviq_rsa_public.pem" : "noviq_rsa_private.pem"), std::string(data, static_cast<size_t>(n)));
        BIO_free(bio);
    }
    EVP_PKEY_free(key);
}

// The settings file's form: base64 of AES-256-CBC of the text, zero-filled.
inline std::string EncryptSettings(const std::string& text, const std::string& key = kConfigKey) {
    std::string cipher(AesEncryptedSize(text.size()), '\0');
    EXPECT_EQ(AesEncrypt(text.c_str(), key, kConfigIv, reinterpret_cast<unsigned char*>(&cipher[0]), cipher.size()), 1);
    std::string out(Base64EncodedSize(cipher.size()), '\0');
    const int n = Base64Encode(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), &out[0], out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The option blob under key, decrypted with the private key loaded now;
// null when there is none or it does not decode.
inline Json::Value ReadBlob(const char* key) {
    char text[1024] = {};
    if (DisplayRegReadString(key, "option", text, sizeof text) != 0) return Json::Value();
    unsigned char decoded[1024] = {};
    const int n = Base64Decode(text, std::strlen(text), decoded, sizeof decoded);
    if (n <= 0) return Json::Value();
    char plain[1024] = {};
    if (RsaDecryptBlocks(decoded, n, reinterpret_cast<unsigned char*>(plain), sizeof plain) <= 0) return Json::Value();
    Json::Value v;
    Json::Reader().parse(plain, v);
    return v;
}

// The eight calibration values and the eye distance of an EID text.
struct EidValues {
    double slant, pitch, period, centerView, faceWidth, kpf, eyeDistance, camX, camY;
};

// An EID text of the values, made with the codec directly (a fixed day count).
inline std::string EidText(const EidValues& e) {
    Parvex codec;
    codec.setDays(3000);
    codec.initPropertys(kEidTemplate);
    codec.setPropVal("slant", e.slant);
    codec.setPropVal("pitch", e.pitch);
    codec.setPropVal("period", e.period);
    codec.setPropVal("centerview", e.centerView);
    codec.setPropVal("facewidth", e.faceWidth);
    codec.setPropVal("kpf", e.kpf);
    codec.setPropVal("eyedistance", e.eyeDistance);
    codec.setPropVal("cam_x", e.camX);
    codec.setPropVal("cam_y", e.camY);
    return codec.ezenc(1);
}

inline void SetCurrentPlatform(int index) {
    std::lock_guard<CritSec> g(g_csPlatform);
    g_PlatformSelection.curPlatformIdx = index;
    g_PlatformSelection.reqPlatformIdx = index;
}

// A temporary installation folder as working folder, with its own registry,
// log and keys.
class Installation {
public:
    Installation() {
        dir_ = tmp_.path();
        std::filesystem::create_directories(dir_ / "log");
        std::filesystem::create_directories(dir_ / "config");
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        setenv("NOVIQ_REGISTRY", (dir_ / "registry.db").c_str(), 1);
        setenv("NOVIQ_INSTALL_DIR", dir_.c_str(), 1);
        LogConfig cfg = ServiceLogConfig();
        cfg.folder = dir_;
        LogInit(cfg);
        LogSetLevel(3, 0);
    }
    ~Installation() {
        LoadCryptoKeys(dir_ / "none");
        SetCurrentPlatform(1);
        std::filesystem::current_path(previous_);
        unsetenv("NOVIQ_REGISTRY");
        unsetenv("NOVIQ_INSTALL_DIR");
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string Log() const { return ReadFile(LogCurrentFile()); }

private:
    testsupport::TempDir tmp_{"noviq_calib_"};
    std::filesystem::path dir_;
    std::filesystem::path previous_;
};

}  // namespace calibtest
