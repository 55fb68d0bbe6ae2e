/*
 * Checks how a decoded configuration is written back. encodeConfig must produce a fixed text
 * indented by two spaces, with every known key in a fixed order. writeConfigFile must replace the
 * file as a whole. The golden text is what encodeConfig gives for document, so the file-writing
 * tests compare against it too. writeConfigFile returns a value that tests false on success and
 * true on failure, and the assertions rely on that. The permission test checks the separate
 * start-up warning that reads the mode of an existing file.
 */
#include "core/config.h"
#include "core/config_file.h"
#include "support/harness.h"
#include "support/log_capture.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sensor;

namespace {

// The input mixes cases the writer must normalise. Offline_Timeout, in other letter case, still
// lands on offline_timeout. The unknown key vendor is dropped. The name and password hold
// characters that need escaping. One gateway has only a serial device. The absent web and email
// fields come out at their defaults.
const char* const document = R"({
  "modbus_servers": [{"name": "A<B", "ip": "10.0.0.5", "port": 502, "scale_temp": 0.1, "scale_humi": 0.1,
    "sensors": [{"slave_id": 1, "name": "冷库", "temp_high": 30, "temp_low": -5.5, "alarm_duration": 60,
                 "Offline_Timeout": 5, "vendor": "x"}]},
    {"serial_device": "/dev/ttyS1", "sensors": []}],
  "auth": {"username": "admin", "password": "p&w"},
  "read_interval_sec": 10,
  "email": {"smtp_host": "mail.example.org", "smtp_port": 465}
})";

const char* const golden = R"({
  "modbus_servers": [
    {
      "name": "A\u003cB",
      "ip": "10.0.0.5",
      "port": 502,
      "connection_type": "",
      "serial_device": "",
      "baud_rate": 0,
      "data_bits": 0,
      "stop_bits": 0,
      "parity": "",
      "register_type": "",
      "temp_register": 0,
      "humi_register": 0,
      "scale_temp": 0.1,
      "scale_humi": 0.1,
      "sensors": [
        {
          "slave_id": 1,
          "name": "冷库",
          "temp_high": 30,
          "temp_low": -5.5,
          "humi_high": 0,
          "humi_low": 0,
          "alarm_duration": 60,
          "offline_timeout": 5
        }
      ]
    },
    {
      "name": "",
      "ip": "",
      "port": 0,
      "connection_type": "",
      "serial_device": "/dev/ttyS1",
      "baud_rate": 0,
      "data_bits": 0,
      "stop_bits": 0,
      "parity": "",
      "register_type": "",
      "temp_register": 0,
      "humi_register": 0,
      "scale_temp": 0,
      "scale_humi": 0,
      "sensors": []
    }
  ],
  "auth": {
    "username": "admin",
    "password": "p\u0026w"
  },
  "web": {
    "port": 0
  },
  "read_interval_sec": 10,
  "email": {
    "smtp_host": "mail.example.org",
    "smtp_port": 465,
    "username": "",
    "password": "",
    "from": "",
    "to": null
  },
  "copyright": ""
})";

}  // namespace

TEST(ConfigWrite, GoldenBytes) {
    auto c = decodeConfig(document);
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_EQ(encodeConfig(c.value()), golden);
    // What is written reads back to the same document.
    auto again = decodeConfig(golden);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(encodeConfig(again.value()), golden);
}

TEST(ConfigWrite, RetentionAndBackupKeysAreWrittenOnlyWhenTheFileHasThem) {
    struct Case {
        std::string keys, end;
    } cases[] = {
        {"", R"("copyright": ""
})"},
        {R"(,"hourly_retention_days":0)", R"("copyright": "",
  "hourly_retention_days": 0
})"},
        {R"(,"DAILY_RETENTION_DAYS":-1)", R"("copyright": "",
  "daily_retention_days": -1
})"},
        {R"(,"daily_retention_days":3660,"hourly_retention_days":30)", R"("copyright": "",
  "hourly_retention_days": 30,
  "daily_retention_days": 3660
})"},
        {R"(,"backup_keep":7,"BACKUP_TIME":"02:30","backup_dir":"/mnt/usb/sensor")", R"("copyright": "",
  "backup_time": "02:30",
  "backup_dir": "/mnt/usb/sensor",
  "backup_keep": 7
})"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.keys);
        auto decoded = decodeConfig(R"({"read_interval_sec":10)" + c.keys + "}");
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        const std::string written = encodeConfig(decoded.value());
        EXPECT_TRUE(written.ends_with("\n  " + c.end)) << written;
    }
}

// The file holds the passwords: whether new or replacing a file of any mode, it is
// written for its owner alone.
TEST(ConfigWrite, WrittenWithMode0600) {
    struct Case {
        std::string name;
        std::optional<mode_t> oldMode;  // none: no file yet
    } cases[] = {{"new file", std::nullopt}, {"0644", 0644}, {"0640", 0640}, {"0600", 0600}, {"0666", 0666}};
    auto c = decodeConfig(document);
    ASSERT_TRUE(c.ok());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        if (k.oldMode) {
            dir.write("config.json", "old");
            ASSERT_EQ(chmod(dir.file("config.json").c_str(), *k.oldMode), 0);
        }
        // A false result means success. The old content "old" must be replaced in full by the
        // golden text.
        ASSERT_FALSE(writeConfigFile(c.value(), dir.file("config.json")));
        EXPECT_EQ(readFile(dir.file("config.json")), golden);
        struct stat st {};
        ASSERT_EQ(stat(dir.file("config.json").c_str(), &st), 0);
        // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so only
        // exactly 0600 passes.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << "no temporary file left";
    }
}

// The start-up check: a warning when the group or others may read the file, a link
// followed; nothing otherwise, nor without a file.
TEST(ConfigMode, WarningWhenOthersMayRead) {
    struct Case {
        std::optional<mode_t> mode;  // none: no file
        bool throughLink;
        std::string shown;  // the mode as the warning gives it; "" for no warning
    } cases[] = {
        {0644, false, "0644"}, {0640, false, "0640"}, {0604, false, "0604"}, {0444, false, "0444"},
        {0644, true, "0644"},  {0600, false, ""},     {0400, false, ""},     {0700, false, ""},
        {0600, true, ""},      {std::nullopt, false, ""},
    };
    for (const Case& c : cases) {
        // The trace prints the mode in octal, with 0 standing for the case with no file.
        SCOPED_TRACE(testing::Message() << std::oct << c.mode.value_or(0) << (c.throughLink ? " via a link" : ""));
        TempDir dir;
        if (c.mode) {
            dir.write("real.json", "{}");
            ASSERT_EQ(chmod(dir.file("real.json").c_str(), *c.mode), 0);
        }
        // The link is made in every case, even when real.json is absent and the link dangles. Only
        // the through-link cases read by it, and there the warning shows the target's mode under
        // the link's path.
        std::filesystem::create_symlink("real.json", dir.file("link.json"));
        const std::string path = dir.file(c.throughLink ? "link.json" : "real.json");
        LogCapture log;
        warnIfReadableByOthers(path);
        std::vector<std::string> want;
        // The expected line gives the path as passed in and the mode as four octal digits.
        if (!c.shown.empty())
            want.push_back(path + " 的权限为 " + c.shown + "，其他用户可以读取其中的密码，建议执行 chmod 600 " + path);
        EXPECT_EQ(log.lines(), want);
    }
}

TEST(ConfigWrite, FailedWriteLeavesOldFileIntact) {
    TempDir dir;
    const std::string old = "{\"modbus_servers\":[{\"ip\":\"h\"}]}";
    dir.write("config.json", old);
    auto c = decodeConfig(document);
    ASSERT_TRUE(c.ok());
    // A full disk, simulated with a file-size limit in a child process.
    pid_t pid = fork();
    if (pid == 0) {
        // Ignoring SIGXFSZ turns the oversize write into a failed call instead of a killed child,
        // so writeConfigFile sees the error and can report it.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{64, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &lim);
        // _exit ends the child without running the test framework's exit handlers. Status 0 here
        // stands for a reported failure.
        _exit(writeConfigFile(c.value(), dir.file("config.json")) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failure is reported";
    EXPECT_EQ(readFile(dir.file("config.json")), old);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << "no temporary file left";
}

TEST(ConfigWrite, SymbolicLinkStaysALink) {
    TempDir dir;
    dir.write("real.json", "old");
    std::filesystem::create_symlink(dir.file("real.json"), dir.file("config.json"));
    // The link holds an absolute path. Writing through it must update real.json and leave
    // config.json a link, not a plain file.
    ASSERT_FALSE(writeConfigFile(Config{}, dir.file("config.json")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("config.json")));
    EXPECT_EQ(readFile(dir.file("real.json")), encodeConfig(Config{}));
}

TEST(ConfigWrite, UnwritableTargetIsReportedAndLeftAlone) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("config.json"));
    // A directory cannot be replaced by the written file. The true result reports that, and the
    // directory survives.
    EXPECT_TRUE(writeConfigFile(Config{}, dir.file("config.json")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("config.json")));
}
