/*
 * Drives the path from a solved header to a sent or recorded block, with the node at an address
 * where every call fails. Blocks are rebuilt from a job, an extranonce2 and a nonce together with
 * the transactions held under that job's id, so a test first hands work out and then submits.
 * Since serialisation happens before the send, the hex left in the out parameter can be compared
 * although the call throws. The last tests follow the solution callback: what can't be rebuilt is
 * written to a file at once, while the rest goes to the submitter's queue and is written down when
 * it stops.
 */
#include "solo/block_submit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "solo_test_util.h"

namespace kuv {
namespace {

using namespace testing_solo;

// --- SoloContext: rebuilding solved blocks and the proposal ------------------------------

TEST_F(SoloContextTest, SubmitRefusesWorkThatIsNotHeld) {
  HandOut(TemplateWith(kPrevA, 1000, 0));
  // Only the id is changed in this copy, and everything else still equals the held work. The
  // refusal therefore shows that held transactions are looked up by job id, not by the job's other
  // fields.
  StratumJob job = context.current.job;
  job.job_id = PeerText("999.7");
  try {
    context.SubmitBlock(job, Bytes(4, 0), 0, nullptr);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "job 999.7 is no longer held, so the transactions it was built from are "
                 "unknown. The block is not sent rather than sent wrong.");
  }
}

TEST_F(SoloContextTest, SubmitRefusesAHeaderThatDiffersFromTheWork) {
  HandOut(TemplateWith(kPrevA, 1000, 0));
  const Bytes extranonce2 = {0, 0, 0, 1};
  uint8_t rebuilt[80];
  context.current.job.BuildHeader(extranonce2, rebuilt);
  // The nonce is the header's last four bytes, little-endian from offset 76, so 42 is stored as
  // 2a000000. The message is expected to show the rebuilt header with this nonce in place.
  WriteLE32(rebuilt + 76, 42);
  const uint8_t zeros[80] = {};
  std::string block_hex = "untouched";
  try {
    context.SubmitBlock(context.current.job, extranonce2, 42, zeros, &block_hex);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "the block does not match the work. The eighty bytes that were hashed are\n    " +
                  std::string(160, '0') + "\nand rebuilding them from the same job gave\n    " +
                  ToHex(rebuilt, 80) +
                  "\nThe block is not sent: its proof of work is for the first header and it "
                  "carries the second.");
  }
  // The header comparison comes before the hex is handed out, so a refused block must leave the
  // caller's string as it was.
  EXPECT_EQ(block_hex, "untouched");
}

TEST_F(SoloContextTest, SubmitRebuildsOlderWorkWithItsOwnTransactions) {
  HandOut(TemplateWith(kPrevA, 1000, 1));
  const StratumJob older = context.current.job;
  // The mempool churns on the same tip, then the tip moves: the work being hashed on the
  // previous tip still becomes its own block.
  for (int i = 0; i < 20; ++i) Adopt(TemplateWith(kPrevA, 1000, 3, i));
  ASSERT_EQ(context.current.transactions.size(), 3u);
  HandOut(TemplateWith(kPrevB, 1001, 2));

  const Bytes extranonce2 = {0, 0, 0, 2};
  uint8_t header[80];
  older.BuildHeader(extranonce2, header);
  WriteLE32(header + 76, 0x01020304);
  std::string block_hex;
  // The block is serialised before the node is asked; the node here is unreachable.
  EXPECT_THROW(context.SubmitBlock(older, extranonce2, 0x01020304, header, &block_hex),
               std::runtime_error);
  // A refusal would throw the same exception type, so this comparison is what proves the block was
  // built. The count 02 is the coinbase plus the one transaction of the older template, and ab is
  // that transaction's data. Taking the current template instead would give 03 and abab.
  EXPECT_EQ(block_hex, ToHex(header, 80) + "02" + ToHex(WitnessCoinbase(older, extranonce2)) + "ab");
}

TEST_F(SoloContextTest, ProposalIsTheCurrentTemplateWithZeroExtranonceAndNonce) {
  try {
    context.CheckProposal();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "there is no template to check");
  }

  // Adopting is enough here: the proposal is built from the current template and needs no held
  // entry.
  Adopt(TemplateWith(kPrevA, 1000, 0));
  std::string block_hex;
  EXPECT_THROW(context.CheckProposal(&block_hex), std::runtime_error);
  uint8_t header[80];
  context.current.job.BuildHeader(Bytes(4, 0), header);
  // Two hex digits per byte put the nonce at offset 76 * 2 = 152.
  EXPECT_EQ(block_hex.substr(152, 8), "00000000");
  EXPECT_EQ(block_hex,
            ToHex(header, 80) + "01" + ToHex(WitnessCoinbase(context.current.job, Bytes(4, 0))));

  Adopt(TemplateWith(kPrevA, 1000, 300));
  EXPECT_THROW(context.CheckProposal(&block_hex), std::runtime_error);
  // 300 transactions and the coinbase make 301, or 0x012d. Counts above 252 are written as fd and
  // two little-endian bytes, hence fd2d01 right after the 160 digits of the header.
  EXPECT_EQ(block_hex.substr(160, 6), "fd2d01");
}

TEST_F(SoloContextTest, WithoutACommitmentBlocksCarryThePlainCoinbase) {
  JsonValue plain = TemplateWith(kPrevA, 1000, 1);
  plain.object.erase("default_witness_commitment");
  HandOut(plain);
  const StratumJob older = context.current.job;
  HandOut(TemplateWith(kPrevA, 1000, 2));  // newer work with a commitment on the same tip

  const Bytes extranonce2 = {0, 0, 0, 3};
  uint8_t header[80];
  older.BuildHeader(extranonce2, header);
  std::string block_hex;
  // Whether the coinbase carries a witness has to come from the held template of this job. The
  // current template has a commitment, so reading the choice from there would add a witness that
  // the older block does not commit to.
  EXPECT_THROW(context.SubmitBlock(older, extranonce2, 0, header, &block_hex), std::runtime_error);
  const std::string coinbase = ToHex(PlainCoinbase(older, extranonce2));
  EXPECT_EQ(block_hex, ToHex(header, 80) + "02" + coinbase + "ab");
  EXPECT_EQ(coinbase.substr(8, 4), "0100");  // one input right after the version: no marker

  // The newer work has its commitment, so its coinbase keeps the witness.
  context.current.job.BuildHeader(extranonce2, header);
  EXPECT_THROW(context.SubmitBlock(context.current.job, extranonce2, 0, header, &block_hex),
               std::runtime_error);
  EXPECT_EQ(block_hex, ToHex(header, 80) + "03" +
                           ToHex(WitnessCoinbase(context.current.job, extranonce2)) + "abab");

  Adopt(plain);
  EXPECT_THROW(context.CheckProposal(&block_hex), std::runtime_error);
  context.current.job.BuildHeader(Bytes(4, 0), header);
  EXPECT_EQ(block_hex, ToHex(header, 80) + "02" +
                           ToHex(PlainCoinbase(context.current.job, Bytes(4, 0))) + "ab");
}

// --- the solution callback and its files -------------------------------------------------

TEST(BlockFileNames, OutsideTextCannotLeaveTheDirectory) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Each unsuitable character becomes one dash, so the six characters of ../../ give six dashes
  // after the separator. A single dot in a job id stays, as in 1000.3, but two in a row are
  // replaced.
  const Case cases[] = {
      {RejectedBlockFileName(1000, "bad-cb-amount"), "kuv-miner-rejected-1000-bad-cb-amount.hex"},
      {RejectedBlockFileName(7, "high hash: x/../y"), "kuv-miner-rejected-7-high-hash--x----y.hex"},
      {LostBlockFileName(1000, PeerText("1000.3")), "kuv-miner-lost-1000-1000.3.txt"},
      {LostBlockFileName(5, PeerText("../../etc/x")), "kuv-miner-lost-5-------etc-x.txt"},
      {LostBlockFileName(5, PeerText("1..2")), "kuv-miner-lost-5-1--2.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The file is read line by line, by people and by scripts: a job id cannot add a line.
TEST(LostBlockFile, AJobIdStaysOnItsLineEscaped) {
  // The newline and the escape byte come out as visible text, so the forged block line stays part
  // of the job line. With an empty header its label remains, and with an empty block the block
  // line is left out altogether.
  EXPECT_EQ(LostBlockText(5, PeerText("j\nblock 00\x1b[2J"), Bytes{1}, 7, "", "why", ""),
            "height 5\njob j\\nblock 00\\x1b[2J\nextranonce2 01\nnonce 7\nheader \n"
            "reason why\n");
}

// Runs each test inside a fresh directory, because the lost-block files are written under relative
// names. The working directory belongs to the whole process, so a thread that may still write
// files has to be joined before TearDown switches back and deletes the directory.
class InTempDirectory : public SoloContextTest {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kuv-solo-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, old_;
};

// A file that does not exist reads as an empty string, so a missing report shows up as a failed
// comparison in the caller.
std::string ReadFile(const std::string& name) {
  std::ifstream file(name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST_F(InTempDirectory, UnbuildableBlockIsLostAtOnceAndAnUnsentOneAtTheStop) {
  HandOut(TemplateWith(kPrevA, 1000, 0));
  SharedState shared;
  std::atomic<int> submitting{0};
  BlockSubmitter submitter(rpc, shared, submitting, [] {});
  const SolutionCallback callback = MakeSoloSolutionCallback(context, shared, submitter);

  StratumJob job = context.current.job;
  EXPECT_FALSE(callback(job, Bytes{1, 2, 3, 4}, 99, false, nullptr));  // a share: ignored
  EXPECT_EQ(shared.lost.load(), 0u);

  job.job_id = PeerText("1000.77");
  uint8_t header[80] = {};
  header[0] = 0xab;
  // No submitter thread runs yet, so the count and the file must come from the callback itself.
  // The nonce is the largest 32-bit value and has to be printed unsigned, not as -1.
  EXPECT_FALSE(callback(job, Bytes{1, 2, 3, 4}, 4294967295u, true, header));
  EXPECT_EQ(shared.lost.load(), 1u);
  EXPECT_EQ(submitting.load(), 0);
  EXPECT_EQ(ReadFile("kuv-miner-lost-1000-1000.77.txt"),
            "height 1000\njob 1000.77\nextranonce2 01020304\nnonce 4294967295\nheader ab" +
                std::string(158, '0') +
                "\nreason job 1000.77 is no longer held, so the transactions it was built from "
                "are unknown. The block is not sent rather than sent wrong.\n");

  // A multi-line reason is written on one line, and without a header line 5 is bare.
  const Bytes extranonce2 = {0, 0, 0, 9};
  const uint8_t zeros[80] = {};
  EXPECT_FALSE(callback(context.current.job, extranonce2, 5, true, zeros));
  const std::string mismatch = ReadFile("kuv-miner-lost-1000-1000.1.txt");
  // A line break in the reason, together with the indentation after it, is written as a slash
  // between spaces. This keeps the report at one field per line.
  EXPECT_NE(mismatch.find("\nreason the block does not match the work. The eighty bytes that "
                          "were hashed are / " +
                          std::string(160, '0') + " / and rebuilding them"),
            std::string::npos)
      << mismatch;
  // Clears the plain name, so that what is found under it later can only come from the blocks
  // written at the stop.
  std::remove("kuv-miner-lost-1000-1000.1.txt");

  // The node is unreachable: the block waits for another try, and at the stop it is written
  // down with the whole block, a second one of the same job beside it.
  std::thread run(&BlockSubmitter::Run, &submitter);
  // A null header skips the comparison with the hashed bytes. The result is the exact block that
  // both reports must contain.
  const Bytes sent = context.BuildBlock(context.current.job, extranonce2, 5, nullptr);
  EXPECT_FALSE(callback(context.current.job, extranonce2, 5, true, nullptr));
  // The same solution twice is not merged: both are queued, and each gets its own file, the second
  // with -2 in its name.
  EXPECT_FALSE(callback(context.current.job, extranonce2, 5, true, nullptr));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Still the two losses from before: a failed try does not count as a loss while the submitter is
  // running. The pause also gives it time for at least one try, whose error the reports must
  // quote.
  EXPECT_EQ(shared.lost.load(), 2u);
  submitter.Stop();
  // The count and the files are final only once the thread has ended. Both queued blocks are then
  // lost, which takes the count from 2 to 4.
  run.join();
  EXPECT_EQ(shared.lost.load(), 4u);
  EXPECT_EQ(submitting.load(), 0);
  for (const char* name : {"kuv-miner-lost-1000-1000.1.txt", "kuv-miner-lost-1000-1000.1-2.txt"}) {
    SCOPED_TRACE(name);
    std::stringstream text(ReadFile(name));
    std::string line;
    // Stops at the sixth line, the reason, after height, job, extranonce2, nonce and header. Only
    // its beginning is compared, and the block must follow as the seventh and last line.
    for (int i = 0; i < 6; ++i) std::getline(text, line);
    EXPECT_EQ(line.rfind("reason the miner stopped while the node had not taken the block; the "
                         "last try: cannot reach the node at 127.0.0.1:1",
                         0),
              0u)
        << line;
    std::getline(text, line);
    EXPECT_EQ(line, "block " + ToHex(sent));
    EXPECT_FALSE(std::getline(text, line));
  }
}

}  // namespace
}  // namespace kuv
