"""Runs kuv-miner with command lines that stop before any RandomX allocation and checks
its streams and exit statuses.

Usage: python3 test_cli.py --miner PATH
"""
import argparse
import subprocess
import sys
import unittest

MINER = None

HELP = r"""kuv-miner 1.0.0 -- the reference CPU miner for KUV Coin

USAGE
    kuv-miner -o <pool> -u <your KUV address>[.<worker>]

OPTIONS
    -o, --url <host:port>   pool address; a stratum+tcp:// prefix is accepted
                            and stratum+ssl:// or stratum+tls:// connect
                            over TLS, checking the pool's certificate
                            against the system's trusted roots.
                            Give it up to 8 times: the first is the primary,
                            the others are backups, tried in that order.
        --tls-fingerprint <hex>
                            for the TLS pool of the -o just before it:
                            trust the certificate whose SHA-256 is <hex>
                            (64 digits) instead; may be repeated
    -u, --user <address>    the KUV address to be paid at, optionally
                            followed by .<worker> to label this machine
    -p, --pass <password>   pool password (most pools ignore it; default 'x')
    -t, --threads <n>       mining threads (default: every core but one)
        --cpu-priority <idle|normal>
                            idle (default): hashing takes only the CPU that
                            no other program wants; normal: it competes
                            with them as equals
        --pause-on-battery  pause hashing while the machine runs on battery,
                            resume on mains power
        --light             use the 256 MiB cache instead of the 2 GiB
                            dataset. Roughly four times slower; for machines
                            with under 4 GiB of RAM.
        --large-pages       ask for huge pages (needs system configuration;
                            worth about 5% when it works)
        --benchmark [secs]  measure hashrate without connecting to a pool
        --check             with --solo: build one block from the node's
                            current template, ask the node whether it is
                            valid, and exit. Hashes nothing. Answers
                            "will my block be accepted" in a second
                            instead of after hours of mining.
        --solo              mine for yourself against your own node, with
                            no pool at all. Needs -u and a running kuvd.
        --rpc <host:port>   the node RPC address. Left out, the port follows
                            --network: 9554 mainnet, 19554 testnet,
                            29554 regtest.
        --rpcuser <name>    RPC credentials, as in kuv.conf. Omit both and
        --rpcpassword <s>   the miner reads the node .cookie instead.
        --rpccookie <path>  where that cookie is, if not the default
        --network <net>     mainnet (default), testnet or regtest
        --zmq <endpoint>    with --solo: the node's hashblock publisher, e.g.
                            tcp://127.0.0.1:28332; new blocks reach the
                            workers at once
        --blocks <n>        exit once n blocks have been accepted. Meant for
                            testing on regtest; without it the miner runs
                            until stopped, which is what mining is.
        --api-port <port>   serve a status page, a JSON API and Prometheus
                            metrics at http://127.0.0.1:<port>/
        --api-host <addr>   listen on this address instead of 127.0.0.1;
                            one other machines can reach needs a token
        --api-token <token> require "Authorization: Bearer <token>"; the
                            KUV_MINER_API_TOKEN variable is better, as it
                            does not show in the process list
        --config <path>     read options from this file, one per line as
                            'key = value' (e.g. 'threads = 7'); options on
                            the command line win. SIGHUP reads it again.
        --self-test         verify SHA-256, byte order, targets and RandomX
                            against known vectors, then exit
        --colour            colour even into a file or pipe; by default
                            only a terminal gets it, unless NO_COLOR is set
        --no-colour         plain output, for logs and pipes
        --version           print the version and exit
    -h, --help              this text

EXAMPLES
    Mine to a pool:
        kuv-miner -o stratum+tcp://pool.example.com:3333 -u kuv1qexample...

    Check the binary before trusting it with your electricity:
        kuv-miner --self-test
        kuv-miner --benchmark 60

NOTES
    This miner takes no developer fee. It mines to the address you give it
    and to no other. KUV's 5% treasury is a consensus rule paid by the
    coinbase, visible in every block, and ends at height 400,000.

    Your address must belong to the network the pool is on: 'K...' or
    'kuv1...' on mainnet. A wrong-network address means the pool refuses to
    authorize you, which is far better than being paid into a void.
"""

BANNER = b" kuv-miner 1.0.0 -- RandomX CPU miner for KUV Coin\n\n"
NO_ADDRESS = (b"error: no payout address.\n"
              b"       Pass -u <your KUV address>. Without it the pool has no way\n"
              b"       to pay you, and will refuse the connection.\n")


def run(*args):
    return subprocess.run([MINER, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=30)


class BadCommandLines(unittest.TestCase):
    CASES = [
        (["bogus"], "unknown option 'bogus' (try --help)"),
        (["bogus", "-h"], "unknown option 'bogus' (try --help)"),
        (["--url=h:3333"], "unknown option '--url=h:3333' (try --help)"),
        (["-o"], "--url needs a value"),
        (["-u", "K1", "-t"], "--threads needs a value"),
        (["-o", "pool"], "--url must be host:port"),
        (["-o", "h:0"], "--url has a bad port"),
        (["-o", "h:99999999999"], "--url has a bad port"),
        (["-o", "http://h:80"], "--url scheme 'http://' is not supported: use stratum+tcp://, "
                                "stratum+ssl:// or stratum+tls://"),
        (["--tls-fingerprint", "ab:cd"], "--tls-fingerprint must be 64 hex digits"),
        (["-u", "K1", "-o", "stratum+ssl://h:1", "-o", "h:2", "--tls-fingerprint", "ab" * 32],
         "--tls-fingerprint follows -o h:2: it would pin that pool, which is plain TCP and has "
         "no certificate. Give it after the stratum+ssl:// or stratum+tls:// -o of the pool it "
         "belongs to"),
        (["--rpc", "nocolon"], "--rpc must be host:port"),
        (["--rpc", "h:65536"], "--rpc has a bad port"),
        (["-t", "0"], "--threads must be at least 1"),
        (["--blocks", "0"], "--blocks needs a positive number"),
        (["--network", "signet"], "--network must be mainnet, testnet or regtest"),
        (["--self-test", "-p"], "--pass needs a value"),
        (sum((["-o", "127.0.0.1:%d" % (3000 + k)] for k in range(9)), []) + ["-u", "K1"],
         "--url may be given at most 8 times"),
        (["--solo", "--zmq"], "--zmq needs a value"),
        (["--zmq", "127.0.0.1:28332"], "--zmq endpoint '127.0.0.1:28332' is not usable: Invalid "
                                       "argument (expected something like tcp://127.0.0.1:28332)"),
        (["--zmq", "udp://127.0.0.1:28332"], "--zmq endpoint 'udp://127.0.0.1:28332' is not "
         "usable: The protocol is not compatible with the socket type (expected something like "
         "tcp://127.0.0.1:28332)"),
        (["--zmq", "tcp://127.0.0.1:0"], "--zmq endpoint 'tcp://127.0.0.1:0' is not usable: a "
         "tcp:// endpoint needs a port from 1 to 65535 (expected something like "
         "tcp://127.0.0.1:28332)"),
        (["--zmq", "inproc://node"], "--zmq endpoint 'inproc://node' is not usable: an inproc:// "
         "endpoint lies inside this process, where no node is (expected something like "
         "tcp://127.0.0.1:28332)"),
    ]

    def test_error_line_on_stderr_status_two_and_silent_stdout(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, ("error: %s\n" % message).encode())


class Help(unittest.TestCase):
    def test_help_prints_the_text_and_exits_zero(self):
        for args in (["--help"], ["-h"], ["-h", "bogus"], ["--no-colour", "-h", "-t", "0"]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout.decode(), HELP)
                self.assertEqual(result.stderr, b"")


class Version(unittest.TestCase):
    def test_version_prints_one_line_and_exits_zero(self):
        for args in (["--version"], ["--version", "bogus"], ["--light", "--version"]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, b"kuv-miner 1.0.0\n")
                self.assertEqual(result.stderr, b"")


class MissingAddress(unittest.TestCase):
    def test_mining_modes_need_an_address(self):
        for args in (["--light"], ["--check"], ["--solo", "--rpc", "h:1"], []):
            with self.subTest(args=args):
                result = run(*args, "--no-colour")
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, BANNER)
                self.assertEqual(result.stderr, NO_ADDRESS)

    def test_banner_is_bold_with_colour_and_has_no_escape_without(self):
        coloured = run("--colour", "--light")
        self.assertEqual(coloured.stdout, b"\x1b[1m" + BANNER[:-2] + b"\x1b[0m\n\n")
        # A pipe is no terminal: plain unless --colour asks otherwise.
        for args in (["--no-colour"], ["--no-color"], []):
            with self.subTest(args=args):
                plain = run(*args, "--light")
                self.assertNotIn(b"\x1b", plain.stdout + plain.stderr)
                self.assertEqual(plain.stdout, BANNER)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--miner", required=True)
    args, rest = parser.parse_known_args()
    MINER = args.miner
    unittest.main(argv=[sys.argv[0]] + rest)
