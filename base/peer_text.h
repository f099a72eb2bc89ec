// Text that came from a peer (a pool, a node), and how it is made safe to show.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kuv {

// The bytes a peer sent as a piece of text (a job id, a reason, an error message), exactly
// as received and kept apart from the miner's own text. It can be compared, kept and sent
// back unchanged, but it never turns into a std::string by itself: the console gets it
// through Escaped(), so that a peer can neither forge a log line nor command the terminal.
// Every string the JSON parser yields is one, since only pools and nodes send JSON.
class PeerText {
 public:
  PeerText() = default;
  explicit PeerText(std::string bytes) : bytes_(std::move(bytes)) {}

  // The bytes as received: to send back to the peer, to decode, to compare. Never for
  // the console or a file a person reads.
  const std::string& raw() const { return bytes_; }
  // The text for the console and for files a person reads (EscapeForConsole).
  std::string Escaped() const;
  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }

  friend bool operator==(const PeerText&, const PeerText&) = default;
  friend std::strong_ordering operator<=>(const PeerText&, const PeerText&) = default;
  // Against the miner's own words ("mining.notify", "duplicate").
  friend bool operator==(const PeerText& text, std::string_view own) { return text.bytes_ == own; }

 private:
  std::string bytes_;
};

// Outside text made safe to print: control characters, C1 controls and bytes that are not
// UTF-8 are written as escapes ("\n", "\t", "\x1b", ...), so a peer can neither start a log
// line of its own nor send the terminal a command. Printable text, UTF-8 included, is kept
// as it is. The one escaper between outside text and the console.
std::string EscapeForConsole(std::string_view text);

}  // namespace kuv
