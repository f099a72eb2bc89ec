#include "app/config_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kuv {
namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kuv-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/kuv-miner.conf";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    chmod(path_.c_str(), mode);
  }
  std::string dir_;
  std::string path_;
};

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
  mode_t mode = 0;
  std::string error;
  ASSERT_TRUE(ReadConfigFile(path_, settings, mode, error)) << error;
  EXPECT_EQ(mode, 0600u);
  const std::vector<std::tuple<std::string, std::string, int>> want = {
      {"url", "stratum+ssl://pool.example.com:4444", 2},
      {"tls-fingerprint", "AB:CD", 5},
      {"user", "kuv1qexample.rig1", 6},
      // only the first '=' splits, and '#' inside a value is part of it
      {"pass", "a=b#c", 7},
      {"light", "true", 8},
      {"url", "backup.example.com:3333", 9},
  };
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
    std::vector<ConfigSetting> settings{{"stale", "x", 1}};
    mode_t mode = 0;
    std::string error;
    EXPECT_TRUE(ReadConfigFile(path_, settings, mode, error)) << error;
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
      Write(c.text);
    }
    std::vector<ConfigSetting> settings;
    mode_t mode = 0;
    std::string error;
    EXPECT_FALSE(ReadConfigFile(path, settings, mode, error));
    EXPECT_NE(error.find(path + c.want), std::string::npos) << error;
  }
}

TEST(ConfigSecrets, ASecretNeedsAFileOnlyItsOwnerAndGroupCanRead) {
  const std::vector<ConfigSetting> with_secret = {{"user", "kuv1q", 1}, {"rpcpassword", "s", 4}};
  const std::vector<ConfigSetting> with_token = {{"api-token", "t", 2}};
  const std::vector<ConfigSetting> without = {{"user", "kuv1q", 1}, {"pass", "x", 2}};
  struct Case {
    mode_t mode;
    const std::vector<ConfigSetting>* settings;
    bool ok;
  };
  const Case kCases[] = {
      {0600, &with_secret, true},  {0640, &with_secret, true}, {0740, &with_token, true},
      {0644, &with_secret, false}, {0660, &with_token, false}, {0604, &with_token, false},
      {0666, &without, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    std::string error;
    EXPECT_EQ(CheckSecretsArePrivate("/etc/k.conf", *c.settings, c.mode, error), c.ok);
    if (!c.ok) {
      EXPECT_NE(error.find("make it private with: chmod 600 /etc/k.conf"), std::string::npos);
    }
  }
  std::string error;
  EXPECT_FALSE(CheckSecretsArePrivate("/etc/k.conf", with_secret, 0644, error));
  EXPECT_EQ(error,
            "/etc/k.conf:4: rpcpassword is a secret, but the file's mode 0644 lets other users "
            "read it; make it private with: chmod 600 /etc/k.conf");
}

}  // namespace
}  // namespace kuv
