#include "core/config.h"
#include "core/config_file.h"
#include "core/log.h"
#include "support/harness.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sensor;

namespace fs = std::filesystem;

namespace {

// config.json whose third line holds the password: a gateway line first, so that the
// error is not on the first line, and a Chinese user name, so that columns are
// counted in characters rather than bytes.
std::string configWith(const std::string& authLine) {
    return "{\n  \"modbus_servers\": [{\"name\": \"gw\", \"ip\": \"127.0.0.1\", \"port\": 1}],\n"
           "  \"auth\": {\"username\": \"管理员\", " +
           authLine;
}

// The log line without its "2025/03/07 08:05:09 " time prefix, or "" when the
// output is not exactly one time-stamped line.
std::string onlyLine(const std::string& err) {
    static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n$)");
    std::smatch m;
    return std::regex_match(err, m, line) ? m[1].str() : "";
}

}  // namespace

TEST(ConfigRefusal, SyntaxErrorsNameLineColumnAndKindButNoTextOfTheFile) {
    // Columns: the password's opening quote is in column 43, its closing quote in 55.
    struct Case {
        std::string name, authLine, message;
    } cases[] = {
        {"// comment after the password", "\"password\": \"s3cr3t-PASS\"} // s3cr3t-PASS 的旧值\n}\n",
         "syntax error at line 3, column 58: invalid literal; expected '}'"},
        {"missing closing quote", "\"password\": \"s3cr3t-PASS}\n}\n",
         "syntax error at line 3, column 56: invalid string: control character must be escaped"},
        {"file ends inside the password", "\"password\": \"s3cr3t-PASS",
         "syntax error at line 3, column 55: invalid string: missing closing quote"},
        {"single-quoted key after it", "\"password\": \"s3cr3t-PASS\", 'hint': 's3cr3t'}\n}\n",
         "syntax error at line 3, column 58: invalid literal; expected string literal"},
        {"trailing comma", "\"password\": \"s3cr3t-PASS\",}\n}\n",
         "syntax error at line 3, column 57: unexpected '}'; expected string literal"},
        {"tab in the string", "\"password\": \"s3cr3t-PASS\t\"}\n}\n",
         "syntax error at line 3, column 55: invalid string: control character must be escaped"},
        {"invalid UTF-8 in the string", "\"password\": \"s3cr3t-PASS\xff\"}\n}\n",
         "syntax error at line 3, column 55: invalid string: ill-formed UTF-8 byte"},
        {"unknown escape", "\"password\": \"s3cr3t-PASS\\q\"}\n}\n",
         "syntax error at line 3, column 56: invalid string: forbidden character after backslash"},
        {"missing colon", "\"password\" \"s3cr3t-PASS\"}\n}\n",
         "syntax error at line 3, column 54: unexpected string literal; expected ':'"},
        {"unquoted password", "\"password\": s3cr3t-PASS}\n}\n", "syntax error at line 3, column 43: invalid literal"},
        {"number out of range on the next line", "\"password\": \"s3cr3t-PASS\"},\n  \"read_interval_sec\": 1e999\n}\n",
         "number out of range at line 4, column 28"},
        {"file ends after the password", "\"password\": \"s3cr3t-PASS\"", "unexpected EOF"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, logs;
        dir.write("config.json", configWith(c.authLine));
        Process p(sensorBinary, {}, dir.path, logs.path);
        EXPECT_EQ(p.waitExit(), 1);
        EXPECT_EQ(onlyLine(p.err()), "解析配置文件失败:" + c.message) << p.err();
        EXPECT_EQ(p.err().find("s3cr3t"), std::string::npos) << p.err();
        EXPECT_EQ(p.out(), "");
    }
}

namespace {

// Files that look like write-back leftovers to a varying degree, and whether the
// start-up cleanup deletes them.
struct Entry {
    enum Kind { File, Directory, Link };
    std::string name;
    Kind kind;
    bool removed;
};
const Entry entries[] = {
    {".config.json.tmp-Ab12cZ", Entry::File, true},
    {".config.json.tmp-000000", Entry::File, true},
    {".config.json.tmp-12345", Entry::File, false},
    {".config.json.tmp-abcdefg", Entry::File, false},
    {".config.json.tmp-abc.ef", Entry::File, false},
    {"config.json.tmp-abcdef", Entry::File, false},
    {".other.json.tmp-abcdef", Entry::File, false},
    {"sub/.config.json.tmp-abcdef", Entry::File, false},
    {"victim", Entry::File, false},
    {".config.json.tmp-abcdef", Entry::Directory, false},
    {".config.json.tmp-link01", Entry::Link, false},  // to victim
};
const std::string leftoverText = R"({"auth":{"password":"s3cr3t-PASS"}})";

void layOut(const TempDir& dir) {
    for (auto& e : entries) {
        fs::path path = dir.file(e.name);
        fs::create_directories(path.parent_path());
        switch (e.kind) {
        case Entry::File: dir.write(e.name, leftoverText); break;
        case Entry::Directory:
            fs::create_directory(path);
            dir.write(e.name + "/inner", leftoverText);
            break;
        case Entry::Link: fs::create_symlink("victim", path); break;
        }
    }
}

// The log line for a removed file of dir (named by its real path, as the write-back
// names its temporary file), without the end of line when name is only a start.
std::string removedLine(const TempDir& dir, const std::string& name) {
    return "已删除中断写入留下的临时文件: " + fs::canonical(dir.path).string() + "/" + name;
}

// Checks the directory after a cleanup whose log is given.
void expectCleaned(const TempDir& dir, const std::string& log) {
    size_t removed = 0;
    for (auto& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(fs::exists(fs::symlink_status(dir.file(e.name))), !e.removed);
        EXPECT_EQ(log.find(removedLine(dir, e.name) + "\n") != std::string::npos, e.removed) << log;
        removed += e.removed;
    }
    EXPECT_EQ(readFile(dir.file("victim")), leftoverText) << "a link's target is not touched";
    EXPECT_EQ(readFile(dir.file(".config.json.tmp-abcdef/inner")), leftoverText) << "a directory is not entered";
    // One line per removed file, and none about the others, not even a failure.
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("中断写入留下的临时文件", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, removed) << log;
}

std::string captured;
void capture(std::string_view line) { captured += line; }

// Runs the cleanup in this process; returns what it logged.
std::string cleanUp(const std::string& configPath) {
    captured.clear();
    setLogSink(capture);
    removeWriteBackLeftovers(configPath);
    setLogSink(nullptr);
    return captured;
}

}  // namespace

TEST(WriteBackLeftovers, RemovedAtStartBeforeTheConfigIsRead) {
    TempDir dir, logs;
    layOut(dir);
    // An unreadable config.json: the leftovers are removed all the same, before it is read.
    dir.write("config.json", "{");
    Process p(sensorBinary, {}, dir.path, logs.path);
    EXPECT_EQ(p.waitExit(), 1);
    expectCleaned(dir, p.err());
    EXPECT_TRUE(p.err().ends_with(" 解析配置文件失败:unexpected EOF\n")) << p.err();
}

TEST(WriteBackLeftovers, OnlyNamesOfTheWriteBackNextToTheConfigFile) {
    TempDir dir;
    layOut(dir);
    expectCleaned(dir, cleanUp(dir.file("config.json")));
}

TEST(WriteBackLeftovers, FollowTheConfigFileLinkAsTheWriteBackDoes) {
    TempDir dir;
    fs::create_directory(dir.file("etc"));
    dir.write("etc/real.json", "{}");
    fs::create_symlink("etc/real.json", dir.file("config.json"));
    dir.write("etc/.real.json.tmp-x1Y2z3", leftoverText);
    std::string log = cleanUp(dir.file("config.json"));
    EXPECT_FALSE(fileExists(dir.file("etc/.real.json.tmp-x1Y2z3")));
    EXPECT_EQ(readFile(dir.file("etc/real.json")), "{}");
    EXPECT_NE(log.find(removedLine(dir, "etc/.real.json.tmp-x1Y2z3\n")), std::string::npos) << log;
}

TEST(WriteBackLeftovers, WhatAKilledWriteBackLeavesIsRecognised) {
    TempDir dir;
    dir.write("config.json", "{}");
    // A child killed in the middle of writing the temporary file: SIGXFSZ from a
    // file-size limit ends it as kill -9 would, without a race.
    pid_t pid = fork();
    if (pid == 0) {
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        signal(SIGXFSZ, SIG_DFL);
        rlimit small{16, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &small);
        writeConfigFile(Config{}, dir.file("config.json"));
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    ASSERT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 2) << "config.json and the leftover";

    std::string log = cleanUp(dir.file("config.json"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 1);
    EXPECT_EQ(readFile(dir.file("config.json")), "{}");
    EXPECT_NE(log.find(removedLine(dir, ".config.json.tmp-")), std::string::npos) << log;
}
