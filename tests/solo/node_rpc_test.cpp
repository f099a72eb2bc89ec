/*
 * Exercises the miner's JSON-RPC client over real loopback sockets, along with the helpers that
 * parse HTTP replies, sort failures and find credentials. In the socket tests a server thread
 * records the request and plays back fixed bytes while the test thread makes the call; the
 * recorded state may be read only after that thread is joined, which the accessors see to. Error
 * texts are compared in full, so a changed message in the client needs the same change here.
 * Several tests also count open descriptors before and after, to catch a socket left open on a
 * failure path.
 */
#include "solo/node_rpc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/loopback.h"

namespace kuv {
namespace {

// Also turned into whole seconds for SO_RCVTIMEO below, so it must stay at 1000 or more: a smaller
// value would divide to 0, which means no timeout at all.
constexpr int kServerWaitMs = 5000;

// A one-shot HTTP peer on 127.0.0.1: accepts one connection, reads one request (headers
// plus Content-Length bytes, or up to the client's close), answers with canned bytes and
// closes. Every wait is bounded so a broken client cannot hang the test.
class CannedServer {
 public:
  // kCloseAtOnce accepts the connection and closes it without reading or answering, so reply and
  // delay are ignored.
  enum class Mode { kReply, kCloseAtOnce };

  // The thread starts last, in the body, because Serve uses members declared after thread_ and
  // needs the listener ready. If listening failed, poll skips the negative descriptor and Serve
  // ends after its timeout.
  explicit CannedServer(std::string reply, Mode mode = Mode::kReply, int delay_ms = 0)
      : reply_(std::move(reply)), mode_(mode), delay_ms_(delay_ms) {
    listener_ = ListenOnLoopback(1, port_);
    if (listener_ < 0) ADD_FAILURE() << "cannot listen on 127.0.0.1";
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread must be finished before the listener is closed, since Serve may still be polling or
  // accepting on it.
  ~CannedServer() {
    Join();
    ::close(listener_);
  }

  // Set before the thread starts and not changed afterwards, so it can be read without joining.
  uint16_t port() const { return port_; }
  // What the client sent, once the exchange is over.
  const std::string& request() {
    // Joining is what makes the unlocked read of request_ sound. Call this only after the client
    // is done, or it waits until the server's timeouts run out.
    Join();
    return request_;
  }
  // Whether the client closed its end without being answered first.
  bool client_closed() {
    // True only if the client's close came before its request was complete; a timeout or a reset
    // does not count.
    Join();
    return client_closed_;
  }

 private:
  // May be called repeatedly: request(), client_closed() and the destructor each come here, and
  // only the first finds a thread to join.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  void Serve() {
    pollfd waiting{listener_, POLLIN, 0};
    // No client within the wait ends the thread quietly; the test then sees an empty request and
    // client_closed() false.
    if (::poll(&waiting, 1, kServerWaitMs) != 1) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    if (mode_ == Mode::kReply) {
      // Bounds each recv rather than the whole request, so a client that stalls costs one timeout.
      timeval timeout{kServerWaitMs / 1000, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      char chunk[4096];
      while (!RequestComplete()) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) client_closed_ = true;
        if (n <= 0) break;
        request_.append(chunk, size_t(n));
      }
      // The delay falls after the request is read, so the client is already waiting for its answer
      // when it begins.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
      size_t sent = 0;
      // One send may take only part of a large reply, hence the loop. A client that hangs up
      // early, as the size limit test expects, makes send fail; MSG_NOSIGNAL keeps that from
      // raising SIGPIPE, which would end the test process.
      while (sent < reply_.size()) {
        ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
    }
    ::close(fd);
  }

  // Complete means the blank line has arrived and Content-Length bytes after it: with the blank
  // line at offset 100 and a length of 20, that is 124 bytes. Without the header the body counts
  // as empty.
  bool RequestComplete() const {
    size_t end = request_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string kLength = "Content-Length: ";
    size_t at = request_.find(kLength);
    size_t body =
        at == std::string::npos || at > end ? 0 : std::stoul(request_.substr(at + kLength.size()));
    return request_.size() >= end + 4 + body;
  }

  std::string reply_;
  Mode mode_;
  int delay_ms_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
  bool client_closed_ = false;
};

// Leaves cookie_path alone. A test that wants the cookie login passes an empty user and sets the
// path itself.
NodeRpcClient ClientFor(uint16_t port, const std::string& user = "u",
                        const std::string& password = "p") {
  NodeRpcClient client;
  client.host = "127.0.0.1";
  client.port = port;
  client.credentials.user = user;
  client.credentials.password = password;
  client.credentials.network = "regtest";
  return client;
}

// The message of the runtime error `action` throws, or a marker when it throws none.
template <typename Action>
std::string ErrorOf(Action action) {
  // Only runtime errors are caught; another kind of exception leaves the test body and is reported
  // by GoogleTest.
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no error)";
}

// The count includes the entries "." and ".." and the descriptor opendir itself holds, so only the
// difference between two counts means anything.
int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count;
}

// Content-Length is taken from the body, so the reply is well formed; tests of malformed replies
// write out their raw bytes instead.
std::string Http(const std::string& status_line, const std::string& body) {
  return status_line +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Sets or removes HOME for one test and puts the old value back afterwards.
class HomeGuard {
 public:
  explicit HomeGuard(const char* value) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the environment.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value != nullptr) {
      setenv("HOME", value, 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~HomeGuard() {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at all, which must be restored by unsetting it and not by setting
  // an empty string.
  std::optional<std::string> saved_;
};

// The unnamed stream is closed at the end of its statement, so the content is on file before the
// path is returned. Binary mode keeps CR and LF as given. The same name overwrites the earlier
// file, and the caller removes it.
std::string TempFile(const std::string& name, const std::string& content) {
  std::string path = ::testing::TempDir() + "kuv_rpc_" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(NodeRpcCall, SendsExactlyTheRequestBytesAndReturnsTheResult) {
  const std::string kTemplateParams = "[{\"rules\":[\"segwit\"]}]";
  struct Case {
    const char* name;
    std::string password;
    std::string params;
    std::string want_login;  // Base64 of user:password
    std::string want_params;
  };
  // Empty params must go out as an empty JSON array, and an empty password must still leave the
  // colon in the login: "u:" encodes to dTo=.
  const Case kCases[] = {
      {"empty params", "p", "", "dTpw", "[]"},
      {"empty password", "", kTemplateParams, "dTo=", kTemplateParams},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CannedServer server(
        Http("HTTP/1.1 200 OK", "{\"result\":{\"height\":7},\"error\":null,\"id\":\"x\"}"));
    JsonValue result = ClientFor(server.port(), "u", c.password).Call("getblocktemplate", c.params);
    EXPECT_EQ(result.Get("height").number, 7);

    // Built separately so that the expected Content-Length below is computed from the same bytes
    // as the expected body.
    std::string body =
        "{\"jsonrpc\":\"1.0\",\"id\":\"kuv-miner\",\"method\":\"getblocktemplate\","
        "\"params\":" +
        c.want_params + "}";
    EXPECT_EQ(server.request(),
              "POST / HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.port()) +
                  "\r\n"
                  "Authorization: Basic " +
                  c.want_login +
                  "\r\n"
                  "Content-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) +
                  "\r\n"
                  "Connection: close\r\n\r\n" +
                  body);
  }
}

TEST(NodeRpcCall, LogsInWithTheCookieReadAfreshForEachCall) {
  std::string path = TempFile("fresh_cookie", "__cookie__:first\n");
  // Port 0 is only a placeholder; each round sets the port of its own server.
  NodeRpcClient client = ClientFor(0, "", "");
  client.credentials.cookie_path = path;
  // The same client makes both calls, and the file is rewritten between them. A login remembered
  // from the first call would fail the second round.
  for (const char* want : {"X19jb29raWVfXzpmaXJzdA==", "X19jb29raWVfXzpzZWNvbmQ="}) {
    CannedServer server(Http("HTTP/1.1 200 OK", "{\"result\":null,\"error\":null}"));
    client.port = server.port();
    EXPECT_EQ(client.Call("getblockcount", "").type, JsonType::Null);
    // The line breaks on both sides make this match the whole header line and not just a prefix of
    // the login.
    EXPECT_NE(server.request().find(std::string("\r\nAuthorization: Basic ") + want + "\r\n"),
              std::string::npos);
    std::ofstream(path, std::ios::binary) << "__cookie__:second\n";  // the node restarted
  }
  std::remove(path.c_str());
}

TEST(NodeRpcCall, TurnsEachKindOfBadReplyIntoItsMessage) {
  // Longer than the 160 characters of the reply that the message quotes, so its row proves the
  // cut.
  const std::string kNotJson(500, 'x');
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  // The rows show an order of checks: a 401 wins over a usable JSON body, and an error object is
  // reported even with status 200. Text from the node is quoted with control characters escaped, a
  // line feed as \n and the escape byte as \x1b.
  const Case kCases[] = {
      {"401 with a JSON body", Http("HTTP/1.1 401 Unauthorized", "{\"result\":1,\"error\":null}"),
       "the node refused the credentials (HTTP 401). Either pass --rpcuser and --rpcpassword "
       "matching kuv.conf, or let the miner read <datadir>/.cookie -- which only works if the "
       "node has no rpcuser set."},
      {"500 with an error message",
       Http("HTTP/1.1 500 Internal Server Error",
            "{\"result\":null,\"error\":{\"code\":-8,\"message\":\"x\"},\"id\":\"kuv-miner\"}"),
       "getblocktemplate: x"},
      {"500 with an error without message",
       Http("HTTP/1.1 500 Internal Server Error", "{\"result\":null,\"error\":{\"code\":-8}}"),
       "getblocktemplate: the node returned an error"},
      {"error message that is not a string",
       Http("HTTP/1.1 200 OK", "{\"result\":null,\"error\":{\"message\":5}}"),
       "getblocktemplate: the node returned an error"},
      {"empty error message", Http("HTTP/1.1 200 OK", "{\"error\":{\"message\":\"\"}}"),
       "getblocktemplate: the node returned an error"},
      {"error message with control characters",
       Http("HTTP/1.1 200 OK",
            "{\"error\":{\"message\":\"bad\\n12:00:00 accept   BLOCK\\u001b[2J\"}}"),
       "getblocktemplate: bad\\n12:00:00 accept   BLOCK\\x1b[2J"},
      {"not JSON, with an escape byte", Http("HTTP/1.1 200 OK", "<html>\x1b[2J</html>"),
       "the node's reply was not JSON (" +
           [] {
             // The parser is run on the same text, so the row follows its wording and does not
             // repeat it.
             JsonValue ignored;
             std::string error;
             ParseJson("<html>\x1b[2J</html>", ignored, error);
             return error;
           }() +
           "): <html>\\x1b[2J</html>"},
      {"no blank line", "HTTP/1.1 200 OK\r\n", "the node's reply had no HTTP headers"},
      {"nothing at all", "", "the node's reply had no HTTP headers"},
      {"500 bytes that are not JSON", Http("HTTP/1.1 200 OK", kNotJson),
       "the node's reply was not JSON (" +
           [&] {
             JsonValue ignored;
             std::string error;
             ParseJson(kNotJson, ignored, error);
             return error;
           }() +
           "): " + std::string(160, 'x')},
  };
  // Taken before the first server exists. Each round's sockets are closed when its scope ends, so
  // any surplus after the loop is a descriptor the failing calls left open.
  const int descriptors_before = OpenDescriptors();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.reply);
    NodeRpcClient client = ClientFor(server.port());
    EXPECT_EQ(ErrorOf([&] { client.Call("getblocktemplate", ""); }), c.want);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors_before);
}

TEST(NodeRpcCall, ParsesTheBodyOfAStatusLineWithoutASpace) {
  // There is no status number and no Content-Length here: the read ends at the server's close, and
  // the call still returns the result although the status is not 200.
  CannedServer server("HTTP/1.1\r\n\r\n{\"result\":42,\"error\":null}");
  EXPECT_EQ(ClientFor(server.port()).Call("getblockcount", "").number, 42);
}

TEST(NodeRpcCall, ReportsANodeThatClosesWithoutAnswering) {
  CannedServer server("", CannedServer::Mode::kCloseAtOnce);
  NodeRpcClient client = ClientFor(server.port());
  // Whether the close lands before or after the request leaves is up to the kernel.
  std::string error = ErrorOf([&] { client.Call("getblocktemplate", ""); });
  // The first text is an empty reply after a request that got out; the second is a send that
  // already failed.
  EXPECT_TRUE(error == "the node's reply had no HTTP headers" ||
              error == "the node closed the connection while being asked")
      << error;
}

TEST(NodeRpcCall, ReportsANodeThatIsNotListening) {
  // A bound socket that never listens: the port is ours and refuses connections.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one, which getsockname then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);

  // Counted with the holder socket already open, so that it appears in both counts.
  const int descriptors_before = OpenDescriptors();
  NodeRpcClient client = ClientFor(port);
  EXPECT_EQ(ErrorOf([&] { client.Call("getblocktemplate", ""); }),
            "cannot reach the node at 127.0.0.1:" + std::to_string(port) +
                ". Is kuvd running, and does kuv.conf have server=1?");
  EXPECT_EQ(OpenDescriptors(), descriptors_before);
  ::close(holder);
}

// A long poll: the answer may come much later than one look at the running flag, and when
// the miner stops first the call gives up and closes its connection.
TEST(NodeRpcCall, StoppableCallWaitsForALateAnswerAndGivesUpOnStop) {
  std::atomic<bool> running{true};
  {
    // Gone, with every descriptor of its own, before the count below is taken.
    CannedServer late(Http("HTTP/1.1 200 OK", "{\"result\":7,\"error\":null}"),
                      CannedServer::Mode::kReply, 1200);
    // The flag stays true throughout, so the 1200 ms delay must be waited out and the result
    // returned.
    EXPECT_EQ(ClientFor(late.port()).Call("getblocktemplate", "", &running).number, 7);
  }

  // A listener that never accepts: the connection is made by the kernel, no answer comes.
  uint16_t silent_port = 0;
  const int silent = ListenOnLoopback(1, silent_port);
  ASSERT_GE(silent, 0) << "cannot listen on 127.0.0.1";

  // The listener is open by now and stays open past the second count.
  const int descriptors_before = OpenDescriptors();
  std::thread stopper([&running] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    running.store(false);
  });
  // Nothing ever answers on this port, so only the cleared flag can bring about this message.
  EXPECT_EQ(ErrorOf([&] { ClientFor(silent_port).Call("getblocktemplate", "", &running); }),
            kStoppedWaiting);
  stopper.join();
  EXPECT_EQ(OpenDescriptors(), descriptors_before);
  ::close(silent);
}

// A reply past 64 MiB is refused as soon as it is known to be one: at once when it declares
// its length, at the 64 MiB mark when it does not. Nothing past the limit is kept. Asked as
// a long poll is (no overall deadline), so that a slow machine's read of 64 MiB cannot meet
// the 30-second deadline first.
TEST(NodeRpcCall, RefusesAReplyLargerThan64MiB) {
  // The limit covers headers and body together: a declared length of exactly kMaxReplyBytes is
  // already too much once the header block is added.
  const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string reply;
  };
  // The declared row sends one byte of body, so it can be refused only for the length it
  // announces. The undeclared row has to go past the limit in actual bytes.
  const Case kCases[] = {
      {"declared", kHead + "Content-Length: " + std::to_string(kMaxReplyBytes) + "\r\n\r\n{"},
      {"undeclared", kHead + "\r\n" + std::string(kMaxReplyBytes, ' ')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.reply);
    NodeRpcClient client = ClientFor(server.port());
    const std::atomic<bool> running{true};
    // ErrorOf would keep only the text; the failure kind is checked here as well.
    try {
      client.Call("getblocktemplate", "", &running);
      ADD_FAILURE() << "no error";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.failure, RpcFailure::kAnswer);
      EXPECT_EQ(std::string(e.what()),
                "the node's reply is larger than 64 MiB; the miner stopped reading it. Is it "
                "really kuvd that answers at 127.0.0.1:" +
                    std::to_string(server.port()) + "?");
    }
  }
  // Just inside the limit is read, and a declared length ends the read before the close.
  const std::string body = "{\"result\":5}";
  const std::string head = kHead + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Headers, 12 bytes of JSON and filler add up to exactly kMaxReplyBytes. The filler would spoil
  // the JSON, so getting 5 back shows that the body was cut at its declared length.
  CannedServer fits(head + body + std::string(kMaxReplyBytes - head.size() - body.size(), 'x'));
  EXPECT_EQ(ClientFor(fits.port()).Call("getblockcount", "").number, 5);
}

// An empty handler rather than SIG_IGN, because an ignored signal does not interrupt a blocking
// call.
void IgnoreSignal(int) {}

// A signal landing in the middle of a call (Ctrl-C reaches whichever thread it likes) neither
// ends the call nor turns the reply into a malformed one.
TEST(NodeRpcCall, ASignalDuringTheCallIsNotAMalformedReply) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: every blocking call returns EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  std::atomic<bool> running{true};
  // Null stands for the ordinary call, a flag that stays true for the long poll. The casts give
  // both entries of the list one type.
  for (const std::atomic<bool>* flag : {static_cast<const std::atomic<bool>*>(nullptr),
                                         static_cast<const std::atomic<bool>*>(&running)}) {
    SCOPED_TRACE(flag ? "long poll" : "ordinary call");
    // With a signal every 50 ms, the 800 ms delay puts about 16 of them into the wait for the
    // reply.
    CannedServer server(Http("HTTP/1.1 200 OK", "{\"result\":7,\"error\":null}"),
                        CannedServer::Mode::kReply, 800);
    // Taken here, on the thread that makes the call, so that signals go to it and not to the
    // server's thread.
    const pthread_t caller = pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
      // The cap of 40 rounds, about two seconds, ends the signals even if the call hangs.
      for (int i = 0; i < 40 && !done.load(); ++i) {
        pthread_kill(caller, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // Holds either the number or the error text, so a failed comparison shows what went wrong.
    std::string outcome;
    try {
      outcome = std::to_string(int(ClientFor(server.port()).Call("getblocktemplate", "", flag).number));
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    // The signaller must be stopped and joined before the old action is restored below: by default
    // SIGUSR1 ends the process.
    done.store(true);
    signaller.join();
    EXPECT_EQ(outcome, "7");
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

// Which failures are worth asking again: those where the node gave no verdict.
TEST(InterpretRpcReply, SortsFailuresIntoNoAnswerAndAnswer) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    RpcFailure want;
  };
  // Two rows share status 500 and differ only in the error code: -28 is no answer yet, -22 is a
  // verdict. So the body has to be read before a failure can be sorted.
  const Case kCases[] = {
      {"401", 401, "", RpcFailure::kNoAnswer},
      {"503 from the HTTP server", 503, "Work queue depth exceeded", RpcFailure::kNoAnswer},
      {"warming up", 500, "{\"error\":{\"code\":-28,\"message\":\"Loading\"}}",
       RpcFailure::kNoAnswer},
      {"the node's error", 500, "{\"error\":{\"code\":-22,\"message\":\"Block decode failed\"}}",
       RpcFailure::kAnswer},
      {"200 that is not JSON", 200, "<html>", RpcFailure::kAnswer},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      InterpretRpcReply("submitblock", c.status, c.body);
      ADD_FAILURE() << "no error";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.failure, c.want);
    }
  }
}

TEST(ReplyContentLength, ReadsOneWellFormedHeader) {
  struct Case {
    const char* name;
    std::string headers;
    bool want_found;
    size_t want_length;
  };
  // The name must match as a whole but in any case, and two headers are refused even when they
  // agree. The 19-digit number would fit a 64-bit size_t; it is refused for its digit count. The
  // first line is searched too.
  const Case kCases[] = {
      {"ordinary", "HTTP/1.1 200 OK\r\nContent-Length: 12", true, 12},
      {"any case, blanks", "HTTP/1.1 200 OK\r\ncontent-LENGTH:\t 7 \r\nX: y", true, 7},
      {"absent", "HTTP/1.1 200 OK\r\nX-Content-Length: 5", false, 0},
      {"not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x", false, 0},
      {"negative", "HTTP/1.1 200 OK\r\nContent-Length: -5", false, 0},
      {"twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5", false, 0},
      {"too many digits", "HTTP/1.1 200 OK\r\nContent-Length: 1234567890123456789", false, 0},
      {"on the status line", "Content-Length: 5", true, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t length = 0;
    EXPECT_EQ(ReplyContentLength(c.headers, length), c.want_found);
    // Nothing is expected of the length when no usable header is found.
    if (c.want_found) {
      EXPECT_EQ(length, c.want_length);
    }
  }
}

TEST(NodeRpcCall, ClosesTheConnectionWhenTheCredentialsFail) {
  CannedServer server(Http("HTTP/1.1 200 OK", "{\"result\":1}"));
  // With no user name and no cookie path, resolving the login must throw.
  NodeRpcClient client = ClientFor(server.port(), "", "");
  EXPECT_EQ(ErrorOf([&] { client.Call("getblocktemplate", ""); }),
            "no RPC credentials. Pass --rpcuser and --rpcpassword, or --rpccookie pointing at "
            "the node's .cookie file.");
  // The server saw a connection end without a byte, so the client connects before it resolves the
  // login, and has to close that socket when resolving throws.
  EXPECT_TRUE(server.client_closed());
  EXPECT_EQ(server.request(), "");
}

TEST(ParseHttpReply, ReadsTheStatusAfterTheFirstSpaceOfTheHeaderBlock) {
  struct Case {
    const char* name;
    std::string raw;
    int want_status;
    std::string want_body;
  };
  // The row with NUL bytes gives its length, 12 + 4 + 3 = 19, since a plain literal would stop at
  // the first NUL. A status too large for an int is held at the largest int, and a missing one
  // reads as 0.
  const Case kCases[] = {
      {"ordinary", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody", 200, "body"},
      {"no space", "HTTP/1.1\r\n\r\n{}", 0, "{}"},
      {"space only in the body", "HTTP/1.1\r\n\r\na b", 0, "a b"},
      {"blanks before the number", "HTTP/1.1   401x\r\n\r\n", 401, ""},
      {"no number", "HTTP/1.1 OK\r\n\r\n", 0, ""},
      {"body keeps later blank lines", "HTTP/1.1 500\r\n\r\na\r\n\r\nb", 500, "a\r\n\r\nb"},
      {"body keeps NUL bytes", std::string("HTTP/1.1 200\r\n\r\n\0x\0", 19), 200,
       std::string("\0x\0", 3)},
      {"number too large for int", "HTTP/1.1 99999999999999999999\r\n\r\n", 2147483647, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts at a value no row expects, so a wanted 0 must have been written by the call.
    int status = -1;
    std::string body;
    ParseHttpReply(c.raw, status, body);
    EXPECT_EQ(status, c.want_status);
    EXPECT_EQ(body, c.want_body);
  }
}

TEST(RpcCredentials, ReadsTheFirstLineOfTheCookie) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // the login, or the error with PATH standing for the path
  };
  const std::string kNotInForm = "the cookie at PATH is not in user:password form";
  // All CRs at the end of the line go, while blanks stay part of the login. A colon on the second
  // line does not help a first line without one, and the error names the path but not the content.
  const Case kCases[] = {
      {"CR LF ending", "__cookie__:abc\r\n", "__cookie__:abc"},
      {"no final LF", "__cookie__:abc", "__cookie__:abc"},
      {"only the first line", "__cookie__:abc\nother:line\n", "__cookie__:abc"},
      {"several CRs, spaces kept", " u : p \r\r\n", " u : p "},
      {"no colon", "s3cretvalue\nuser:pass\n", kNotInForm},
      {"empty file", "", kNotInForm},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RpcCredentials credentials;
    credentials.cookie_path = TempFile("cookie", c.content);
    std::string got;
    std::string error = ErrorOf([&] { got = credentials.Resolve(); });
    std::string want = c.want;
    // Only the error rows contain PATH; the others compare the login, which stays empty if Resolve
    // throws.
    if (size_t at = want.find("PATH"); at != std::string::npos) {
      want.replace(at, 4, credentials.cookie_path);
      EXPECT_EQ(error, want);
    } else {
      EXPECT_EQ(got, want);
    }
    std::remove(credentials.cookie_path.c_str());
  }
}

TEST(RpcCredentials, PrefersTheUserNameOverTheCookie) {
  // The cookie path does not exist, so reading it would throw. An empty password is accepted and
  // leaves the login ending in its colon.
  RpcCredentials credentials{"u", "", "/nonexistent/.cookie", "mainnet"};
  EXPECT_EQ(credentials.Resolve(), "u:");
}

TEST(RpcCredentials, ExplainsMissingCredentialsAndListsWhereTheCookieWasLookedFor) {
  const std::string kPath = "/nonexistent/kuv/.cookie";
  const std::string kHead = "cannot read the cookie at " + kPath +
                            ". Is the node running, and is this the right datadir?\n  Looked in:";
  const std::string kTail =
      "\n  Pass --rpccookie with the path to your node's .cookie if it is somewhere else.";
  {
    // The places listed come from HOME and the network, not from the configured path, which the
    // first line of the message already names.
    HomeGuard home("/home/a");
    RpcCredentials credentials{"", "", kPath, "testnet"};
    EXPECT_EQ(ErrorOf([&] { credentials.Resolve(); }),
              kHead + "\n    /home/a/.kuv/testnet3/.cookie" + kTail);
  }
  {
    HomeGuard home(nullptr);
    RpcCredentials credentials{"", "", kPath, "mainnet"};
    EXPECT_EQ(ErrorOf([&] { credentials.Resolve(); }),
              kHead + "\n    (nowhere: no HOME or APPDATA)" + kTail);
  }
  // A password without a user name does not count as credentials, and with no cookie path there is
  // no list of places to show.
  RpcCredentials none{"", "secret", "", "mainnet"};
  EXPECT_EQ(ErrorOf([&] { none.Resolve(); }),
            "no RPC credentials. Pass --rpcuser and --rpcpassword, or --rpccookie pointing at the "
            "node's .cookie file.");
}

TEST(CookieCandidates, ListsTheDefaultCookieOfEachNetwork) {
  HomeGuard home("/home/a");
  struct Case {
    const char* network;
    const char* want;
  };
  // An unknown network name falls back to the same path as mainnet.
  const Case kCases[] = {{"mainnet", "/home/a/.kuv/.cookie"},
                         {"testnet", "/home/a/.kuv/testnet3/.cookie"},
                         {"regtest", "/home/a/.kuv/regtest/.cookie"},
                         {"other", "/home/a/.kuv/.cookie"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.network);
    EXPECT_EQ(CookieCandidates(c.network), std::vector<std::string>{c.want});
  }
  // Nested inside the first guard: it is destroyed first and restores /home/a, after which the
  // outer guard restores the value from before the test.
  HomeGuard no_home(nullptr);
  EXPECT_TRUE(CookieCandidates("mainnet").empty());
}

}  // namespace
}  // namespace kuv
