/*
 * Implements NetStream once directly over a TCP connection and once through OpenSSL, with both
 * kinds sharing SendBytes and ReceiveBytes for the actual traffic. The TLS factories build a
 * context, wrap it in a Tls object and complete the handshake in Start, so a stream they return is
 * ready for data. Drive is the centre of the TLS side: handshake, reads and writes all run through
 * it. Deadlines are absolute, so one limit covers all the steps of a call. The connection is held
 * by reference and must outlive the stream.
 */
#include "core/net_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "platform/clock.h"

namespace {

// Milliseconds left, 0 once the deadline has passed: deadline 5000 at tick 4200 gives 800. Testing
// first keeps the unsigned subtraction from wrapping.
DWORD Remaining(ULONGLONG deadline) {
  const ULONGLONG now = platform::TickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

bool SendBytes(platform::TcpConnection& tcp, const char* data, std::size_t len, ULONGLONG deadline) {
  const DWORD left = Remaining(deadline);
  // An expired deadline fails here, so SetSendTimeout is never given 0.
  if (left == 0) return false;
  tcp.SetSendTimeout(left);
  // A partial send counts as failure and is not continued.
  return tcp.Send(data, len) == static_cast<long>(len);
}

long ReceiveBytes(platform::TcpConnection& tcp, char* buf, std::size_t len, ULONGLONG deadline) {
  const DWORD left = Remaining(deadline);
  // Timeout and wait error both become -1, which keeps 0 free to mean that the peer closed.
  if (left == 0 || tcp.WaitReadable(left) != 1) return -1;
  return tcp.Receive(buf, len);
}

class Plain : public NetStream {
 public:
  explicit Plain(platform::TcpConnection& tcp) : tcp_(tcp) {}
  bool SendAll(const std::string& bytes, ULONGLONG deadline) override {
    return SendBytes(tcp_, bytes.data(), bytes.size(), deadline);
  }
  long Receive(char* buf, std::size_t len, ULONGLONG deadline) override {
    return ReceiveBytes(tcp_, buf, len, deadline);
  }

 private:
  platform::TcpConnection& tcp_;
};

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// OpenSSL works on two memory buffers; this class moves their bytes over the
// connection whenever OpenSSL asks for more input or has output waiting.
class Tls : public NetStream {
 public:
  Tls(platform::TcpConnection& tcp, std::unique_ptr<SSL_CTX, CtxFree> ctx) : tcp_(tcp), ctx_(std::move(ctx)) {}

  bool Start(bool client, ULONGLONG deadline) {
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return false;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!in || !out) {
      // BIO_free accepts null, so this covers either allocation failing.
      BIO_free(in);
      BIO_free(out);
      return false;
    }
    // ssl_ takes ownership of both buffers here; from now on SSL_free releases them and they must
    // not be freed separately.
    SSL_set_bio(ssl_.get(), in, out);
    in_ = in;
    out_ = out;
    if (client) SSL_set_connect_state(ssl_.get());
    else SSL_set_accept_state(ssl_.get());
    // configure_ runs before the handshake because the expected peer name must be set before the
    // first message is built and the certificate is checked.
    return configure_(ssl_.get()) && Drive([this] { return SSL_do_handshake(ssl_.get()); }, deadline) > 0;
  }

  std::function<bool(SSL*)> configure_ = [](SSL*) { return true; };

  bool SendAll(const std::string& bytes, ULONGLONG deadline) override {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // 16384 bytes is the largest plaintext of one TLS record, so 40000 bytes go out as 16384,
      // 16384 and 7232. Neither sent nor chunk changes while Drive repeats the call, as OpenSSL
      // requires the same data for a retried write.
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 16384));
      const long n = Drive([&] { return SSL_write(ssl_.get(), bytes.data() + sent, chunk); }, deadline);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  long Receive(char* buf, std::size_t len, ULONGLONG deadline) override {
    // Capped at 1 MiB so that the length fits the int SSL_read takes.
    const int want = static_cast<int>(std::min<std::size_t>(len, 1 << 20));
    return Drive([&] { return SSL_read(ssl_.get(), buf, want); }, deadline);
  }

 private:
  bool Flush(ULONGLONG deadline) {
    char chunk[4096];
    while (BIO_ctrl_pending(out_) > 0) {
      const int n = BIO_read(out_, chunk, sizeof chunk);
      if (n <= 0 || !SendBytes(tcp_, chunk, static_cast<std::size_t>(n), deadline)) return false;
    }
    return true;
  }

  // Runs op until it makes progress: > 0 its result, 0 the peer closed, -1 failure.
  template <typename Op>
  long Drive(Op op, ULONGLONG deadline) {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
      // would distort its answer.
      ERR_clear_error();
      const int r = op();
      const int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      // Output goes out before any result is returned and before waiting for input. Otherwise both
      // sides could wait for each other during the handshake, with our message still in the
      // buffer.
      if (!Flush(deadline)) return -1;
      if (r > 0) return r;
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_WANT_WRITE) continue;
      if (err != SSL_ERROR_WANT_READ) return -1;
      char chunk[4096];
      const long n = ReceiveBytes(tcp_, chunk, sizeof chunk, deadline);
      // A closed connection gives 0 just like a TLS close; Start and SendAll need a result above 0
      // and treat it as failure.
      if (n == 0) return 0;
      if (n < 0 || BIO_write(in_, chunk, static_cast<int>(n)) != n) return -1;
    }
  }

  platform::TcpConnection& tcp_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
};

bool IsDottedIPv4(const std::string& host) {
  unsigned a, b, c, d;
  char rest;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) == 4;
}

}  // namespace

std::unique_ptr<NetStream> PlainStream(platform::TcpConnection& tcp) { return std::make_unique<Plain>(tcp); }

std::unique_ptr<NetStream> TlsClientStream(platform::TcpConnection& tcp, const std::string& host,
                                           const std::string& caFile, ULONGLONG deadline) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return nullptr;
  const int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                    : SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
  if (loaded != 1) return nullptr;
  // With SSL_VERIFY_PEER and no callback, a certificate that fails verification ends the
  // handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  auto tls = std::make_unique<Tls>(tcp, std::move(ctx));
  tls->configure_ = [host](SSL* ssl) {
    // An address is compared with the certificate's IP entries and sent without a server name,
    // since that TLS extension carries DNS names only.
    if (IsDottedIPv4(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  };
  if (!tls->Start(true, deadline)) return nullptr;
  return tls;
}

std::unique_ptr<NetStream> TlsServerStream(platform::TcpConnection& tcp, const std::string& certPem,
                                           const std::string& keyPem, ULONGLONG deadline) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return nullptr;
  BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(keyBio);
  const bool ok = cert && key && SSL_CTX_use_certificate(ctx.get(), cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  // The context holds its own references after a successful use call, so both objects are released
  // on success and failure alike; null is accepted.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return nullptr;
  auto tls = std::make_unique<Tls>(tcp, std::move(ctx));
  if (!tls->Start(false, deadline)) return nullptr;
  return tls;
}
