/*
 * Speaks just enough HTTP/2 over TLS to send one prepared reply to each request, including one
 * whose stream is reset instead of ended. The listener's thread takes a connection through
 * handshake, SETTINGS and preface, then reads frame after frame and answers on every HEADERS
 * frame. Helpers build the frames and header fields as byte strings. The reply and the TLS context
 * are set before the listener starts and stay unchanged while it runs; the count of answers is
 * atomic because the test reads it meanwhile.
 */
#include "net_support/raw_h2_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "net_support/loopback_listener.h"

namespace net_support {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoaway = 0x7;
// END_STREAM and ACK are the same bit; the frame type decides which one is meant.
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
constexpr std::size_t kMaxFrame = 16384;  // the protocol's default SETTINGS_MAX_FRAME_SIZE

// Puts the 9-byte frame header before the payload: 24 bits of length, type, flags and a 31-bit
// stream number, high bytes first. A payload of 300 bytes starts with 00 01 2C. The size is not
// checked here; answer() cuts the body to kMaxFrame.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>((n >> 16) & 0xFF);
  out += static_cast<char>((n >> 8) & 0xFF);
  out += static_cast<char>(n & 0xFF);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>((stream >> 24) & 0x7F);  // the reserved bit stays clear
  for (int shift = 16; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xFF);
  out += payload;
  return out;
}

// An HPACK string of fewer than 127 bytes, not Huffman-coded.
std::string hpack_string(std::string_view s) { return static_cast<char>(s.size()) + std::string(s); }

// The header block: ":status" as a literal of the static table's name 8
// (":status: 200"), every other header a literal without indexing.
std::string header_block(const RawH2Server::Reply& reply) {
  std::string block;
  block += static_cast<char>(0x08);  // literal without indexing, name = static entry 8 (":status")
  // Status 206 gives the bytes 08 03 32 30 36: the name's index, the length 3 and the digits.
  block += hpack_string(std::to_string(reply.status));
  for (const auto& [name, value] : reply.headers) {
    // Literals without indexing leave the client's dynamic table alone, so the same block is valid
    // for every request on a connection. HTTP/2 wants lower-case names, and they are sent as the
    // Reply has them.
    block += static_cast<char>(0x00);  // literal without indexing, new name
    block += hpack_string(name);
    block += hpack_string(value);
  }
  return block;
}

// Whole-buffer reads and writes on a TLS connection that serve() owns and frees.
struct Conn {
  SSL* ssl;
  bool write(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads exactly `n` bytes and never more, so the next frame's bytes stay in the connection. With
  // n = 0 it succeeds at once, as a frame without payload needs.
  bool read(std::string& into, std::size_t n) {
    into.clear();
    char buf[4096];
    while (into.size() < n) {
      const int got = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, n - into.size())));
      if (got <= 0) return false;
      into.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }
};

// Accepts only "h2" in the ALPN step. A client that does not offer it gets a fatal alert and the
// handshake fails. The list is static because the chosen pointer may point into it after the
// return.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
              void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct RawH2Server::Impl {
  Reply reply;
  SSL_CTX* ctx = nullptr;
  // Counts replies whose last frame was written, not requests received.
  std::atomic<int> answered{0};

  ~Impl() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  void answer(Conn& c, std::uint32_t stream) {
    if (!c.write(frame(kHeaders, kEndHeaders, stream, header_block(reply)))) return;
    // A body of 40000 bytes goes out as 16384, 16384 and 7232. None of these frames carries
    // END_STREAM; an empty body sends none at all.
    for (std::size_t at = 0; at < reply.body.size(); at += kMaxFrame) {
      if (!c.write(frame(kData, 0, stream, std::string_view(reply.body).substr(at, kMaxFrame)))) return;
    }
    // The end is a frame of its own, so a reset comes after the whole body, with the client never
    // told that the stream was complete.
    const bool ended = reply.reset ? c.write(frame(kRstStream, 0, stream, std::string(4, '\0')))  // NO_ERROR
                                   : c.write(frame(kData, kEndStream, stream, {}));
    if (ended) ++answered;
  }

  // Frames until the client goes (or is silent for ten seconds).
  void serve(int fd) {
    // A read that times out fails like a closed connection, which ends the loop and frees the
    // listener's thread.
    timeval quiet{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    Conn c{ssl};
    std::string bytes;
    // The server's SETTINGS must be its first frame; an empty one keeps every default.
    if (SSL_accept(ssl) == 1 && c.write(frame(kSettings, 0, 0, {})) && c.read(bytes, kPreface.size()) &&
        bytes == kPreface) {
      for (;;) {
        if (!c.read(bytes, 9)) break;
        // Unsigned, so that bytes from 0x80 up are not sign-extended when they are shifted
        // together.
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
        const std::uint8_t type = h[3], flags = h[4];
        const std::uint32_t stream =
            ((std::uint32_t{h[5]} & 0x7F) << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8];
        std::string payload;
        // Read even for frame types that are ignored, or the next header would be taken from the
        // middle of this payload.
        if (!c.read(payload, length)) break;
        // An acknowledgement is not itself acknowledged.
        if (type == kSettings && (flags & kAck) == 0) {
          if (!c.write(frame(kSettings, kAck, 0, {}))) break;
        } else if (type == kHeaders) {
          answer(c, stream);
        } else if (type == kGoaway) {
          break;
        }
      }
    }
    SSL_shutdown(ssl);
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
    // it.
    SSL_free(ssl);
    ::close(fd);
  }
};

RawH2Server::RawH2Server(const TestCa& ca, Reply reply) : impl_(std::make_unique<Impl>()) {
  ::signal(SIGPIPE, SIG_IGN);
  impl_->reply = std::move(reply);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (impl_->ctx == nullptr || SSL_CTX_use_certificate_chain_file(impl_->ctx, ca.server_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, ca.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "the raw HTTP/2 server cannot load its certificate";
    return;
  }
  SSL_CTX_set_alpn_select_cb(impl_->ctx, select_h2, nullptr);
  // Comes last, because a connection can be served as soon as the listener exists. After a failed
  // certificate load it stays null, and base_url() gives port 0.
  listener_ =
      std::make_unique<LoopbackListener>("raw HTTP/2 server", [impl = impl_.get()](int fd) { impl->serve(fd); });
}

// Joins the thread while the Impl it points to still exists.
RawH2Server::~RawH2Server() { listener_.reset(); }

std::string RawH2Server::base_url() const {
  return "https://127.0.0.1:" + std::to_string(listener_ ? listener_->port() : 0);
}

int RawH2Server::requests() const { return impl_->answered.load(); }

}  // namespace net_support
