/*
 * Turns one snapshot of the miner into text: JSON for the status, pause and history bodies, and
 * Prometheus text for the metrics body. StatusServer::Snapshot gathers the values first, so the
 * rendering functions here take no lock and read no live counter; they append to a string from top
 * to bottom. Small helpers format numbers, quote strings and write metric lines, so both outputs
 * treat a value such as NaN alike. StatusRecord is the one stateful part: a driver stores its pool
 * or node state there under a mutex, and the snapshot copies it out.
 */
#include "status/status_report.h"

#include <cmath>
#include <cstdio>

#include "base/json.h"
#include "mining/pause.h"

namespace kuv {
namespace {

// Fixed-point for rates and difficulties: JSON and Prometheus both read it, and a NaN or
// an infinity (which JSON cannot carry) never reaches it.
std::string Number(double value) {
  if (!std::isfinite(value)) value = 0;
  // Three decimals: 1234.5678 becomes 1234.568, while 0.0004 becomes 0.000, which is why
  // difficulties go through Precise instead.
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// Difficulties can be far below 0.001; keep their significant digits.
std::string Precise(double value) {
  if (!std::isfinite(value)) value = 0;
  char text[64];
  // Seventeen significant digits are enough to read the same double back. Small values come out
  // with an exponent, which JSON and Prometheus both accept.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A JSON string of what the status shows; a peer's text (a job id) goes in as it came, escaped
// for JSON only.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  // The surrounding quotes are added here, so callers append the result directly after the colon
  // and add none of their own.
  quoted.append(JsonEscapeShown(text)).push_back('"');
  return quoted;
}

std::string Bool(bool value) { return value ? "true" : "false"; }

// The keys are the same window names that MetricsText uses as labels; rename them in both places
// together.
std::string Windows(const HashrateWindows& w) {
  return "{\"10s\":" + Number(w.seconds10) + ",\"60s\":" + Number(w.seconds60) +
         ",\"15m\":" + Number(w.minutes15) + "}";
}

// A Prometheus label value: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    // One pass over the input, so a backslash added here is not escaped a second time: a"b becomes
    // a\"b, and a single backslash becomes two.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // The text format is read line by line, so a raw line feed inside a label would end the
      // sample early.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes the two header lines of a metric. Call it once per name, directly before that name's
// samples, since the format wants a metric's lines in one group. The help text goes in unescaped,
// so it must hold no backslash or line feed.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Both strings are written as given: the caller escapes label values with LabelValue and formats
// the number. No timestamp is added, so the scraper uses its own time.
void Sample(std::string& out, const std::string& name_and_labels, const std::string& value) {
  out += name_and_labels;
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

std::string PauseJson(uint32_t pause) {
  // The flags are independent: a pause by hand and one on battery can hold together. All are read
  // from the one value passed in, so they agree with each other even if the live pause word
  // changes meanwhile.
  return "{\"paused\":" + Bool(Paused(pause)) +
         ",\"by_hand\":" + Quoted(PausedByHand(pause) ? HandChangeName(pause) : "") +
         ",\"on_battery\":" + Bool(PausedOnBattery(pause)) + "}";
}

void StatusRecord::SetPool(const PoolStatus& pool) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The whole struct is replaced under the lock, so a reader sees either the old state or the new
  // one, never a new host with an old port.
  pool_ = pool;
}

void StatusRecord::SetNode(const NodeStatus& node) {
  std::lock_guard<std::mutex> guard(mutex_);
  node_ = node;
}

PoolStatus StatusRecord::Pool() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // The returned copy is made before the guard releases the mutex, so the caller can use it
  // without a lock.
  return pool_;
}

NodeStatus StatusRecord::Node() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return node_;
}

std::string StatusJson(const StatusSnapshot& s) {
  std::string out = "{";
  out += "\"version\":" + Quoted(s.version);
  out += ",\"mode\":" + Quoted(s.solo ? "solo" : "pool");
  // The cast drops the fraction: 59.9 seconds shows as 59. The metrics keep three decimals.
  out += ",\"uptime_seconds\":" + std::to_string(int64_t(s.uptime_seconds));
  out += ",\"threads\":" + std::to_string(s.threads);
  out += ",\"randomx\":" + Quoted(s.randomx);
  out += ",\"huge_pages\":{\"kind\":" + Quoted(HugePageKindName(s.huge_pages.kind)) +
         ",\"bytes\":" + std::to_string(s.huge_pages.huge_bytes) +
         ",\"of_bytes\":" + std::to_string(s.huge_pages.memory_bytes) + "}";
  out += ",\"hashrate\":{\"total\":" + Windows(s.rates.total) + ",\"threads\":[";
  for (size_t i = 0; i < s.rates.threads.size(); ++i) {
    // A comma goes before each element but the first, so no threads gives a valid empty array.
    if (i > 0) out += ',';
    out += Windows(s.rates.threads[i]);
  }
  out += "]}";
  // Entry i belongs to the same thread as entry i of the hashrate threads above.
  out += ",\"hashes_total\":[";
  for (size_t i = 0; i < s.rates.thread_hashes.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(s.rates.thread_hashes[i]);
  }
  out += "]";
  // Shares and blocks are both written in either mode; counters that the snapshot does not fill
  // for the current mode stay 0.
  out += ",\"shares\":{\"accepted\":" + std::to_string(s.shares_accepted) +
         ",\"rejected\":" + std::to_string(s.shares_rejected) +
         ",\"dropped\":" + std::to_string(s.shares_dropped) +
         ",\"unanswered\":" + std::to_string(s.shares_unanswered) + "}";
  out += ",\"blocks\":{\"found\":" + std::to_string(s.blocks_found) +
         ",\"accepted\":" + std::to_string(s.blocks_accepted) +
         ",\"refused\":" + std::to_string(s.blocks_refused) +
         ",\"lost\":" + std::to_string(s.blocks_lost) +
         ",\"superseded\":" + std::to_string(s.blocks_superseded) + "}";
  out += ",\"share_difficulty\":" + Precise(s.share_difficulty);
  out += ",\"pause\":" + PauseJson(s.pause);
  out += ",\"job\":{\"id\":" + Quoted(s.job_id.raw()) +
         ",\"height\":" + std::to_string(s.job_height) + "}";
  // Either "node" or "pool" is present, not both, so a client should look at "mode" before reading
  // them.
  if (s.solo) {
    out += ",\"node\":{\"host\":" + Quoted(s.node.host) +
           ",\"port\":" + std::to_string(s.node.port) + ",\"network\":" + Quoted(s.node.network) +
           ",\"height\":" + std::to_string(s.node.height) + "}";
  } else {
    out +=
        ",\"pool\":{\"host\":" + Quoted(s.pool.host) + ",\"port\":" + std::to_string(s.pool.port) +
        ",\"tls\":" + Bool(s.pool.tls) + ",\"index\":" + std::to_string(s.pool.index) +
        ",\"pools\":" + std::to_string(s.pool.pool_count) +
        ",\"connected\":" + Bool(s.pool.connected) + ",\"authorized\":" + Bool(s.pool.authorized) +
        ",\"connections\":" + std::to_string(s.pool.connections) +
        ",\"state\":" + Quoted(s.pool.state) + "}";
  }
  out += ",\"status_server\":{\"failed_tries\":" + std::to_string(s.listen.failed_tries) +
         ",\"unavailable_seconds\":" + std::to_string(int64_t(s.listen.unavailable_seconds)) +
         ",\"last_error\":" + Quoted(s.listen.last_error) + "}";
  out += "}";
  return out;
}

std::string HistoryJson(const std::vector<HistoryPoint>& history) {
  // The interval is a literal, not worked out from the points, so it has to change along with the
  // spacing of the history.
  std::string out = "{\"interval_seconds\":10,\"points\":[";
  for (size_t i = 0; i < history.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"time\":" + std::to_string(history[i].unix_seconds) +
           ",\"rate\":" + Number(history[i].rate) + "}";
  }
  out += "]}";
  return out;
}

std::string MetricsText(const StatusSnapshot& s) {
  std::string out;
  // The order must match by_window: index 0 is 10s, 1 is 60s, and anything else falls through to
  // 15m.
  const char* windows[3] = {"10s", "60s", "15m"};
  auto by_window = [&](const HashrateWindows& w, int k) {
    return Number(k == 0 ? w.seconds10 : k == 1 ? w.seconds60 : w.minutes15);
  };

  // The value is constant; the information sits in the labels, which queries can join to other
  // metrics.
  Family(out, "kuv_miner_info", "gauge", "Version and mode of this miner; always 1.");
  Sample(out,
         "kuv_miner_info{version=\"" + LabelValue(s.version) + "\",mode=\"" +
             (s.solo ? "solo" : "pool") + "\"}",
         "1");
  Family(out, "kuv_miner_huge_pages_bytes", "gauge",
         "Bytes of the RandomX memory the hashes read on huge pages, by kind: explicit, "
         "transparent, none or unknown (measured after the build).");
  // Only the current kind gets a sample, so a change of kind starts a new series instead of
  // setting the old one to 0.
  Sample(out,
         std::string("kuv_miner_huge_pages_bytes{kind=\"") + HugePageKindName(s.huge_pages.kind) +
             "\"}",
         std::to_string(s.huge_pages.huge_bytes));
  Family(out, "kuv_miner_randomx_memory_bytes", "gauge",
         "Bytes of the RandomX memory the hashes read: the dataset, or the cache in light "
         "mode; 0 until the first build.");
  Sample(out, "kuv_miner_randomx_memory_bytes", std::to_string(s.huge_pages.memory_bytes));
  Family(out, "kuv_miner_uptime_seconds", "gauge", "Seconds since the miner started.");
  Sample(out, "kuv_miner_uptime_seconds", Number(s.uptime_seconds));
  Family(out, "kuv_miner_threads", "gauge", "Mining threads.");
  Sample(out, "kuv_miner_threads", std::to_string(s.threads));

  Family(out, "kuv_miner_hashes_total", "counter", "RandomX hashes computed, per mining thread.");
  for (size_t i = 0; i < s.rates.thread_hashes.size(); ++i)
    Sample(out, "kuv_miner_hashes_total{thread=\"" + std::to_string(i) + "\"}",
           std::to_string(s.rates.thread_hashes[i]));

  Family(out, "kuv_miner_hashrate_hashes_per_second", "gauge", "Total hash rate over the window.");
  for (int k = 0; k < 3; ++k)
    Sample(out, std::string("kuv_miner_hashrate_hashes_per_second{window=\"") + windows[k] + "\"}",
           by_window(s.rates.total, k));
  // Kept under a different name from the total, so summing over threads does not count the total
  // as well. Two threads give six samples, three windows each.
  Family(out, "kuv_miner_thread_hashrate_hashes_per_second", "gauge",
         "Hash rate of one mining thread over the window.");
  for (size_t i = 0; i < s.rates.threads.size(); ++i)
    for (int k = 0; k < 3; ++k)
      Sample(out,
             "kuv_miner_thread_hashrate_hashes_per_second{thread=\"" + std::to_string(i) +
                 "\",window=\"" + windows[k] + "\"}",
             by_window(s.rates.threads[i], k));

  Family(out, "kuv_miner_shares_total", "counter",
         "Shares found, by what became of them: accepted or rejected by the pool, dropped "
         "unsent, or sent and never answered.");
  Sample(out, "kuv_miner_shares_total{result=\"accepted\"}", std::to_string(s.shares_accepted));
  Sample(out, "kuv_miner_shares_total{result=\"rejected\"}", std::to_string(s.shares_rejected));
  Sample(out, "kuv_miner_shares_total{result=\"dropped\"}", std::to_string(s.shares_dropped));
  Sample(out, "kuv_miner_shares_total{result=\"unanswered\"}", std::to_string(s.shares_unanswered));
  // "found" stands beside the outcomes in one family, so do not sum over result: a block found and
  // accepted appears under both.
  Family(out, "kuv_miner_blocks_total", "counter",
         "Blocks found, and in solo mode what became of them: accepted, refused by the node, "
         "lost, or superseded by another of ours at the same height.");
  Sample(out, "kuv_miner_blocks_total{result=\"found\"}", std::to_string(s.blocks_found));
  Sample(out, "kuv_miner_blocks_total{result=\"accepted\"}", std::to_string(s.blocks_accepted));
  Sample(out, "kuv_miner_blocks_total{result=\"refused\"}", std::to_string(s.blocks_refused));
  Sample(out, "kuv_miner_blocks_total{result=\"lost\"}", std::to_string(s.blocks_lost));
  Sample(out, "kuv_miner_blocks_total{result=\"superseded\"}", std::to_string(s.blocks_superseded));
  Family(out, "kuv_miner_paused", "gauge",
         "1 while hashing is paused, for any reason; the connections and the dataset stay.");
  Sample(out, "kuv_miner_paused", Paused(s.pause) ? "1" : "0");
  Family(out, "kuv_miner_pause_reason", "gauge",
         "1 for each reason hashing is paused: by hand (a signal, a key or the API) or on "
         "battery.");
  // Both reasons are written at all times, 0 when they do not hold, so the series have no gaps and
  // can both be 1.
  Sample(out, "kuv_miner_pause_reason{reason=\"hand\"}", PausedByHand(s.pause) ? "1" : "0");
  Sample(out, "kuv_miner_pause_reason{reason=\"battery\"}", PausedOnBattery(s.pause) ? "1" : "0");
  Family(out, "kuv_miner_share_difficulty", "gauge", "Current share difficulty.");
  Sample(out, "kuv_miner_share_difficulty", Precise(s.share_difficulty));
  Family(out, "kuv_miner_job_height", "gauge", "Block height of the current job.");
  Sample(out, "kuv_miner_job_height", std::to_string(s.job_height));

  // The same split as in StatusJson: a solo miner exports no pool metrics and a pool miner no node
  // height.
  if (s.solo) {
    Family(out, "kuv_miner_node_height", "gauge", "Chain height the node last reported.");
    Sample(out, "kuv_miner_node_height", std::to_string(s.node.height));
  } else {
    Family(out, "kuv_miner_pool_connected", "gauge", "1 while connected to a pool.");
    Sample(out, "kuv_miner_pool_connected", s.pool.connected ? "1" : "0");
    Family(out, "kuv_miner_pool_authorized", "gauge", "1 while the pool has authorized us.");
    Sample(out, "kuv_miner_pool_authorized", s.pool.authorized ? "1" : "0");
    Family(out, "kuv_miner_pool_index", "gauge",
           "The pool in use: 0 the primary, 1 and up the backups in order.");
    Sample(out, "kuv_miner_pool_index", std::to_string(s.pool.index));
    Family(out, "kuv_miner_pool_connections_total", "counter", "Connections made to pools.");
    Sample(out, "kuv_miner_pool_connections_total", std::to_string(s.pool.connections));
    Family(out, "kuv_miner_pool_state", "gauge",
           "1 for what pool mining is doing: mining, or waiting for a job or for the pool.");
    // One sample per known state, with 1 on the state whose text matches: "waiting for a job"
    // gives 0, 1, 0. A new state must be added to kPoolStates, or all samples read 0 while it
    // holds.
    for (const char* state : kPoolStates)
      Sample(out, std::string("kuv_miner_pool_state{state=\"") + state + "\"}",
             s.pool.state == state ? "1" : "0");
  }
  return out;
}

}  // namespace kuv
