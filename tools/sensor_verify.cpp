// sensor-verify: checks the hash chains of the audit trail and the kept readings
// of a database file (data.db or a backup) and names the first row that does not
// hold. Exit status 0 when both hold, 1 when one does not, 2 when the file cannot
// be read.
#include "store/chain.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "用法: sensor-verify [data.db]\n");
        return 2;
    }
    const std::string path = argc == 2 ? argv[1] : "data.db";
    auto c = sensor::Connection::open(path, true);
    if (!c) {
        std::fprintf(stderr, "无法打开 %s: %s\n", path.c_str(), c.error().message.c_str());
        return 2;
    }
    auto checks = sensor::verifyChains(c.value());
    if (!checks) {
        std::fprintf(stderr, "无法读取 %s: %s\n", path.c_str(), checks.error().message.c_str());
        return 2;
    }
    bool intact = true;
    for (const sensor::ChainCheck& check : checks.value()) {
        if (check.problem.empty()) {
            std::printf("%s: %lld 行，完整\n", check.table.c_str(), check.rows);
            continue;
        }
        intact = false;
        std::printf("%s: 第 %lld 行起不可信: %s（之前 %lld 行完整）\n", check.table.c_str(), check.brokenAt.value_or(0),
                    check.problem.c_str(), check.rows);
    }
    return intact ? 0 : 1;
}
