// What the fuzz targets share: a temporary installation folder made once per
// process (working folder, registry, log folder, optionally key settings) and a
// way to hand the fuzzer's bytes to readers that take a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/crypto.h"
#include "testsupport/temp_dir.h"

namespace fuzzsupport {

inline void WriteFile(const std::filesystem::path& p, std::string_view data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Key texts of the fuzz installation (any values do: they only need to match
// between what a target writes and what the reader decrypts).
inline constexpr const char* kConfigKey = "fuzzFUZZfuzzFUZZfuzzFUZZfuzzFUZZ";
inline constexpr const char* kConfigIv = "ivIVivIVivIVivIV";

inline void MakeKeys(const std::filesystem::path& dir) {
    WriteFile(dir / "noviq_keys.ini", std::string("[AES]\nconfig_key=") + kConfigKey + "\nconfig_iv=" + kConfigIv +
                                          "\nfactory_key=FACTORYfuzz0123456789abcdefghijk\nfactory_iv=factoryIVfuzz012\n");
    EVP_PKEY* key = EVP_RSA_gen(1024);
    if (key == nullptr) std::abort();
    for (bool pub : {false, true}) {
        BIO* bio = BIO_new(BIO_s_mem());
        const int ok = pub ? PEM_write_bio_PUBKEY(bio, key)
                           : PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        if (ok != 1) std::abort();
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        WriteFile(dir / (pub ? "noviq_rsa_public.pem" : "noviq_rsa_private.pem"),
                  std::string_view(data, static_cast<std::size_t>(n)));
        BIO_free(bio);
    }
    EVP_PKEY_free(key);
    if (LoadCryptoKeys(dir) != 0) std::abort();
}

// The folder, made on first use and removed when the process ends normally.
// Readers that take paths relative to the working folder find their files here.
inline const std::filesystem::path& Installation(bool withKeys = false) {
    static std::unique_ptr<testsupport::TempDir> dir;
    if (!dir) {
        dir = std::make_unique<testsupport::TempDir>("noviq_fuzz_");
        const std::filesystem::path& p = dir->path();
        std::filesystem::create_directories(p / "log");
        std::filesystem::create_directories(p / "config");
        std::filesystem::current_path(p);
        setenv("NOVIQ_REGISTRY", (p / "registry.db").c_str(), 1);
        setenv("NOVIQ_INSTALL_DIR", p.c_str(), 1);
        if (withKeys) MakeKeys(p / "config");
    }
    return dir->path();
}

// Base64 of AES of the text, the form of the encrypted settings files.
inline std::string EncryptConfigText(const std::string& text) {
    std::string cipher(AesEncryptedSize(std::strlen(text.c_str())), '\0');
    if (AesEncrypt(text.c_str(), kConfigKey, kConfigIv, reinterpret_cast<unsigned char*>(&cipher[0]),
                   cipher.size()) != 1)
        return std::string();
    std::string out(Base64EncodedSize(cipher.size()), '\0');
    const int n = Base64Encode(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), &out[0],
                               out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// The input of the targets for the tray's settings files: the first byte picks
// the form (odd: the stored file as it is; even: plain text, stored encrypted as
// the files are), the next four are the device's serial number, the rest is the
// text. Writes the file and gives the serial and the text; false when the input
// is too short.
inline bool WriteSettingsInput(const uint8_t* data, std::size_t size, const std::filesystem::path& file,
                               uint32_t& sn, std::string& text) {
    if (size < 5) return false;
    std::memcpy(&sn, data + 1, sizeof sn);
    text.assign(reinterpret_cast<const char*>(data + 5), size - 5);
    WriteFile(file, (data[0] & 1) ? text : EncryptConfigText(text));
    return true;
}

// Compares a run of decimal digits of any length with value: <0, 0 or >0.
// The targets' own reading of numbers, independent of the readers' parsers.
inline int CompareDecimal(std::string_view digits, uint64_t value) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    const std::string v = std::to_string(value);
    if (digits.size() != v.size()) return digits.size() < v.size() ? -1 : 1;
    return digits.compare(v);
}

// The digits at the start of text after blanks (spaces and tabs); empty when
// none follow.
inline std::string_view LeadingDigits(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return text.substr(at, end - at);
}

}  // namespace fuzzsupport
