/*
 * Follows a configuration file from its bytes to finished options: reading and splitting the text,
 * merging the result with the command line, and judging who may read or change the file. Tests of
 * ReadConfigFile and LoadOptions write a real file through the fixture, while the parsing and
 * permission tests pass text or hand-built access records and touch no disk. Most are tables of
 * cases run through small helpers that flatten a result into one string, so a mismatch shows the
 * whole result at once. Error messages are compared literally, in full or by a fixed part, so
 * rewording one means changing its row here.
 */
#include "app/config_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/options.h"
#include "config_dir.h"
#include "describe_options.h"

namespace kuv {
namespace {

using ConfigFileTest = ConfigDirTest;

// Puts the awkward forms into one file: a byte order mark before a comment, an indented comment, a
// CR LF among LF lines, blanks around key and value, a repeated key, and a last line with no line
// end.
TEST_F(ConfigFileTest, ReadsKeysAndValuesInOrderSkippingCommentsAndBlanks) {
  Write(
      "\xEF\xBB\xBF# a fleet's settings\n"
      "url = stratum+ssl://pool.example.com:4444\n"
      "\n"
      "   # indented comment\n"
      "tls-fingerprint=AB:CD\r\n"
      "  user   =  kuv1qexample.rig1  \n"
      "pass = a=b#c\n"
      "light = true\n"
      "url = backup.example.com:3333");
  std::vector<ConfigSetting> settings;
  ConfigFileAccess access;
  std::string error;
  ASSERT_TRUE(ReadConfigFile(path_, settings, access, error)) << error;
  // The fixture sets the mode with chmod after writing, so this figure does not depend on the
  // umask the tests run under.
  EXPECT_EQ(access.mode, 0600u);
  EXPECT_EQ(access.owner, geteuid());
  EXPECT_TRUE(access.acl_grants.empty());
  const std::vector<std::tuple<std::string, std::string, int>> want = {
      {"url", "stratum+ssl://pool.example.com:4444", 2},
      {"tls-fingerprint", "AB:CD", 5},
      {"user", "kuv1qexample.rig1", 6},
      // only the first '=' splits, and '#' inside a value is part of it
      {"pass", "a=b#c", 7},
      {"light", "true", 8},
      {"url", "backup.example.com:3333", 9},
  };
  // Must stop the test on a mismatch, because the loop below indexes settings by the length of
  // want.
  ASSERT_EQ(settings.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(settings[i].key, std::get<0>(want[i]));
    EXPECT_EQ(settings[i].value, std::get<1>(want[i]));
    EXPECT_EQ(settings[i].line, std::get<2>(want[i]));
  }
}

TEST_F(ConfigFileTest, EmptyAndCommentOnlyFilesHoldNoSettings) {
  for (const char* text : {"", "# nothing yet\n\n   \n"}) {
    Write(text);
    // Starts with a leftover entry, so the reader has to clear the vector itself. If it merely
    // appended, an empty file would return true and still hand back the stale setting.
    std::vector<ConfigSetting> settings{{"stale", "x", 1}};
    ConfigFileAccess access;
    std::string error;
    EXPECT_TRUE(ReadConfigFile(path_, settings, access, error)) << error;
    EXPECT_TRUE(settings.empty());
  }
}

TEST_F(ConfigFileTest, RefusesWhatIsNotASmallTextFileOfSettingsNamingFileAndLine) {
  struct Case {
    const char* name;
    std::string text;  // written to the file unless `path` is set
    std::string path;  // "dir": the directory itself, "missing": a file that is not there
    std::string want;  // after the path
  };
  // The explicit length 11 keeps the NUL in "user = a\0b\n"; built from the bare literal, the
  // string would end at the NUL and read as a valid setting. In the binary case the literal is
  // split after \x7f because the E of ELF is a hex digit and would join the escape. The large file
  // is 10,000,000 bytes against a limit of 1,048,576.
  const Case kCases[] = {
      {"line without =", "threads = 2\nlight\n", "", ":2: expected key = value"},
      {"no key", "user = a\n = b\n", "", ":2: the line has no key before '='"},
      {"binary", std::string("url = a\n\x7f" "ELF\x02\x01", 11), "",
       ":2: holds the control byte 0x7f; a configuration file is text"},
      {"NUL", std::string("user = a\0b\n", 11), "",
       ":1: holds the control byte 0x00; a configuration file is text"},
      {"10 MB", std::string(10 * 1000 * 1000, '#'), "", " is larger than 1 MiB; is it the right file?"},
      {"directory", "", "dir", " is a directory"},
      {"missing", "", "missing", ": No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = path_;
    if (c.path == "dir") {
      path = dir_;
    } else if (c.path == "missing") {
      path = dir_ + "/absent.conf";
    } else {
      // Write truncates, so a row never sees the text of the row before it. The directory and
      // missing rows skip this step and name another path instead.
      Write(c.text);
    }
    std::vector<ConfigSetting> settings;
    ConfigFileAccess access;
    std::string error;
    EXPECT_FALSE(ReadConfigFile(path, settings, access, error));
    // The expected part starts with the path that was passed in, which proves that the message
    // names the file; words before and after it are left free.
    EXPECT_NE(error.find(path + c.want), std::string::npos) << error;
  }
}

// "key=value@line" for each setting, space-separated, or "error: <message>".
std::string Parsed(std::string_view text) {
  std::vector<ConfigSetting> settings;
  std::string error;
  // The name is just a label for messages, as the text is passed in directly. The expected errors
  // below therefore begin with k.conf.
  if (!ParseConfigText("k.conf", text, settings, error)) return "error: " + error;
  std::string out;
  for (const ConfigSetting& s : settings) {
    // The @ directly after the value makes trailing blanks visible: a quoted "hunter2 #1 " comes
    // out as "pass=hunter2 #1 @1", with the blank still there.
    out += (out.empty() ? "" : " ") + s.key + "=" + s.value + "@" + std::to_string(s.line);
  }
  return out;
}

// Outside quotes a # starts a comment only at the start of the value or after a blank or tab, so
// a#b survives whole while 'x # y' in single quotes is cut to 'x. Inside double quotes # and
// blanks are plain text, and a comment may follow the closing quote without a blank.
TEST(ConfigText, QuotesAndCommentsAreReadAsTheReadmeSays) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Raw string literals hand the backslashes to the parser as typed: "a\"b\\c" becomes a"b\c. A
  // lone backslash as the last character is reported as a bad escape, not as a quote left open.
  const Case kCases[] = {
      {"quotes taken off", "url = \"pool.example.com:3333\"\nthreads = \"4\"\n",
       "url=pool.example.com:3333@1 threads=4@2"},
      {"comment after a blank", "user = K...rig7   # rig seven\n", "user=K...rig7@1"},
      {"comment after a tab", "user = K\t# rig\n", "user=K@1"},
      {"# without a blank before it is the value's", "pass = a#b\n", "pass=a#b@1"},
      {"a value that is only a comment is empty", "pass = # none\n", "pass=@1"},
      {"# and blanks inside quotes", "pass = \"hunter2 #1 \"  # the rig's\n",
       "pass=hunter2 #1 @1"},
      {"comment right after the quote", "pass = \"x\"# c\n", "pass=x@1"},
      {"escaped quote and backslash", R"(pass = "a\"b\\c")", R"(pass=a"b\c@1)"},
      {"quotes inside an unquoted value stay", "pass = a\"b\"\n", "pass=a\"b\"@1"},
      {"a single quote is no quote", "pass = 'x # y'\n", "pass='x@1"},
      {"empty quotes", "pass = \"\"\n", "pass=@1"},
      {"open quote", "a = 1\npass = \"x # y\n", "error: k.conf:2: pass: the quote that opens the "
                                                "value is not closed"},
      {"text after the quote", "pass = \"x\" y\n",
       "error: k.conf:1: pass: only a comment may follow the closing quote"},
      {"unknown escape", R"(pass = "C:\new")",
       R"(error: k.conf:1: pass: inside quotes a backslash is written \\ and a quote \")"},
      {"escape at the end", "pass = \"x\\",
       R"(error: k.conf:1: pass: inside quotes a backslash is written \\ and a quote \")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parsed(c.text), c.want);
  }
}

TEST(ConfigText, LineEndsAndEncodingsOfEditors) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Carries no line number, since the encoding is a fault of the whole file and not of one line.
  const std::string kUtf16 =
      "error: the configuration file k.conf is saved as UTF-16, as some editors do: save it as "
      "UTF-8";
  // The lengths are spelled out because these texts contain NULs: the first UTF-16 row is 2 bytes
  // of mark and 6 characters of 2 bytes, 14 in all. "1" stands in a literal of its own, as \0
  // followed by 1 would be read as a single octal escape. The last two rows guard the guess made
  // without a mark: neither one NUL nor the many NULs of a binary may pass for UTF-16.
  const Case kCases[] = {
      {"LF", "a = 1\nb = 2\n", "a=1@1 b=2@2"},
      {"CR LF", "a = 1\r\n\r\nb = 2\r\n", "a=1@1 b=2@3"},
      {"CR alone, as old Macs", "a = 1\r\rb = 2\r", "a=1@1 b=2@3"},
      {"mixed", "a = 1\rb = 2\r\nc = 3\nd = 4", "a=1@1 b=2@2 c=3@3 d=4@4"},
      {"a line end inside a key or value is a line end", "a = 1\rb\n",
       "error: k.conf:2: expected key = value"},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF" "a = 1\n", "a=1@1"},
      {"UTF-16 LE with its mark", std::string("\xFF\xFE" "a\0 \0=\0 \0" "1\0\n\0", 14), kUtf16},
      {"UTF-16 BE with its mark", std::string("\xFE\xFF\0a\0 \0=", 8), kUtf16},
      {"UTF-16 LE without a mark", std::string("a\0=\0" "1\0", 6), kUtf16},
      {"UTF-16 BE without a mark", std::string("\0a\0=\0" "1", 6), kUtf16},
      {"one NUL is a control byte", std::string("user = a\0b\n", 11),
       "error: k.conf:1: holds the control byte 0x00; a configuration file is text"},
      {"NULs all over is binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0", 18),
       "error: k.conf:1: holds the control byte 0x7f; a configuration file is text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parsed(c.text), c.want);
  }
}

TEST(ConfigText, SecretsOnTheCommandLineAreNamedOnceEach) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> want;
  };
  // Names come back without their dashes, and a repeated option is listed once. In the third row
  // -p takes --api-token as its value and --rpcuser takes --rpcpassword, so the scan has to step
  // over values just as the real parser does.
  const Case kCases[] = {
      {{"-u", "K", "--api-token", "t"}, {"api-token"}},
      {{"--rpcpassword", "p", "--api-token", "t", "--rpcpassword", "q"},
       {"rpcpassword", "api-token"}},
      // a value that looks like the option is no option
      {{"-p", "--api-token", "--rpcuser", "--rpcpassword"}, {}},
      {{"--config", "/etc/k.conf"}, {}},
  };
  for (const Case& c : kCases) {
    std::vector<const char*> argv{"kuv-miner"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(SecretOptionsOnCommandLine(int(argv.size()), argv.data()), c.want);
  }
}

// LoadOptions on `args` after "kuv-miner"; the error, or "" and the options.
struct Loaded {
  bool ok;
  Options options;
  std::string warning;
  std::string error;
};

// The arguments are taken by value because argv points into these strings; they live until the
// function returns, which is after LoadOptions has finished with them.
Loaded Load(std::vector<std::string> args) {
  std::vector<const char*> argv{"kuv-miner"};
  for (const auto& a : args) argv.push_back(a.c_str());
  Loaded loaded;
  // The vector has no null pointer at its end, so the count passed here is the only bound on argv.
  loaded.ok = LoadOptions(int(argv.size()), argv.data(), loaded.options, loaded.warning,
                          loaded.error);
  return loaded;
}

// The options `args` give on the command line alone, as LoadOptions reads them.
std::string CommandLine(std::vector<std::string> args) {
  const Loaded loaded = Load(std::move(args));
  // ASSERT_TRUE works only in functions that return void. A failure is recorded here, and the
  // caller still gets a description to compare.
  EXPECT_TRUE(loaded.ok) << loaded.error;
  return Describe(loaded.options);
}

std::string WithoutConfig(Options options) {
  // The path is the one field that must differ between the two routes, because the plain command
  // line never names a file. Working on a copy leaves the caller's record whole.
  options.config_path.clear();
  return Describe(options);
}

// Walks the option table and gives each key once in a file and once as an argument; both must
// produce the same complete record. A key that sets a wrong or an extra field fails even if its
// own field is right.
TEST_F(ConfigFileTest, EveryKeyOfTheTableReadsAsItsOptionDoesOnTheCommandLine) {
  const std::string pin(64, 'c');
  // One value per option that takes one; a new option must be added here to be covered.
  const std::map<std::string, std::string> kValues = {
      {"url", "stratum+ssl://pool.example.com:4444"}, {"tls-fingerprint", pin},
      {"user", "kuv1qexample.rig1"}, {"pass", "secret=1"}, {"threads", "7"},
      {"benchmark", "45"}, {"rpc", "10.0.0.2:19554"}, {"rpcuser", "alice"},
      {"rpcpassword", "hunter2"}, {"rpccookie", "/var/lib/kuvd/.cookie"},
      {"network", "testnet"}, {"zmq", "tcp://127.0.0.1:28332"}, {"blocks", "3"},
      {"api-port", "8080"}, {"api-host", "0.0.0.0"}, {"api-token", "t0k"},
      {"cpu-priority", "normal"},
  };
  for (const OptionEntry& entry : OptionTable()) {
    // Entries that end parsing and config itself are skipped below because they do not act as
    // settings in a file; help and config have rows further down that expect them to be refused as
    // unknown.
    const std::string key = entry.name;
    // zmq-remote has no command line to read as; the options test covers it.
    if (entry.ends_parsing || key == "config" || key == "zmq-remote") continue;
    SCOPED_TRACE(key);
    std::vector<std::string> args;
    std::string text;
    // Without a url before it the pin would apply to the default pool, which is plain TCP, and
    // both routes would refuse it.
    if (key == "tls-fingerprint") {  // pins the TLS pool before it
      text = "url = " + kValues.at("url") + "\n";
      args = {"--url", kValues.at("url")};
    }
    // A switch is written differently on each side: "light = true" in the file, a bare --light on
    // the command line.
    if (entry.value == OptionValue::kNone) {
      text += key + " = true\n";
      args.push_back("--" + key);
    } else {
      // Checks before the lookup so that a new option without a sample fails with its name.
      // Otherwise at() would throw and say nothing about which option it was.
      ASSERT_TRUE(kValues.count(key)) << "no sample value for --" << key;
      text += key + " = " + kValues.at(key) + "\n";
      args.push_back("--" + key);
      args.push_back(kValues.at(key));
    }
    Write(text);
    const Loaded from_file = Load({"--config", path_});
    ASSERT_TRUE(from_file.ok) << from_file.error;
    // Checked apart from the rest, since the comparison below blanks this field.
    EXPECT_EQ(from_file.options.config_path, path_);
    EXPECT_EQ(WithoutConfig(from_file.options), CommandLine(args));
  }
}

TEST_F(ConfigFileTest, TheCommandLineWinsAndItsPoolsReplaceTheFilesList) {
  const std::string pin(64, 'd');
  // The switch set to false is there to show that it equals not giving the switch: file_args below
  // has no --solo.
  Write("url = stratum+tls://a.example:1\ntls-fingerprint = " + pin +
        "\nurl = b.example:2\nuser = kuv1qfile\npass = p\nthreads = 3\nlight = true\n"
        "network = regtest\nsolo = false\n");
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // on the command line after --config
    std::vector<std::string> same;   // the command line alone that means the same
  };
  // The file above, spelled as arguments in the same order. The pin must stay between the two
  // pools, because it belongs to the one before it.
  const std::vector<std::string> file_args = {"-o", "stratum+tls://a.example:1",
                                              "--tls-fingerprint", pin, "-o", "b.example:2",
                                              "-u", "kuv1qfile", "-p", "p", "-t", "3", "--light",
                                              "--network", "regtest"};
  // Appending is enough to express an override, since the later value wins on a command line: "-u
  // kuv1qfile ... -u kuv1qcli" ends with kuv1qcli.
  auto plus = [&](std::vector<std::string> more) {
    std::vector<std::string> all = file_args;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // Single values are overridden one by one, but one -o drops the file's whole pool list,
  // including the pin of the first pool. In the last row the port must be testnet's 19554 and not
  // the 29554 that the file's regtest would give, so it cannot be settled while the file is being
  // read.
  const Case kCases[] = {
      {"the file alone", {}, file_args},
      {"one value over the file's", {"-u", "kuv1qcli", "-t", "1"}, plus({"-u", "kuv1qcli", "-t", "1"})},
      {"an -o replaces every pool of the file",
       {"-o", "c.example:3"},
       {"-o", "c.example:3", "-u", "kuv1qfile", "-p", "p", "-t", "3", "--light", "--network",
        "regtest"}},
      {"the network's port follows the final network", {"--network", "testnet"},
       plus({"--network", "testnet"})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--config", path_};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Loaded loaded = Load(args);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(WithoutConfig(loaded.options), CommandLine(c.same));
  }
}

TEST_F(ConfigFileTest, ABadSettingStopsWithTheFileAndLineAndNothingIsHalfApplied) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // after "<path>:"
  };
  const Case kCases[] = {
      {"unknown key", "user = a\nthreds = 7\n",
       "2: unknown setting 'threds' (the settings are the long options of --help, without the "
       "dashes)"},
      {"short name", "t = 7\n", "1: unknown setting 't'"},
      {"non-breaking space", "threads\xC2\xA0= 7\n",
       "1: unknown setting 'threads\\u00a0': it holds a non-breaking space, U+00A0"},
      {"zero-width space", "user = a\nthr\xE2\x80\x8B" "eads = 7\n",
       "2: unknown setting 'thr\\u200beads': it holds a zero-width space, U+200B"},
      {"byte order mark of a second file", "user = a\n\xEF\xBB\xBFthreads = 7\n",
       "2: unknown setting '\\ufeffthreads': it holds a byte order mark, U+FEFF"},
      {"tab inside", "thr\teads = 7\n",
       "1: unknown setting 'thr\\u0009eads': it holds a tab, U+0009"},
      {"a Cyrillic letter", "thr\xD0\xB5" "ads = 7\n",
       "1: unknown setting 'thr\\u0435ads': it holds U+0435, a character outside ASCII"},
      {"Latin-1", "thr\xE9" "ads = 7\n",
       "1: unknown setting 'thr\\xe9ads': it holds the byte 0xe9, which is not UTF-8"},
      {"another file", "config = /etc/other.conf\n", "1: unknown setting 'config'"},
      {"help", "help = true\n", "1: unknown setting 'help'"},
      {"given twice", "threads = 2\n# more\nthreads = 3\n",
       "3: threads was already set on line 1; it may be given once"},
      {"switch with a value", "light = yes\n",
       "1: light is a switch: write light = true or light = false"},
      {"missing value", "user =\n", "1: user needs a value"},
      {"the option's own check", "\nthreads = 0\n", "2: --threads must be at least 1"},
      {"pin after a plain pool", "url = a:1\ntls-fingerprint = " + std::string(64, 'a') + "\n",
       "2: --tls-fingerprint follows --url a:1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    Options options;
    options.user = "unchanged";
    std::string warning;
    std::string error;
    const char* argv[] = {"kuv-miner", "--config", path_.c_str()};
    EXPECT_FALSE(LoadOptions(3, argv, options, warning, error));
    // rfind with position 0 matches at the very start only, so this is a prefix test: path and
    // line must open the message.
    EXPECT_EQ(error.rfind(path_ + ":" + c.want, 0), 0u) << error;
    EXPECT_EQ(options.user, "unchanged");
  }
}

TEST_F(ConfigFileTest, AFileWithoutSettingsWarnsAndHelpReadsNoFile) {
  Write("# all commented out\n");
  const Loaded empty = Load({"--config", path_, "-u", "kuv1q"});
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.warning, "the configuration file " + path_ + " holds no settings");
  // Reading this file would fail on its value, so the last load below succeeds only if --help
  // keeps it from being applied.
  Write("threads = 0\n");
  for (const char* stop : {"--help", "--version"}) {
    // The file does not exist, so any try at opening it would turn success into an error.
    const Loaded loaded = Load({stop, "--config", dir_ + "/absent.conf"});
    EXPECT_TRUE(loaded.ok) << loaded.error;
  }
  // Here --config is parsed before the option that stops parsing, so the path is already known and
  // must still be left alone.
  const Loaded help_after = Load({"--config", path_, "--help"});
  EXPECT_TRUE(help_after.ok) << help_after.error;
}

TEST(ConfigSecrets, ASecretNeedsAFileOnlyItsOwnerAndGroupCanRead) {
  // The line of the secret matters: 4 is what the full message below has to name.
  const std::vector<ConfigSetting> with_secret = {{"user", "kuv1q", 1}, {"rpcpassword", "s", 4}};
  const std::vector<ConfigSetting> with_token = {{"api-token", "t", 2}};
  // The pool password does not count as a secret here, which is why this list passes even with
  // mode 0666.
  const std::vector<ConfigSetting> without = {{"user", "kuv1q", 1}, {"pass", "x", 2}};
  const std::vector<std::string> kNobodyReads = {"user:nobody:r--"};
  struct Case {
    mode_t mode;
    std::vector<std::string> acl_grants;
    const std::vector<ConfigSetting>* settings;
    bool ok;
  };
  // Group read is allowed, but group write or access for others is not: 0640 and 0740 pass, 0660
  // and 0604 fail. With a secret in the file an ACL grant fails whatever it permits, even --x on
  // top of mode 0600.
  const Case kCases[] = {
      {0600, {}, &with_secret, true},  {0640, {}, &with_secret, true},
      {0740, {}, &with_token, true},   {0644, {}, &with_secret, false},
      {0660, {}, &with_token, false},  {0604, {}, &with_token, false},
      {0666, {}, &without, true},      {0640, kNobodyReads, &with_token, false},
      {0600, {"group:staff:--x"}, &with_secret, false}, {0640, kNobodyReads, &without, true},
  };
  for (const Case& c : kCases) {
    // The trace prints the mode in decimal, so a failing 0640 row shows as 416.
    SCOPED_TRACE(c.mode);
    std::string error;
    const ConfigFileAccess access{c.mode, 0, c.acl_grants};
    EXPECT_EQ(CheckSecretsArePrivate("/etc/k.conf", *c.settings, access, error), c.ok);
    if (!c.ok) {
      EXPECT_NE(error.find("make it private with: "), std::string::npos);
    }
  }
  std::string error;
  EXPECT_FALSE(CheckSecretsArePrivate("/etc/k.conf", with_secret, {0644, 0, {}}, error));
  EXPECT_EQ(error,
            "/etc/k.conf:4: rpcpassword is a secret, but the file's mode 0644 lets other users "
            "read it; make it private with: chmod 600 /etc/k.conf");
  // Mode 0640 would pass by itself, so the message must blame the ACL and suggest setfacl, not
  // chmod.
  EXPECT_FALSE(CheckSecretsArePrivate("/etc/k.conf", with_token, {0640, 0, kNobodyReads}, error));
  EXPECT_EQ(error,
            "/etc/k.conf:2: api-token is a secret, but the file's ACL gives others access "
            "(user:nobody:r--); make it private with: setfacl -b /etc/k.conf");
}

TEST(ConfigTrust, OnlyTheRunningUserAndRootMayChangeTheFile) {
  constexpr uid_t kMiner = 2000000990;  // users no system has, so they show as numbers
  constexpr uid_t kOther = 2000000991;
  struct Case {
    const char* name;
    ConfigFileAccess access;
    uid_t running_user;
    std::string want;  // "" when the file is trusted, else the start of the message's reason
  };
  // Two conditions hold together: the owner is root or the running user, and neither group nor
  // others have the write bit. 0660 fails on its group bit (020) and 0602 on the bit for others
  // (002). 0644 passes because being readable is no concern of this check.
  const Case kCases[] = {
      {"the package's root:kuv-miner 0640", {0640, 0, {}}, kMiner, ""},
      {"the miner's own 0600", {0600, kMiner, {}}, kMiner, ""},
      {"readable by all, with no secret", {0644, kMiner, {}}, kMiner, ""},
      {"root's own", {0600, 0, {}}, 0, ""},
      {"group-writable", {0660, 0, {}}, kMiner, " can be changed by other users (mode 0660)"},
      {"world-writable", {0602, kMiner, {}}, kMiner, " can be changed by other users (mode 0602)"},
      {"another user's", {0600, kOther, {}}, kMiner, " belongs to 2000000991"},
      {"another user's, read by root", {0600, kOther, {}}, 0, " belongs to 2000000991"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // An empty want doubles as the expected verdict, so a row cannot ask for success and a message
    // at once.
    EXPECT_EQ(CheckWhoMayChange("/etc/k.conf", c.access, c.running_user, error), c.want.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(error.rfind("the configuration file /etc/k.conf" + c.want, 0), 0u) << error;
      EXPECT_NE(error.find("who could point the miner at any pool or node"), std::string::npos);
    }
  }
  std::string error;
  // When root runs the miner, the list of acceptable owners shrinks to root, and the advice
  // becomes chown root.
  EXPECT_FALSE(CheckWhoMayChange("/etc/k.conf", {0600, kOther, {}}, 0, error));
  EXPECT_EQ(error,
            "the configuration file /etc/k.conf belongs to 2000000991, who could point the miner "
            "at any pool or node; only a file of root, who runs the miner, is read; fix it with: "
            "chown root /etc/k.conf");
  // The owner is right here and only the group's write bit offends, so the remedy is chmod and not
  // chown.
  EXPECT_FALSE(CheckWhoMayChange("/etc/k.conf", {0664, 0, {}}, 0, error));
  EXPECT_EQ(error,
            "the configuration file /etc/k.conf can be changed by other users (mode 0664), who "
            "could point the miner at any pool or node; fix it with: chmod go-w /etc/k.conf");
}

}  // namespace
}  // namespace kuv
