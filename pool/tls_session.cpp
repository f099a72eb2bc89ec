// TLS for the pool connection. OpenSSL does the protocol and the certificate checks; this
// file only decides what to trust and keeps every wait bounded.
#include "pool/tls_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/hex.h"

namespace kuv {

namespace {

bool IsAddressLiteral(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The first error OpenSSL queued on this thread, as text; empties the queue.
std::string TakeOpenSslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The pool hung up: an EOF with or without close_notify. A Stratum line cut short by it
// has no line end and is never handled, so a missing close_notify loses nothing.
bool IsPeerEof(int ssl_error, int saved_errno) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return true;
  if (ssl_error == SSL_ERROR_SYSCALL) return ERR_peek_error() == 0 && saved_errno == 0;
  if (ssl_error == SSL_ERROR_SSL) {
    return ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  }
  return false;
}

// Short words for the refusals users meet most; OpenSSL's own text for the rest.
std::string VerifyErrorText(long code) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "not yet valid";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "self-signed";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "wrong host name";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "unknown issuer";
    case X509_V_ERR_CERT_REVOKED:
      return "revoked";
    default:
      return X509_verify_cert_error_string(code);
  }
}

// Waits for `events` on `fd` for at most `timeout_ms`; false on time-out. EINTR counts as
// a wake-up: callers re-check their deadline.
bool WaitFor(int fd, short events, int64_t timeout_ms) {
  pollfd entry{fd, events, 0};
  int rc = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(timeout_ms, 0)));
  return rc != 0;
}

// How long a handshake waits on the socket before it looks at the stop request again.
constexpr int64_t kStopCheckMs = 100;

}  // namespace

std::string FingerprintHex(const std::array<uint8_t, 32>& fingerprint) {
  return ToHex(fingerprint.data(), fingerprint.size());
}

TlsSession::~TlsSession() { Close(); }

int TlsSession::VerifyCertificate(X509_STORE_CTX* store, void* arg) {
  TlsSession& self = *static_cast<TlsSession*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (leaf == nullptr || X509_digest(leaf, EVP_sha256(), digest, &digest_size) != 1 ||
      digest_size != 32) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  self.certificate_seen_ = true;
  std::copy(digest, digest + 32, self.certificate_fingerprint_.begin());

  const auto& pins = self.settings_->fingerprints;
  if (!pins.empty()) {
    // Pinned: this exact certificate or nothing. Its owner still has to prove it holds the
    // private key in the handshake; chain and name do not matter.
    if (std::find(pins.begin(), pins.end(), self.certificate_fingerprint_) == pins.end()) {
      self.certificate_refusal_ = "not pinned";
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    self.certificate_accepted_ = true;
    return 1;
  }
  // The store context carries the host name or address set on the connection.
  if (X509_verify_cert(store) != 1) {
    self.certificate_refusal_ = VerifyErrorText(X509_STORE_CTX_get_error(store));
    return 0;
  }
  self.certificate_accepted_ = true;
  return 1;
}

std::string TlsSession::Prepare(int fd, const std::string& host, const TlsSettings& settings) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
    return std::strerror(errno);
  fd_ = fd;

  ERR_clear_error();
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) return TakeOpenSslError("cannot set up TLS");
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context_, VerifyCertificate, this);
  if (settings.fingerprints.empty()) {
    // Honours SSL_CERT_FILE and SSL_CERT_DIR. Without any trusted root every chain is
    // refused as coming from an unknown issuer, which is the right outcome.
    SSL_CTX_set_default_verify_paths(context_);
    ERR_clear_error();
  }

  ssl_ = SSL_new(context_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1) return TakeOpenSslError("cannot set up TLS");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  bool name_set;
  if (IsAddressLiteral(host)) {
    // Server name indication carries names only; an address is checked against the
    // certificate's IP entries.
    name_set = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    name_set = !host.empty() && SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
               X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  }
  if (!name_set && settings.fingerprints.empty()) {
    return "cannot check the certificate against the host name '" + host + "'";
  }
  ERR_clear_error();
  return "";
}

std::string TlsSession::HandshakeFailure(const std::string& where, int code,
                                         int saved_errno) const {
  if (certificate_seen_ && !certificate_accepted_) {
    const std::string digits = FingerprintHex(certificate_fingerprint_);
    // No ready-made option to paste: whoever sits between the miner and the pool would
    // get their own certificate pinned that way.
    return "the pool's TLS certificate was not accepted: " + certificate_refusal_ +
           ". Its SHA-256 fingerprint is " + digits +
           ". Before pinning it with --tls-fingerprint, compare it with the fingerprint your "
           "pool publishes over another channel, such as its website: an attacker in the "
           "path would present a certificate of their own";
  }
  std::string reason;
  if (IsPeerEof(code, saved_errno)) {
    reason = "the pool closed the connection";
  } else if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    reason = std::strerror(saved_errno);
  } else {
    reason = TakeOpenSslError("unknown error");
  }
  return "TLS handshake with " + where + " failed: " + reason;
}

bool TlsSession::Handshake(int fd, const std::string& host, uint16_t port,
                           const TlsSettings& settings, std::string& error,
                           const std::function<bool()>& stop_requested) {
  Close();
  const std::string where = host + ":" + std::to_string(port);
  auto fail = [&](const std::string& reason) {
    error = "TLS handshake with " + where + " failed: " + reason;
    healthy_ = false;
    Close();
    return false;
  };

  const std::string setup_failure = Prepare(fd, host, settings);
  if (!setup_failure.empty()) return fail(setup_failure);

  settings_ = &settings;
  certificate_seen_ = false;
  certificate_accepted_ = false;
  certificate_refusal_.clear();
  const int64_t deadline = SteadyMilliseconds() + settings.handshake_timeout_ms;
  while (true) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    int saved_errno = errno;
    int code = SSL_get_error(ssl_, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      // Short waits, so that a stop request is seen long before a silent pool times out.
      // A wake-up without readiness (a slice ending, EINTR) just asks OpenSSL again.
      const int64_t left = deadline - SteadyMilliseconds();
      const bool stopping = stop_requested && stop_requested();
      if (left <= 0 || stopping) {
        settings_ = nullptr;
        error = "TLS handshake with " + where +
                (stopping ? std::string(" cancelled")
                          : " timed out after " +
                                std::to_string(settings.handshake_timeout_ms / 1000) + "s");
        healthy_ = false;
        Close();
        return false;
      }
      WaitFor(fd, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, std::min(left, kStopCheckMs));
      continue;
    }
    settings_ = nullptr;
    error = HandshakeFailure(where, code, saved_errno);
    healthy_ = false;
    Close();
    return false;
  }
  settings_ = nullptr;
  // Every handshake the client allows presents a certificate; never trust one that did not.
  if (!certificate_accepted_) return fail("the pool presented no certificate");
  healthy_ = true;
  want_write_ = false;
  return true;
}

TlsRead TlsSession::Read(char* buffer, size_t size, int timeout_ms, int wake_fd, size_t& received,
                         std::string& error) {
  received = 0;
  if (ssl_ == nullptr) {
    error = "no TLS session";
    return TlsRead::kFailed;
  }
  if (SSL_pending(ssl_) == 0) {
    pollfd waits[2] = {{fd_, short(want_write_ ? POLLOUT : POLLIN), 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(waits, wake_fd >= 0 ? 2 : 1, std::max(timeout_ms, 0));
    if (ready <= 0 || waits[0].revents == 0) return TlsRead::kNothing;
  }
  ERR_clear_error();
  errno = 0;
  size_t count = 0;
  int rc = SSL_read_ex(ssl_, buffer, size, &count);
  int saved_errno = errno;
  want_write_ = false;
  if (rc == 1) {
    received = count;
    return TlsRead::kData;
  }
  int code = SSL_get_error(ssl_, rc);
  if (code == SSL_ERROR_WANT_READ) return TlsRead::kNothing;
  if (code == SSL_ERROR_WANT_WRITE) {
    want_write_ = true;
    return TlsRead::kNothing;
  }
  healthy_ = code == SSL_ERROR_ZERO_RETURN;  // answering a close_notify is still polite
  if (IsPeerEof(code, saved_errno)) {
    ERR_clear_error();
    return TlsRead::kClosed;
  }
  if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    error = std::strerror(saved_errno);
  } else {
    error = TakeOpenSslError("unknown TLS error");
  }
  return TlsRead::kFailed;
}

bool TlsSession::Write(const char* data, size_t size, int timeout_ms, std::string& error) {
  if (ssl_ == nullptr) {
    error = "no TLS session";
    return false;
  }
  const int64_t deadline = SteadyMilliseconds() + timeout_ms;
  size_t written = 0;
  while (written < size) {
    ERR_clear_error();
    errno = 0;
    size_t count = 0;
    // A retry after WANT_* passes the same bytes again, as OpenSSL requires.
    int rc = SSL_write_ex(ssl_, data + written, size - written, &count);
    int saved_errno = errno;
    if (rc == 1) {
      written += count;
      continue;
    }
    int code = SSL_get_error(ssl_, rc);
    if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
      int64_t left = deadline - SteadyMilliseconds();
      if (left <= 0) {
        healthy_ = false;
        error = std::strerror(ETIMEDOUT);
        return false;
      }
      WaitFor(fd_, code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, left);
      continue;
    }
    healthy_ = false;
    if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      error = std::strerror(saved_errno != 0 ? saved_errno : EPIPE);
    } else {
      error = TakeOpenSslError("unknown TLS error");
    }
    return false;
  }
  return true;
}

void TlsSession::Close() {
  if (ssl_ != nullptr) {
    // Non-blocking: close_notify goes out if the socket takes it now, and is not waited for.
    if (healthy_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (context_ != nullptr) {
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
  ERR_clear_error();
  fd_ = -1;
  healthy_ = false;
  want_write_ = false;
  settings_ = nullptr;
}

}  // namespace kuv
