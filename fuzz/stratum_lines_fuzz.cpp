// Fuzzes the pool client's receive path: arbitrary bytes, cut into chunks, go through the
// line splitter into the protocol handler. Every job handed out must be usable by the
// workers, every difficulty must give a share target, every text handed to the console must
// hold nothing a terminal obeys, and the client's own state must stay within its bounds;
// anything else aborts.
//
// Input: byte 0 chooses the chunk size (low 7 bits + 1) and the mode (high bit): connected
// (a socket pair stands in for the pool, shares are queued for every job and flushed after
// every chunk, the client reconnects whenever it closes) or the bare splitter feeding a
// client that never connects.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/peer_text.h"
#include "pool/stratum_client.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Text the console may print as it is: escaping it changes nothing.
void CheckConsoleText(const std::string& text) {
  Check(kuv::EscapeForConsole(text) == text, "a text for the console that is not escaped");
}

int Attach(kuv::StratumClient& client) {
  int fds[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
  // A full pipe must fail the send rather than block the fuzzer.
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  client.UseConnection(fds[0]);
  return fds[1];
}

void Drain(int peer) {
  char buffer[65536];
  while (recv(peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

// A client that never connected may still read an authorize reply in the bare mode; only
// the connected path must keep `authorized` tied to an open socket.
void CheckClient(const kuv::StratumClient& client, bool connected_mode) {
  const kuv::StratumSession session = client.Session();
  Check(session.extranonce2_size >= 1 && session.extranonce2_size <= 8, "client extranonce2 size");
  Check(session.last_seed.empty() || session.last_seed.size() == 32, "last_seed size");
  Check(client.UnfinishedLine().size() <= kuv::StratumClient::kMaxBufferedBytes ||
            !client.IsConnected(),
        "receive buffer bound");
  Check(session.next_id >= 100, "submit id");
  Check(!connected_mode || !client.IsAuthorized() || client.IsConnected(),
        "authorized while closed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = (data[0] & 0x7f) + 1;
  const bool bare_splitter = (data[0] & 0x80) != 0;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  kuv::StratumSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 3333;
  settings.user = "kuv1qfuzz";
  settings.password = "x";
  kuv::StratumClient client(std::move(settings));
  kuv::StratumCallbacks callbacks;
  callbacks.on_job = [&client](const kuv::StratumJob& job) {
    Check(job.ready, "job not ready");
    Check(job.prevhash.size() == 32, "prevhash size");
    Check(job.seed_hash.size() == 32, "seed size");
    Check(job.extranonce2_size >= 1 && job.extranonce2_size <= 8, "job extranonce2 size");
    Check(job.extranonce2_hex.empty(), "extranonce2_hex set by the client");
    Check(job.height >= 0, "negative height");
    CheckConsoleText(job.job_id.Escaped());
    kuv::StratumJob solved = job;
    solved.extranonce2_hex = std::string(2 * job.extranonce2_size, '0');
    client.QueueSubmit(solved, 0x12345678);
  };
  callbacks.on_difficulty = [](double difficulty) {
    Check(std::isfinite(difficulty) && difficulty > 0, "difficulty");
  };
  callbacks.on_share_result = [](bool accepted, const std::string& reason) {
    Check(!accepted || reason.empty(), "accepted share with a reason");
    CheckConsoleText(reason);
  };
  callbacks.on_info = [](const std::string& text) {
    Check(!text.empty(), "empty info");
    CheckConsoleText(text);
  };
  callbacks.on_error = [](const std::string& text) {
    Check(!text.empty(), "empty error");
    CheckConsoleText(text);
  };
  client.SetCallbacks(std::move(callbacks));

  if (bare_splitter) {
    std::string buffer;
    for (size_t offset = 0; offset < length; offset += chunk) {
      buffer.append(bytes + offset, std::min(chunk, length - offset));
      kuv::TakeLines(buffer, [&client](const std::string& line) {
        Check(!line.empty(), "empty line");
        Check(line.find('\n') == std::string::npos, "LF inside a line");
        Check(line.back() != ' ' && line.back() != '\r', "untrimmed line");
        client.HandleLine(line);
        CheckClient(client, false);
        return true;
      });
      Check(buffer.find('\n') == std::string::npos, "complete line left behind");
    }
    return 0;
  }

  int peer = Attach(client);
  for (size_t offset = 0; offset < length; offset += chunk) {
    if (!client.IsConnected()) {
      close(peer);
      peer = Attach(client);
    }
    client.ReceiveBytes(bytes + offset, std::min(chunk, length - offset));
    CheckClient(client, true);
    client.FlushSubmits();
    CheckClient(client, true);
    Drain(peer);
  }
  close(peer);
  return 0;
}
