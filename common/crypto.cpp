/*
 * Keeps one process-wide set of AES and RSA key settings behind a mutex and wraps OpenSSL for
 * base64, AES-256-CBC, RSA and MD5. LoadCryptoKeys fills the set from the config folder, and the
 * accessors hand out copies of single fields. RsaEncryptBlocks and RsaDecryptBlocks take their PEM
 * text from that set, so the keys must be loaded before them; the other operations work only from
 * their arguments. AES calls meet in AesRun and single RSA operations in RsaOne, after the public
 * functions have checked or prepared the buffers.
 */
#include "common/crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/ini.h"
#include "common/log.h"

namespace {

// A setting that failed to load stays an empty string, which AesRun rejects by its size and
// LoadRsaKey by finding no PEM block in it.
struct KeySettings {
  std::string config_key, config_iv, factory_key, factory_iv, rsa_private, rsa_public;
};

// Allocated on first use and not deleted, so the lock, like the settings below, stays usable while
// other static objects are destroyed at exit.
std::mutex& KeysLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

KeySettings& Keys() {
  static KeySettings* keys = new KeySettings;
  return *keys;
}

// The member pointer lets one function serve all six accessors. The copy is made while the lock is
// held, so a later reload can't change a string the caller already has.
std::string Get(std::string KeySettings::*field) {
  std::lock_guard<std::mutex> guard(KeysLock());
  return Keys().*field;
}

// An empty file counts as a failure, the same as one that can't be opened.
bool ReadWholeFile(const std::filesystem::path& p, std::string* out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return !out->empty();
}

// One deleter with an overload per OpenSSL type, so that each early return in the functions below
// frees its context.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_ENCODE_CTX* c) const { EVP_ENCODE_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};

// Decodes base64 text into bytes; false for malformed text.
bool DecodeBase64(const char* input, std::size_t length, std::vector<unsigned char>* out) {
  out->clear();
  if (length == 0) return true;
  if (length > static_cast<std::size_t>(INT32_MAX)) return false;
  std::unique_ptr<EVP_ENCODE_CTX, CtxFree> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) return false;
  // An upper bound, cut to the real size at the end: the division rounds down, and the added bytes
  // cover an incomplete last group. Ten characters reserve 6 + 83 = 89 bytes.
  out->resize(length / 4 * 3 + 3 + 80);
  EVP_DecodeInit(ctx.get());
  int n = 0;
  // Both 1 and 0 are success here, 0 meaning that the end of the data was reached, as after "="
  // padding; only a negative result is malformed text.
  if (EVP_DecodeUpdate(ctx.get(), out->data(), &n, reinterpret_cast<const unsigned char*>(input),
                       static_cast<int>(length)) < 0)
    return false;
  int tail = 0;
  // Fails when characters are left over that don't make a full group of four.
  if (EVP_DecodeFinal(ctx.get(), out->data() + n, &tail) < 0) return false;
  out->resize(static_cast<std::size_t>(n + tail));
  return true;
}

int AesRun(bool encrypt, const unsigned char* in, std::size_t length, const std::string& key,
           const std::string& iv, unsigned char* out) {
  // OpenSSL reads 32 key bytes and 16 IV bytes through bare pointers, so shorter strings would be
  // read past their end.
  if (key.size() != kAesKeyChars || iv.size() != kAesIvChars) return 0;
  if (length > static_cast<std::size_t>(INT32_MAX) - 16) return 0;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) return 0;
  // With padding off, the output is exactly as long as the input, which is what the callers size
  // their buffers for. The final call then fails unless the input is whole 16-byte blocks.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int n = 0, tail = 0;
  // Empty input skips the update and still succeeds with nothing written.
  if (length && EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(length)) != 1) return 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1) return 0;
  return 1;
}

int RsaOne(bool encrypt, const unsigned char* input, int length, const std::string& pem, unsigned char* output,
           std::size_t output_size) {
  if (!input || !output || length < 0) return -1;
  // The PEM text is parsed anew on each call; encrypting asks for the public key, decrypting for
  // the private one.
  RsaKey key = LoadRsaKey(pem, encrypt);
  if (!key) return -1;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx) return -1;
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return -1;
  // This padding takes at least 11 bytes of a block, hence 128 - 11 = 117 plaintext bytes with a
  // 1024-bit key.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return -1;
  // Work in a block of the key's size so that a short output is never overrun.
  std::vector<unsigned char> block(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
  // Goes in as the block's capacity and comes back as the number of bytes produced.
  std::size_t n = block.size();
  int rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), block.data(), &n, input, static_cast<std::size_t>(length))
                   : EVP_PKEY_decrypt(ctx.get(), block.data(), &n, input, static_cast<std::size_t>(length));
  if (rc != 1 || n > output_size) return -1;
  std::memcpy(output, block.data(), n);
  return static_cast<int>(n);
}

}  // namespace

int LoadCryptoKeys(const std::filesystem::path& config_dir, bool with_rsa) {
  KeySettings k;
  int missing = 0;
  std::map<std::string, std::string> aes;
  // The result isn't needed: an unreadable file leaves the map empty, so all four settings below
  // count as missing.
  ReadIniSection(config_dir / "noviq_keys.ini", aes, "AES");
  auto take = [&](const char* name, std::size_t chars, std::string* out) {
    auto it = aes.find(name);
    std::string value = it != aes.end() ? it->second : std::string();
    TrimBlanks(value);
    if (value.size() == chars) {
      *out = value;
    } else {
      ++missing;
      LogPrint(0, "Key setting %s missing or malformed.\n", name);
    }
  };
  take("config_key", kAesKeyChars, &k.config_key);
  take("config_iv", kAesIvChars, &k.config_iv);
  take("factory_key", kAesKeyChars, &k.factory_key);
  take("factory_iv", kAesIvChars, &k.factory_iv);
  auto pem = [&](const char* file, bool public_key, std::string* out) {
    std::string text;
    // The key is parsed here just to validate the file; the text is what gets stored.
    if (ReadWholeFile(config_dir / file, &text) && LoadRsaKey(text, public_key)) {
      *out = text;
    } else {
      ++missing;
      LogPrint(0, "Key file %s missing or malformed.\n", file);
    }
  };
  if (with_rsa) {
    pem("noviq_rsa_private.pem", false, &k.rsa_private);
    pem("noviq_rsa_public.pem", true, &k.rsa_public);
  }
  std::lock_guard<std::mutex> guard(KeysLock());
  // Replaces the whole set, even after a partial failure: settings that didn't load become empty,
  // and a call without RSA also clears PEM texts loaded earlier.
  Keys() = k;
  return -missing;
}

std::string ConfigAesKey() { return Get(&KeySettings::config_key); }
std::string ConfigAesIv() { return Get(&KeySettings::config_iv); }
std::string FactoryAesKey() { return Get(&KeySettings::factory_key); }
std::string FactoryAesIv() { return Get(&KeySettings::factory_iv); }
std::string RsaPrivatePem() { return Get(&KeySettings::rsa_private); }
std::string RsaPublicPem() { return Get(&KeySettings::rsa_public); }

int Base64Encode(const unsigned char* input, std::size_t length, char* output, std::size_t output_size) {
  if (!input || !output) return -1;
  // The length cap keeps the encoded size within int. Four input bytes need 8 characters plus the
  // NUL, so 9, and the returned length is 8.
  if (length > static_cast<std::size_t>(INT32_MAX) / 4 * 3 || output_size < Base64EncodedSize(length)) return -1;
  return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(output), input, static_cast<int>(length));
}

int Base64Decode(const char* input, std::size_t length, unsigned char* output, std::size_t output_size) {
  if (!input || !output) return -1;
  std::vector<unsigned char> bytes;
  // One byte more than the data is needed for the NUL, which the returned count leaves out.
  if (!DecodeBase64(input, length, &bytes) || bytes.size() + 1 > output_size) return -1;
  if (!bytes.empty()) std::memcpy(output, bytes.data(), bytes.size());
  output[bytes.size()] = 0;
  return static_cast<int>(bytes.size());
}

int Base64DecodeEx(const char* input, std::size_t length, unsigned char* output, std::size_t output_size,
                   std::size_t* bytes_read, bool line_breaks) {
  // Compares with the length of the text, not of the decoded bytes: 8 characters need 8 bytes of
  // output though they give at most 6. Failing here leaves output and bytes_read untouched.
  if (!input || !output || output_size < length) return -1;
  std::memset(output, 0, output_size);
  if (bytes_read) *bytes_read = 0;
  // The OpenSSL decoder skips line breaks by itself, so strict mode has to look for them first.
  if (!line_breaks && (std::memchr(input, '\n', length) || std::memchr(input, '\r', length))) return -1;
  std::vector<unsigned char> bytes;
  // Decoded text is never longer than its base64 form, so it fits.
  if (!DecodeBase64(input, length, &bytes)) return -1;
  if (!bytes.empty()) std::memcpy(output, bytes.data(), bytes.size());
  if (bytes_read) *bytes_read = bytes.size();
  return 0;
}

int AesEncrypt(const char* text, const std::string& key, std::string iv, unsigned char* output,
               std::size_t output_size) {
  if (!text || !output) return 0;
  std::size_t length = std::strlen(text);
  std::size_t padded = AesEncryptedSize(length);
  if (output_size < padded) return 0;
  // The zeroed copy supplies the fill: 20 characters become 32 bytes with 12 zeros at the end,
  // while 16 characters stay one block with no fill.
  std::vector<unsigned char> plain(padded, 0);
  if (length) std::memcpy(plain.data(), text, length);
  return AesRun(true, plain.data(), padded, key, iv, output);
}

int AesDecrypt(const unsigned char* data, const std::string& key, std::size_t length, std::string iv,
               unsigned char* output, std::size_t output_size) {
  // The zero fill stays in the output and no NUL is added, so a text that exactly fills its last
  // block comes back unterminated.
  if (!data || !output || length % 16 != 0 || length > output_size) return 0;
  return AesRun(false, data, length, key, iv, output);
}

void RsaKeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

RsaKey LoadRsaKey(const std::string& pem, bool public_key) {
  // The BIO reads the string's memory in place, so pem must stay alive and unchanged until parsing
  // is done.
  std::unique_ptr<BIO, CtxFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    std::printf("Failed to create key BIO");
    return nullptr;
  }
  EVP_PKEY* key = public_key ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)
                             : PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  // Keys of other algorithms are refused too. EVP_PKEY_free accepts null, so one branch serves
  // both cases.
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    std::printf("Failed to create RSA");
    return nullptr;
  }
  return RsaKey(key);
}

int RsaPublicEncrypt(const unsigned char* input, int length, const std::string& pem, unsigned char* output,
                     std::size_t output_size) {
  return RsaOne(true, input, length, pem, output, output_size);
}

int RsaPrivateDecrypt(const unsigned char* input, int length, const std::string& pem, unsigned char* output,
                      std::size_t output_size) {
  return RsaOne(false, input, length, pem, output, output_size);
}

int RsaEncryptBlocks(const unsigned char* input, int length, unsigned char* output, std::size_t output_size) {
  if (!input || !output || length < 1) return -1;
  // Fetched once, so that a reload during the loop can't mix two keys in one output.
  const std::string pem = RsaPublicPem();
  std::size_t written = 0;
  for (int done = 0; done < length; done += kRsaChunk) {
    // The subtraction can't wrap, because each block is written only after this check. An input of
    // 300 bytes goes out as chunks of 117, 117 and 66, giving 384 bytes.
    if (output_size - written < static_cast<std::size_t>(kRsaBlock)) return -2;
    int chunk = length - done < kRsaChunk ? length - done : kRsaChunk;
    int n = RsaPublicEncrypt(input + done, chunk, pem, output + written, kRsaBlock);
    // A key of another size ends here, since each block must be exactly 128 bytes.
    if (n != kRsaBlock) return -1;
    written += static_cast<std::size_t>(n);
  }
  return static_cast<int>(written);
}

int RsaDecryptBlocks(const unsigned char* input, int length, unsigned char* output, std::size_t output_size) {
  if (!input || !output || length < 1 || length % kRsaBlock != 0) return -1;
  const std::string pem = RsaPrivatePem();
  std::size_t written = 0;
  for (int done = 0; done < length; done += kRsaBlock) {
    std::size_t room = output_size - written;
    // A full block of room is required even though a plaintext is shorter. Decrypting those 384
    // bytes yields 300, but the last block starts at 234 and so needs an output of at least 362.
    if (room < static_cast<std::size_t>(kRsaBlock)) return -2;
    int n = RsaPrivateDecrypt(input + done, kRsaBlock, pem, output + written, room);
    if (n < 0) return -1;
    written += static_cast<std::size_t>(n);
  }
  return static_cast<int>(written);
}

namespace {

// Reads 16 digest bytes and writes 33 characters, high half of each byte first: 0xAF becomes "AF".
void HexDigest(const unsigned char* digest, char* output) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned int i = 0; i < 16; ++i) {
    output[2 * i] = kHex[digest[i] >> 4];
    output[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  output[32] = '\0';
}

}  // namespace

int Md5Hex(const char* text, char* output, std::size_t output_size) {
  if (!text || !output || output_size < 33) return -1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text, std::strlen(text), digest, &n, EVP_md5(), nullptr) != 1 || n != 16) return -1;
  HexDigest(digest, output);
  return 0;
}

std::string Md5HexOfFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
  char buf[16384];
  // The last, short read sets the fail state but still delivers bytes, so gcount keeps the loop
  // going: 20000 bytes are hashed as 16384 and then 3616.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount())) != 1) return {};
  }
  // Tells a read error from the normal end of file, so that the digest of a partly read file isn't
  // returned. An empty file still gets the MD5 of no bytes.
  if (in.bad()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1 || n != 16) return {};
  char hex[33];
  HexDigest(digest, hex);
  return hex;
}
