// Fuzzes the node reply path below the socket: ParseHttpReply, the declared body length,
// then the JSON-RPC reading of the body. Checks that the body is exactly what follows the
// first blank line, that every outcome (a result, or a std::runtime_error and its message) is
// the one the reply calls for, and that no message carries anything a terminal obeys.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/peer_text.h"
#include "solo/node_rpc.h"

namespace {

const char kMethod[] = "getblocktemplate";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const size_t separator = raw.find("\r\n\r\n");
  int status = 0;
  std::string body;
  try {
    kuv::ParseHttpReply(raw, status, body);
  } catch (const std::runtime_error& error) {
    if (separator != std::string::npos) Fail("refused a reply that has a blank line");
    if (std::string(error.what()) != "the node's reply had no HTTP headers") {
      Fail("unexpected message for a reply without headers");
    }
    return 0;
  } catch (...) {
    Fail("an exception other than std::runtime_error from ParseHttpReply");
  }
  if (separator == std::string::npos) Fail("accepted a reply without a blank line");
  if (body != raw.substr(separator + 4)) Fail("body is not what follows the first blank line");

  // A declared length is a plain decimal of at most 18 digits, so it cannot overflow.
  size_t declared = 0;
  if (kuv::ReplyContentLength(std::string_view(raw).substr(0, separator), declared)) {
    if (declared >= size_t(1000000000000000000ull)) Fail("declared length beyond 18 digits");
    std::string lowered = raw.substr(0, separator);
    for (char& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lowered.find("content-length:") == std::string::npos)
      Fail("a declared length without a Content-Length header");
  }

  // The expected outcome, worked out from the parsed body.
  std::string expected;
  kuv::JsonValue reply;
  std::string parse_error;
  if (status == 401) {
    expected =
        "the node refused the credentials (HTTP 401). Either pass --rpcuser and "
        "--rpcpassword matching kuv.conf, or let the miner read <datadir>/.cookie -- "
        "which only works if the node has no rpcuser set.";
  } else if (!kuv::ParseJson(body, reply, parse_error)) {
    expected = "the node's reply was not JSON (" + parse_error +
               "): " + kuv::EscapeForConsole(body.substr(0, 160));
  } else if (reply.Get("error").type != kuv::JsonType::Null) {
    // The node's text reaches the console, so it arrives escaped.
    std::string text = kuv::StringOrEmpty(reply.Get("error").Get("message")).Escaped();
    expected = std::string(kMethod) + ": " + (text.empty() ? "the node returned an error" : text);
  }
  // what() ends at the first NUL, so compare only up to there.
  expected = expected.substr(0, expected.find('\0'));

  try {
    kuv::JsonValue result = kuv::InterpretRpcReply(kMethod, status, body);
    if (!expected.empty()) Fail("accepted a reply that should fail");
    if (result.type != reply.Get("result").type) Fail("result is not the reply's result");
  } catch (const std::runtime_error& error) {
    if (expected.empty()) Fail("refused a reply whose error is Null");
    if (error.what() != expected) Fail("unexpected message from InterpretRpcReply");
    if (kuv::EscapeForConsole(error.what()) != error.what()) Fail("a message that is not escaped");
  } catch (...) {
    Fail("an exception other than std::runtime_error from InterpretRpcReply");
  }
  return 0;
}
