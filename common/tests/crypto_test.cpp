/*
 * Checks the Base64, AES, MD5 and RSA helpers against known answers, round trips and arguments
 * they must refuse. The tests for Base64, MD5 and plain AES stand alone. The KeysTest family
 * writes a key set into a temporary folder, loads it with LoadCryptoKeys and reads it back through
 * accessors that take no arguments, so the loaded keys are state shared by the whole process. A
 * test that uses those keys has to load them first, since SetUp only writes the files.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// Takes the digits in pairs, "6bc1" giving 0x6b and 0xc1; a lone last digit is ignored.
std::vector<unsigned char> Hex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Bytes(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

struct Base64Case {
  const char* plain;
  const char* encoded;
};

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, KnownAnswers) {
  const Base64Case& c = GetParam();
  size_t n = std::strlen(c.plain);
  // The size has to cover the NUL as well: "foobar" encodes to 8 characters and needs 9 bytes.
  std::vector<char> enc(Base64EncodedSize(n));
  EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>(c.plain), n, enc.data(), enc.size()),
            static_cast<int>(std::strlen(c.encoded)));
  EXPECT_STREQ(enc.data(), c.encoded);
  // The 0xAA fill exposes a missing terminator: unless the decoder writes a NUL at index n, the
  // string compared below runs on into the fill.
  std::vector<unsigned char> dec(n + 1, 0xAA);
  EXPECT_EQ(Base64Decode(c.encoded, std::strlen(c.encoded), dec.data(), dec.size()), static_cast<int>(n));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dec.data())), c.plain);  // NUL-terminated
}

// Lengths 0 to 6 reach each remainder modulo 3: one byte left over ends in two padding signs, two
// bytes in one, and full groups in none.
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Test,
                         ::testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="}, Base64Case{"fo", "Zm8="},
                                           Base64Case{"foo", "Zm9v"}, Base64Case{"foob", "Zm9vYg=="},
                                           Base64Case{"fooba", "Zm9vYmE="}, Base64Case{"foobar", "Zm9vYmFy"}));

TEST(Base64, HundredBytesOnOneLine) {
  std::vector<unsigned char> in(100, 0xFE);
  // 100 bytes fill 33 groups of three and start a 34th, so the text has 34 * 4 = 136 characters,
  // and the NUL makes 137.
  char out[137];
  EXPECT_EQ(Base64Encode(in.data(), in.size(), out, sizeof out), 136);
  EXPECT_EQ(std::strchr(out, '\n'), nullptr);
  EXPECT_EQ(Base64Encode(in.data(), in.size(), out, 136), -1);  // no room for the NUL
  EXPECT_EQ(Base64Encode(nullptr, 3, out, sizeof out), -1);
}

TEST(Base64, DecodeRefusesSmallOutputAndBadText) {
  unsigned char out[6];
  EXPECT_EQ(Base64Decode("Zm9vYmFy", 8, out, 6), -1);  // 6 bytes leave no room for the NUL
  // The first group is valid, yet the bad second one fails the whole call instead of yielding
  // three bytes.
  EXPECT_EQ(Base64Decode("Zm9v!!!!", 8, out, sizeof out), -1);
  EXPECT_EQ(Base64Decode(nullptr, 8, out, sizeof out), -1);
  // Empty input may count as zero bytes or as an error; only a positive count would be wrong.
  EXPECT_LE(Base64Decode("", 0, out, sizeof out), 0);
}

TEST(Base64, DecodeExLineBreaksOnlyWhenAllowed) {
  const char text[] = "Zm9v\nYmFy";
  unsigned char out[16];
  // Starts at a value neither outcome produces, so the test sees that success stores 6 and failure
  // stores 0.
  size_t n = 99;
  // The nine characters include the line feed; the eight left are two groups and give 6 bytes.
  EXPECT_EQ(Base64DecodeEx(text, 9, out, sizeof out, &n, true), 0);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "foobar");
  EXPECT_EQ(Base64DecodeEx(text, 9, out, sizeof out, &n, false), -1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Base64DecodeEx("Zm9vYmFy", 8, out, 7, &n, false), -1);  // smaller than the input
  // The capacity is measured against the 8 input characters, not against the 6 decoded bytes and
  // their NUL, so 8 is the smallest size accepted here.
  EXPECT_EQ(Base64DecodeEx("Zm9vYmFy", 8, out, 8, &n, false), 0);
  EXPECT_EQ(n, 6u);
}

TEST(Aes, NistCbcVector) {
  std::string key = Bytes(Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"));
  std::string iv = Bytes(Hex("000102030405060708090a0b0c0d0e0f"));
  std::string plain = Bytes(Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"));
  std::vector<unsigned char> want = Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
  unsigned char out[32];
  // The text is passed without a length, so it ends at its first NUL; this vector works because
  // none of its 32 bytes is zero. Being exactly two blocks, it also shows that no padding block is
  // added, as out has room for just 32 bytes.
  ASSERT_EQ(AesEncrypt(plain.c_str(), key, iv, out, sizeof out), 1);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 32), want);
  unsigned char back[32];
  ASSERT_EQ(AesDecrypt(want.data(), key, 32, iv, back, sizeof back), 1);
  EXPECT_EQ(std::string(back, back + 32), plain);
}

TEST(Aes, LastBlockZeroFilledAndKeptOnDecrypt) {
  // Key and IV are used as raw characters, 32 and 16 of them, and not decoded from hex.
  const std::string key = "0123456789abcdef0123456789abcdef", iv = "fedcba9876543210";
  const char text[] = "NOVIQ factory text!!";  // 20 characters
  unsigned char enc[32];
  // 20 characters round up to two 16-byte blocks, which leaves 12 bytes to fill.
  ASSERT_EQ(AesEncryptedSize(20), 32u);
  ASSERT_EQ(AesEncrypt(text, key, iv, enc, sizeof enc), 1);
  EXPECT_EQ(std::vector<unsigned char>(enc, enc + 32),
            Hex("a1d3c73c18141fbe305916bbb341b6a5096e7f52b822bc308ff9322d94d86780"));
  unsigned char dec[32];
  // Filled with a non-zero byte so that the 12 trailing zeros checked below must come from the
  // decryption.
  std::memset(dec, 0xEE, sizeof dec);
  ASSERT_EQ(AesDecrypt(enc, key, 32, iv, dec, sizeof dec), 1);
  EXPECT_EQ(std::string(dec, dec + 20), text);
  EXPECT_EQ(std::vector<unsigned char>(dec + 20, dec + 32), std::vector<unsigned char>(12, 0));
}

TEST(Aes, RefusesBadArgumentsWithoutTouchingMemory) {
  const std::string key(32, 'k'), iv(16, 'i');
  unsigned char out[32];
  EXPECT_EQ(AesEncrypt("twenty characters!!!", key, iv, out, 31), 0);  // output too small
  // One byte short of the 32-byte key, and on the next line one short of the 16-byte IV.
  EXPECT_EQ(AesEncrypt("x", std::string(31, 'k'), iv, out, sizeof out), 0);
  EXPECT_EQ(AesEncrypt("x", key, std::string(15, 'i'), out, sizeof out), 0);
  EXPECT_EQ(AesEncrypt(nullptr, key, iv, out, sizeof out), 0);
  // Empty text counts as success even with no output room, because no block has to be written.
  EXPECT_EQ(AesEncrypt("", key, iv, out, 0), 1);  // nothing to encrypt
  EXPECT_EQ(AesDecrypt(out, key, 20, iv, out, sizeof out), 0);  // not whole blocks
  EXPECT_EQ(AesDecrypt(out, key, 32, iv, out, 16), 0);
  EXPECT_EQ(AesDecrypt(out, std::string(), 16, iv, out, sizeof out), 0);
}

TEST(Md5, UpperCaseHex) {
  struct {
    const char* text;
    const char* hex;
  } cases[] = {{"", "D41D8CD98F00B204E9800998ECF8427E"},
               {"abc", "900150983CD24FB0D6963F7D28E17F72"},
               {"The quick brown fox jumps over the lazy dog", "9E107D9D372BB6826BD81D3542A419D6"}};
  for (const auto& c : cases) {
    // 32 hex digits and the NUL; the 32-byte buffer further down is therefore one too small.
    char out[33];
    EXPECT_EQ(Md5Hex(c.text, out, sizeof out), 0);
    EXPECT_STREQ(out, c.hex);
  }
  char small[32];
  EXPECT_EQ(Md5Hex("abc", small, sizeof small), -1);
}

TEST(Md5, OfAFileWithZeroBytesAcrossReadBlocks) {
  testutil::TempDir dir;
  std::string content;
  // The explicit length keeps the zero byte, at which a plain C string would end after "a". The
  // file comes to 15000 bytes.
  for (int i = 0; i < 5000; ++i) content += std::string("a\0b", 3);
  std::ofstream(dir.path() / "f.bin", std::ios::binary) << content;
  EXPECT_EQ(Md5HexOfFile(dir.path() / "f.bin"), "7D7A0ED867902F9B32A80E209940078A");
  std::ofstream(dir.path() / "empty.bin", std::ios::binary).close();
  // An empty file has the digest of empty text, while a missing one gives an empty string, so the
  // two can be told apart.
  EXPECT_EQ(Md5HexOfFile(dir.path() / "empty.bin"), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(Md5HexOfFile(dir.path() / "missing.bin"), "");
}

// Writes a fresh key set as scripts/make-keys does.
void MakeKeys(const std::filesystem::path& dir, bool with_rsa = true) {
  // The factory_key line has blanks around the equals sign and one before the line end; the loaded
  // value must come out as the bare 32 characters.
  testutil::WriteFile(dir / "noviq_keys.ini",
                      "[AES]\r\nconfig_key=00112233445566778899aabbccddeeff\r\nconfig_iv=0011223344556677\r\n"
                      "factory_key = ffeeddccbbaa99887766554433221100 \r\nfactory_iv=7766554433221100\r\n");
  if (!with_rsa) return;
  // A 1024-bit key makes 128-byte blocks, each carrying at most 117 bytes of plain text under PKCS
  // #1 v1.5 padding. The block tests count on these sizes, so another key length would break them.
  EVP_PKEY* key = EVP_RSA_gen(1024);
  ASSERT_NE(key, nullptr);
  // The ASSERT macros return from the enclosing function without a value, so this lambda must stay
  // void, and a failure inside it leaves only the lambda.
  auto write = [&](const char* name, bool pub) {
    BIO* bio = BIO_new(BIO_s_mem());
    // The two writers give different PEM headers, "RSA PRIVATE KEY" and "PUBLIC KEY", which
    // LoadsEverySetting looks for.
    int ok = pub ? PEM_write_bio_PUBKEY(bio, key)
                 : PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(ok, 1);
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO, so the text is copied to the file before
    // BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    testutil::WriteFile(dir / name, std::string(data, static_cast<size_t>(n)));
    BIO_free(bio);
  };
  write("noviq_rsa_private.pem", false);
  write("noviq_rsa_public.pem", true);
  EVP_PKEY_free(key);
}

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeKeys(dir_.path()); }
  // Loading from a folder that does not exist replaces the loaded set, so that keys from one test
  // do not serve the next.
  void TearDown() override { LoadCryptoKeys(dir_.path() / "none"); }
  testutil::TempDir dir_;
};

TEST_F(KeysTest, LoadsEverySetting) {
  ASSERT_EQ(LoadCryptoKeys(dir_.path()), 0);
  EXPECT_EQ(ConfigAesKey(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(ConfigAesIv(), "0011223344556677");
  EXPECT_EQ(FactoryAesKey(), "ffeeddccbbaa99887766554433221100");
  EXPECT_EQ(FactoryAesIv(), "7766554433221100");
  EXPECT_NE(RsaPrivatePem().find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EXPECT_NE(RsaPublicPem().find("BEGIN PUBLIC KEY"), std::string::npos);
}

// The tray decrypts files only: the RSA pair is neither needed nor counted missing.
TEST_F(KeysTest, WithoutRsaOnlyTheAesSettingsCount) {
  std::filesystem::remove(dir_.path() / "noviq_rsa_private.pem");
  std::filesystem::remove(dir_.path() / "noviq_rsa_public.pem");
  // Passing false leaves the RSA pair out of the count and out of memory; the default call further
  // down misses both files and returns -2.
  EXPECT_EQ(LoadCryptoKeys(dir_.path(), false), 0);
  EXPECT_EQ(ConfigAesKey(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(RsaPrivatePem(), "");
  EXPECT_EQ(LoadCryptoKeys(dir_.path()), -2);
}

TEST_F(KeysTest, MissingOrMalformedSettingsStayEmpty) {
  testutil::WriteFile(dir_.path() / "noviq_keys.ini", "[AES]\nconfig_key=short\nconfig_iv=0011223344556677\n");
  std::filesystem::remove(dir_.path() / "noviq_rsa_public.pem");
  // A failed load returns minus the number of settings it lacks: here the short config_key, the
  // two absent factory values and the removed public key.
  EXPECT_EQ(LoadCryptoKeys(dir_.path()), -4);
  EXPECT_EQ(ConfigAesKey(), "");
  EXPECT_EQ(ConfigAesIv(), "0011223344556677");
  EXPECT_EQ(RsaPublicPem(), "");
  unsigned char in[10] = {1}, out[256];
  // Without keys both ciphers refuse to work, each in its own convention: -1 from the RSA call and
  // 0 from the AES call.
  EXPECT_EQ(RsaEncryptBlocks(in, sizeof in, out, sizeof out), -1);
  EXPECT_EQ(AesEncrypt("text", ConfigAesKey(), ConfigAesIv(), out, sizeof out), 0);
}

class RsaBlocksTest : public KeysTest, public ::testing::WithParamInterface<int> {};

TEST_P(RsaBlocksTest, RoundTrip) {
  ASSERT_EQ(LoadCryptoKeys(dir_.path()), 0);
  const int n = GetParam();
  std::vector<unsigned char> plain(static_cast<size_t>(n));
  // The pattern wraps at 256 and yields a zero byte at index 73 (73 * 7 + 1 = 512), so the longer
  // inputs also show that data is not cut at a NUL.
  for (int i = 0; i < n; ++i) plain[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + 1);
  // Rounds up to whole blocks: 117 bytes need one, 118 need two and 300 need three.
  const int blocks = (n + 116) / 117;
  std::vector<unsigned char> enc(2048);
  ASSERT_EQ(RsaEncryptBlocks(plain.data(), n, enc.data(), enc.size()), blocks * 128);
  std::vector<unsigned char> dec(1024);
  ASSERT_EQ(RsaDecryptBlocks(enc.data(), blocks * 128, dec.data(), dec.size()), n);
  EXPECT_EQ(std::vector<unsigned char>(dec.begin(), dec.begin() + n), plain);
}

// The lengths sit at the block edges: the smallest input, one full block, one byte more, and two
// full blocks with a partial third.
INSTANTIATE_TEST_SUITE_P(Lengths, RsaBlocksTest, ::testing::Values(1, 117, 118, 300));

TEST_F(KeysTest, RsaBlockLimits) {
  ASSERT_EQ(LoadCryptoKeys(dir_.path()), 0);
  // 300 bytes split into 117, 117 and 66, and their three encrypted blocks take 384 bytes.
  std::vector<unsigned char> plain(300, 'x'), enc(384), dec(384);
  EXPECT_EQ(RsaEncryptBlocks(plain.data(), 300, enc.data(), 383), -2);  // third block has no room
  EXPECT_EQ(RsaEncryptBlocks(plain.data(), 0, enc.data(), enc.size()), -1);
  ASSERT_EQ(RsaEncryptBlocks(plain.data(), 300, enc.data(), enc.size()), 384);
  // 129 is not a multiple of the 128-byte block.
  EXPECT_EQ(RsaDecryptBlocks(enc.data(), 129, dec.data(), dec.size()), -1);
  // The first two blocks use 234 bytes, leaving 21 for the 66 of the third.
  EXPECT_EQ(RsaDecryptBlocks(enc.data(), 384, dec.data(), 255), -2);
  // The changed byte lies in the first block, and one bad block must fail the whole call.
  enc[5] ^= 0xFF;
  EXPECT_EQ(RsaDecryptBlocks(enc.data(), 384, dec.data(), dec.size()), -1);
  unsigned char small[16];
  // This is the second block, which the change did not touch; it holds 117 bytes, more than small
  // can take.
  EXPECT_EQ(RsaPrivateDecrypt(enc.data() + 128, 128, RsaPrivatePem(), small, sizeof small), -1);
}

TEST(Rsa, LoadRsaKeyRejectsGarbage) {
  // The failure message goes to standard output, so capturing must begin before the first call.
  testing::internal::CaptureStdout();
  EXPECT_EQ(LoadRsaKey("-----BEGIN PUBLIC KEY-----\nnonsense\n-----END PUBLIC KEY-----\n", true), nullptr);
  EXPECT_EQ(LoadRsaKey("", false), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to create RSA"), std::string::npos);
}

}  // namespace
