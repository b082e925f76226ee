#pragma once
// Crypto helpers over OpenSSL: base64 without line breaks, AES-256-CBC with a
// zero-filled last block, RSA PKCS#1 v1.5 in 117-byte chunks, MD5 in hex.
// Every helper takes the sizes of its buffers and never goes past them.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

// Key settings, read from an installation's config/ folder:
//   noviq_keys.ini [AES] config_key (32 characters), config_iv (16),
//                        factory_key (32), factory_iv (16)
//   noviq_rsa_private.pem  PKCS#1 RSA private key
//   noviq_rsa_public.pem   SubjectPublicKeyInfo public key
// A missing file or a text of the wrong length leaves that setting empty, and
// the helpers that need it fail. Returns 0 when every setting was loaded,
// else the number missing, negated. Without `with_rsa` only the AES settings
// are loaded (a program that decrypts files and holds no RSA key).
int LoadCryptoKeys(const std::filesystem::path& config_dir, bool with_rsa = true);
std::string ConfigAesKey();
std::string ConfigAesIv();
std::string FactoryAesKey();
std::string FactoryAesIv();
std::string RsaPrivatePem();
std::string RsaPublicPem();

constexpr std::size_t kAesKeyChars = 32;
constexpr std::size_t kAesIvChars = 16;
constexpr int kRsaChunk = 117;  // plaintext bytes per RSA block
constexpr int kRsaBlock = 128;  // bytes per RSA block (1024-bit key)

// Characters (NUL included) that Base64Encode needs for length input bytes.
constexpr std::size_t Base64EncodedSize(std::size_t length) { return (length + 2) / 3 * 4 + 1; }

// Base64 text of the input without line breaks, NUL-terminated; its length.
// -1 for a null input or output, or an output smaller than Base64EncodedSize.
int Base64Encode(const unsigned char* input, std::size_t length, char* output, std::size_t output_size);
// Decoded bytes followed by a NUL; their number (0 or less when nothing was
// decoded). -1 for a null input or output, malformed text, or an output
// without room for the bytes and the NUL.
int Base64Decode(const char* input, std::size_t length, unsigned char* output, std::size_t output_size);
// -1 when output_size is smaller than length; else zeroes the output, decodes
// (line breaks accepted only when allowed), stores the byte count in
// bytes_read and returns 0. Malformed text: -1 with bytes_read 0.
int Base64DecodeEx(const char* input, std::size_t length, unsigned char* output, std::size_t output_size,
                   std::size_t* bytes_read, bool line_breaks);

// Bytes AesEncrypt writes for a text of length characters.
constexpr std::size_t AesEncryptedSize(std::size_t length) { return (length + 15) / 16 * 16; }

// AES-256-CBC of the text's bytes (without its NUL), the last block filled with
// zero bytes. 1 done; 0 for a null text or output, a key that is not 32 bytes,
// an IV that is not 16, or an output smaller than AesEncryptedSize.
int AesEncrypt(const char* text, const std::string& key, std::string iv, unsigned char* output,
               std::size_t output_size);
// Decrypts length bytes (a multiple of 16) with no padding removed. 1 done, 0
// as above or when length is not a multiple of 16 or exceeds output_size.
int AesDecrypt(const unsigned char* data, const std::string& key, std::size_t length, std::string iv,
               unsigned char* output, std::size_t output_size);

struct RsaKeyFree {
  void operator()(struct evp_pkey_st* key) const;
};
using RsaKey = std::unique_ptr<struct evp_pkey_st, RsaKeyFree>;

// The RSA key in the PEM text (public: SubjectPublicKeyInfo; private: PKCS#1);
// null on failure.
RsaKey LoadRsaKey(const std::string& pem, bool public_key);
// One PKCS#1 v1.5 operation with the key in pem: output length, or -1.
int RsaPublicEncrypt(const unsigned char* input, int length, const std::string& pem, unsigned char* output,
                     std::size_t output_size);
int RsaPrivateDecrypt(const unsigned char* input, int length, const std::string& pem, unsigned char* output,
                      std::size_t output_size);
// With the configured public key: 117-byte chunks to 128-byte blocks. Bytes
// written; -1 for a length below 1 or a failed encryption; -2 when fewer than
// 128 bytes of room remain before a block.
int RsaEncryptBlocks(const unsigned char* input, int length, unsigned char* output, std::size_t output_size);
// With the configured private key: each 128-byte block's plaintext appended.
// Bytes written; -1 for a length below 1, not a multiple of 128, or a failed
// decryption; -2 when fewer than 128 bytes of room remain before a block.
int RsaDecryptBlocks(const unsigned char* input, int length, unsigned char* output, std::size_t output_size);

// MD5 of the text's bytes as 32 upper-case hex digits and a NUL (33 bytes).
// 0; -1 for a null text or output or an output smaller than 33.
int Md5Hex(const char* text, char* output, std::size_t output_size);
// MD5 of a file's bytes as 32 upper-case hex digits; empty when it cannot be read.
std::string Md5HexOfFile(const std::filesystem::path& file);
