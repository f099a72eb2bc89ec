// The Stratum dialogue: handshake, server methods, share submission and replies.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/clock.h"
#include "base/numbers.h"
#include "pool/stratum_client.h"

namespace kuv {

namespace {

// Tolerant decoding of a member that should be hex: a non-string reads as empty text.
bool DecodeHex(const JsonValue& value, Bytes& out) {
  return TryParseHex(StringOrEmpty(value), out);
}

// Hashes and seeds must be exactly 32 bytes, that is 64 hex digits; callers copy them into
// fixed-size arrays or keep them as keys.
bool DecodeHash(const JsonValue& value, Bytes& out) {
  return DecodeHex(value, out) && out.size() == 32;
}

std::string Hex32(uint32_t value) {
  // Eight digits and the closing zero. Leading zeros are kept, so 0x1a becomes "0000001a".
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

}  // namespace

// A message with a text "method" is a call from the pool; everything else is taken as a reply to
// one of our requests. A line that does not parse is reported and skipped, and the connection
// stays open.
void StratumClient::HandleLine(const std::string& line) {
  JsonValue message;
  std::string parse_error;
  if (!ParseJson(line, message, parse_error)) {
    ReportError("the pool sent malformed JSON (" + parse_error + ")");
    return;
  }
  const JsonValue& method = message.Get("method");
  if (method.type == JsonType::String) {
    HandleMethod(method.string, message.Get("params"));
  } else {
    HandleResponse(message);
  }
}

void StratumClient::HandleResponse(const JsonValue& message) {
  const JsonValue& id_value = message.Get("id");
  // A missing or non-numeric id becomes -1, which matches neither the handshake ids 1 and 2 nor a
  // submit, since those start at 100.
  int64_t id = id_value.type == JsonType::Number ? TruncateToInt64(id_value.number) : -1;
  const JsonValue& result = message.Get("result");
  const JsonValue& error = message.Get("error");

  if (id == 1) {
    HandleSubscribeResult(result, error);
    return;
  }
  if (id == 2) {
    if (Truthy(result)) {
      session_.authorized = true;
      if (callbacks_.on_authorized) callbacks_.on_authorized();
      ReportInfo("authorized as " + settings_.user);
    } else {
      // The count outlives this connection, so the caller can tell repeated refusals from a single
      // one.
      ++session_.authorize_refusals;
      ReportError("the pool refused to authorize '" + settings_.user +
                  "'. Check that it is a valid address for this network.");
      Close();
    }
    return;
  }

  // Removing the entry is also the test: a second answer, an unknown id or a submit already given
  // up finds nothing and is ignored, so no share is counted twice.
  if (session_.pending_submits.erase(id) == 0) return;
  if (Truthy(result)) {
    if (callbacks_.on_share_result) callbacks_.on_share_result(true, "");
    return;
  }
  // Pools differ in how they write errors. [21,"Job not found",null] gives "Job not found", a
  // plain string is used as it is, and other forms leave "rejected".
  std::string reason = "rejected";
  if (error.type == JsonType::Array && error.array.size() >= 2 &&
      error.At(1).type == JsonType::String) {
    reason = error.At(1).string.Escaped();
  } else if (error.type == JsonType::String) {
    reason = error.string.Escaped();
  }
  if (callbacks_.on_share_result) callbacks_.on_share_result(false, reason);
}

void StratumClient::HandleSubscribeResult(const JsonValue& result, const JsonValue& error) {
  // The reply is read by position: extranonce1 at [1] and the extranonce2 size at [2]. Element [0]
  // is not used.
  if (result.type != JsonType::Array || result.array.size() < 3) {
    std::string message = "mining.subscribe returned something unexpected";
    if (error.type == JsonType::Array && error.array.size() >= 2) {
      message += ": " + StringOrEmpty(error.At(1)).Escaped();
    }
    ReportError(message);
    Close();
    return;
  }

  Bytes new_extranonce1;
  if (!DecodeHex(result.At(1), new_extranonce1) || new_extranonce1.empty()) {
    ReportError("the pool sent an unusable extranonce1");
    Close();
    return;
  }
  // The size stays 4 when the pool sends something other than a number; a number outside 1 to 8,
  // such as 0 or 9, ends the connection.
  int64_t size = 4;
  if (result.At(2).type == JsonType::Number) size = TruncateToInt64(result.At(2).number);
  if (size < 1 || size > 8) {
    ReportError("the pool asked for a " + std::to_string(size) +
                "-byte extranonce2, which this miner does not support");
    Close();
    return;
  }

  // Stored only after both values have passed, so a bad reply leaves the session's old ones alone.
  // Authorization is requested last, when jobs can already be given the right extranonce.
  session_.extranonce1 = std::move(new_extranonce1);
  session_.extranonce2_size = static_cast<int>(size);
  ReportInfo("subscribed: extranonce1=" + ToHex(session_.extranonce1) +
             " extranonce2 size=" + std::to_string(session_.extranonce2_size));
  SendLine("{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"" + JsonEscape(settings_.user) +
           "\",\"" + JsonEscape(settings_.password) + "\"]}");
}

// Methods not named here are ignored without a message. A branch that closes the connection also
// stops TakeLines from handing over the lines behind it.
void StratumClient::HandleMethod(const PeerText& method, const JsonValue& params) {
  if (method == "mining.notify") {
    HandleNotify(params);
  } else if (method == "mining.set_difficulty") {
    const JsonValue& difficulty = params.At(0);
    // The parser never yields NaN or infinity, but a share target cannot be derived from
    // either, so they are never passed on.
    if (difficulty.type == JsonType::Number && std::isfinite(difficulty.number) &&
        difficulty.number > 0) {
      if (callbacks_.on_difficulty) callbacks_.on_difficulty(difficulty.number);
    }
  } else if (method == "mining.set_seedhash") {
    Bytes seed;
    if (!DecodeHash(params.At(0), seed)) return;
    // Kept for later jobs that carry no seed of their own; the job now being hashed is not
    // touched. A malformed seed returns above and leaves the previous one in place.
    session_.last_seed = std::move(seed);
    const JsonValue& height = params.At(2);
    int64_t announced = height.type == JsonType::Number ? TruncateToInt64(height.number) : 0;
    ReportInfo("RandomX key change announced for height " + std::to_string(announced));
  } else if (method == "client.reconnect") {
    ReportInfo("the pool asked us to reconnect");
    Close();
    // Has to follow Close, which clears this flag.
    session_.pool_closed = true;
  } else if (method == "mining.set_extranonce") {
    Bytes new_extranonce1;
    if (!DecodeHex(params.At(0), new_extranonce1) || new_extranonce1.empty()) return;
    // Takes effect with the next mining.notify, because each job gets its own copy. When the size
    // is missing or outside 1 to 8 the old size stays.
    session_.extranonce1 = std::move(new_extranonce1);
    const JsonValue& size = params.At(1);
    if (size.type == JsonType::Number) {
      int64_t new_size = TruncateToInt64(size.number);
      if (new_size >= 1 && new_size <= 8) session_.extranonce2_size = static_cast<int>(new_size);
    }
    ReportInfo("extranonce1 changed to " + ToHex(session_.extranonce1));
  }
}

namespace {

// The fields of mining.notify [0] to [8], in order, into `job`; false with the message for
// the first malformed one.
bool ReadNotifyFields(const JsonValue& params, StratumJob& job, std::string& error) {
  job.job_id = StringOrEmpty(params.At(0));

  Bytes prevhash;
  if (!DecodeHash(params.At(1), prevhash)) {
    error = "mining.notify carried a malformed prevhash";
    return false;
  }
  job.prevhash = PrevhashFromPool(prevhash);

  if (!DecodeHex(params.At(2), job.coinb1) || !DecodeHex(params.At(3), job.coinb2)) {
    error = "mining.notify carried a malformed coinbase";
    return false;
  }

  const JsonValue& branch = params.At(4);
  // Anything but an array leaves the branch empty, as for a block with no transaction besides the
  // coinbase. The nodes keep the pool's order.
  if (branch.type == JsonType::Array) {
    for (const JsonValue& element : branch.array) {
      Bytes node;
      if (!DecodeHash(element, node)) {
        error = "mining.notify carried a malformed merkle branch";
        return false;
      }
      Hash32 hash;
      std::copy(node.begin(), node.end(), hash.begin());
      job.merkle_branch.push_back(hash);
    }
  }

  Bytes version, nbits, ntime;
  // The lengths are checked because ReadBE32 takes four bytes from each buffer. The text
  // "20000000" becomes the bytes 20 00 00 00 and then 0x20000000.
  if (!DecodeHex(params.At(5), version) || version.size() != 4 || !DecodeHex(params.At(6), nbits) ||
      nbits.size() != 4 || !DecodeHex(params.At(7), ntime) || ntime.size() != 4) {
    error = "mining.notify carried a malformed version, bits or ntime";
    return false;
  }
  job.version = ReadBE32(version.data());
  job.nbits = ReadBE32(nbits.data());
  job.ntime = ReadBE32(ntime.data());
  job.clean_jobs = Truthy(params.At(8));
  return true;
}

}  // namespace

void StratumClient::HandleNotify(const JsonValue& params) {
  if (params.type != JsonType::Array || params.array.size() < 9) {
    ReportError("mining.notify had too few parameters");
    return;
  }
  StratumJob job;
  std::string error;
  // The job is a local still being filled, so a malformed field drops it whole and on_job never
  // sees half a job.
  if (!ReadNotifyFields(params, job, error)) {
    ReportError(error);
    return;
  }

  Bytes seed;
  // A seed inside the job wins and is remembered for the jobs after it. A malformed one is treated
  // like a missing one and falls back to the last seed known.
  if (params.array.size() >= 10 && DecodeHash(params.At(9), seed)) {
    session_.last_seed = seed;
    job.seed_hash = std::move(seed);
  } else if (!session_.last_seed.empty()) {
    job.seed_hash = session_.last_seed;
  } else {
    ReportError(
        "the pool sent a job with no RandomX seed. This miner cannot guess the key; the pool "
        "must send it in mining.notify[9] or mining.set_seedhash.");
    return;
  }

  job.extranonce1 = session_.extranonce1;
  job.extranonce2_size = session_.extranonce2_size;
  // Left empty because the pool does not choose it. QueueSubmit copies this text into the share,
  // so it must be filled in the job that is handed back with a nonce.
  job.extranonce2_hex.clear();
  job.height = HeightFromCoinb1(job.coinb1);
  job.ready = true;
  if (callbacks_.on_job) callbacks_.on_job(job);
}

void StratumClient::QueueSubmit(const StratumJob& job, uint32_t nonce) {
  // Built before the lock is taken, so that workers hold the mutex only for the push.
  QueuedSubmit submit{job.job_id, job.extranonce2_hex, Hex32(job.ntime), Hex32(nonce),
                      SteadyNanoseconds()};
  {
    std::lock_guard<std::mutex> lock(submit_mutex_);
    if (submit_queue_.size() >= kMaxQueuedSubmits) {
      ++submits_turned_away_;
      return;
    }
    submit_queue_.push_back(std::move(submit));
  }
  // Ends the driver's wait on the socket; a write to an eventfd never blocks.
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    // Written after the push, so a driver that wakes up finds the share. A failed write can be
    // ignored: the share then waits for a later poll step.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }
}

std::vector<QueuedSubmit> StratumClient::QueuedSubmits() const {
  std::lock_guard<std::mutex> lock(submit_mutex_);
  return {submit_queue_.begin(), submit_queue_.end()};
}

void StratumClient::FlushSubmits() {
  // Shares that wait for the pool's authorization must not keep waking the receive wait.
  ClearWakeup();
  if (fd_ == -1 || !session_.authorized) return;
  std::deque<QueuedSubmit> taken;
  {
    std::lock_guard<std::mutex> lock(submit_mutex_);
    // The whole queue is taken in one swap, so workers never wait for the lock while the driver is
    // sending.
    taken.swap(submit_queue_);
  }
  while (!taken.empty() && fd_ != -1) {
    const QueuedSubmit& submit = taken.front();
    // An id is used up even when the send fails, so no two submits share one, across connections
    // too.
    const int64_t id = session_.next_id++;
    SendLine("{\"id\":" + std::to_string(id) + ",\"method\":\"mining.submit\",\"params\":[\"" +
             JsonEscape(settings_.user) + "\",\"" + JsonEscape(submit.job_id.raw()) + "\",\"" +
             submit.extranonce2_hex + "\",\"" + submit.ntime_hex + "\",\"" + submit.nonce_hex +
             "\"]}");
    if (fd_ == -1) break;  // not known to have left: it stays with the unsent rest
    if (callbacks_.on_share_sent) callbacks_.on_share_sent(submit, SteadyNanoseconds());
    // Makes room by giving up the submit with the lowest id, which is the oldest.
    if (session_.pending_submits.size() >= kMaxPendingSubmits) {
      session_.pending_submits.erase(session_.pending_submits.begin());
      ++unanswered_;
    }
    // Entered only after the send succeeded. A share whose send failed stays in the queue instead,
    // so Close does not count it as unanswered while DropSubmits may still count it.
    session_.pending_submits.emplace(id, settings_.steady_clock_ns());
    // Comes last because `submit` refers to the front element.
    taken.pop_front();
  }
  if (taken.empty()) return;
  // Put back in front of whatever workers queued meanwhile, so the order is kept.
  std::lock_guard<std::mutex> lock(submit_mutex_);
  // With 3 and 4 unsent and 5 queued meanwhile, the result is 3, 4, 5.
  for (QueuedSubmit& submit : submit_queue_) taken.push_back(std::move(submit));
  submit_queue_.swap(taken);
}

uint64_t StratumClient::DropSubmits() {
  std::lock_guard<std::mutex> lock(submit_mutex_);
  // Reading the turned-away count also resets it: 4 queued and 2 turned away give 6 now, and a
  // second call with nothing new gives 0.
  const uint64_t dropped = submit_queue_.size() + std::exchange(submits_turned_away_, 0);
  submit_queue_.clear();
  return dropped;
}

}  // namespace kuv
