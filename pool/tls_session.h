// TLS over an already connected pool socket, through OpenSSL: handshake, certificate
// checks, and the read and write steps the pool connection needs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// OpenSSL's handle types, so that this header does not pull in the OpenSSL headers.
struct ssl_st;
struct ssl_ctx_st;
struct x509_store_ctx_st;

namespace kuv {

// How a pool connection is secured. The default is plain TCP.
struct TlsSettings {
  bool enabled = false;
  // SHA-256 of the DER certificates to trust. Empty: the chain must lead to a root the
  // system trusts and the certificate must name the host. Not empty: the pool's certificate
  // is trusted if and only if its fingerprint is one of these.
  std::vector<std::array<uint8_t, 32>> fingerprints;
  // The whole handshake, like the TCP connect, gets this long.
  int64_t handshake_timeout_ms = 10000;
};

// Lower-case hex of a certificate fingerprint: 64 digits, no separators.
std::string FingerprintHex(const std::array<uint8_t, 32>& fingerprint);

// The outcome of one read step.
enum class TlsRead {
  kData,     // `received` bytes of plaintext
  kNothing,  // nothing arrived within the wait (or only part of a record)
  kClosed,   // the pool ended the connection
  kFailed,   // `error` says why
};

// One TLS session on one socket. The socket stays owned by the caller and is switched to
// non-blocking mode by the handshake; every wait is bounded by poll(). Writes go through
// OpenSSL's socket layer, which can raise SIGPIPE: the process must ignore it.
class TlsSession {
 public:
  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // TLS 1.2 or newer on the connected socket `fd`, with SNI for a host name, verified as
  // `settings` asks. False with the complete user-facing message in `error`: a refused
  // certificate gives "the pool's TLS certificate was not accepted: ...", any other failure
  // "TLS handshake with host:port failed: ..." or "... timed out after Ns". Gives up
  // within about 100 ms once `stop_requested` (if set) returns true, with "... cancelled".
  bool Handshake(int fd, const std::string& host, uint16_t port, const TlsSettings& settings,
                 std::string& error, const std::function<bool()>& stop_requested = {});
  // Waits at most `timeout_ms` for the socket to become readable, then reads what is there.
  // Plaintext OpenSSL already holds is read without waiting. A readable `wake_fd` (-1: none)
  // ends the wait early with kNothing; it is left for its owner to clear.
  TlsRead Read(char* buffer, size_t size, int timeout_ms, int wake_fd, size_t& received,
               std::string& error);
  // Writes all of `size` bytes within `timeout_ms`. False with the reason in `error`.
  bool Write(const char* data, size_t size, int timeout_ms, std::string& error);
  // Sends close_notify if the session is healthy (without waiting) and frees it.
  void Close();

 private:
  // Makes the context and the connection object for `fd` (left non-blocking), with the
  // trust and the name to check; "" on success, else the reason.
  std::string Prepare(int fd, const std::string& host, const TlsSettings& settings);
  // The whole message for a handshake that failed with SSL_get_error `code`.
  std::string HandshakeFailure(const std::string& where, int code, int saved_errno) const;
  // Called by OpenSSL in place of its own chain check; records the leaf's fingerprint.
  static int VerifyCertificate(x509_store_ctx_st* store, void* arg);

  ssl_ctx_st* context_ = nullptr;
  ssl_st* ssl_ = nullptr;
  int fd_ = -1;
  bool healthy_ = false;     // false after any fatal error: no close_notify then
  bool want_write_ = false;  // the last read stopped because OpenSSL had to write first
  const TlsSettings* settings_ = nullptr;  // during the handshake only
  bool certificate_seen_ = false;
  bool certificate_accepted_ = false;
  std::array<uint8_t, 32> certificate_fingerprint_{};
  std::string certificate_refusal_;  // the reason, when not accepted
};

}  // namespace kuv
