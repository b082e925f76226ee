#pragma once
// A key pair made for a test: its public key in PEM and signatures by it
// (SHA-256), as the product's signer makes them for upgrade packages.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

namespace testsupport {

struct TestSigner {
  TestSigner() : key(EVP_EC_gen("P-256")) {}
  ~TestSigner() { EVP_PKEY_free(key); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  std::string PublicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
  }
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t n = 0;
    std::string sig;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &n, in, data.size()) == 1) {
      sig.resize(n);
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n, in, data.size());
      sig.resize(n);
    }
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  EVP_PKEY* key;
};

}  // namespace testsupport
