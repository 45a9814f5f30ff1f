// The exit check every test gets from ServerProcess: a stand-in for the
// server (a script that prints the banner and ends as told) shows which
// ends fail the test that started it, and which are the test's to judge.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "ServerProcess.h"
#include "TempDir.h"

namespace server_exits_test {

namespace {

// A program that takes the server's "-u PORT", says it listens, and on
// SIGTERM writes `onStop` to stderr and exits with `status`.
std::string standIn(const e2e::TempDir& dir, int status, const std::string& onStop = "") {
    const std::string path = dir / "server.sh";
    // The trap is set before the banner: the test stops the program as soon
    // as it reads the banner, and a TERM before the trap would end it as 143.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "trap 'printf \"" << onStop << "\" >&2; exit " << status << "' TERM\n"
                        << "echo \"  UDP port $2\" >&2\n"
                        << "while :; do sleep 0.02; done\n";
    chmod(path.c_str(), 0700);
    return path;
}

}  // namespace

TEST(ServerExits, ABadEndFailsTheTestUnlessTheTestMeansIt) {
    e2e::TempDir dir("exits");
    struct Row {
        const char* what;
        int status;
        std::string stderrAtStop;
        int signal;
        bool expectFailing;
        const char* failure;  // part of the failure reported; none when empty
    } rows[] = {
        {"a clean stop", 0, "", SIGTERM, false, ""},
        {"a non-zero exit", 3, "", SIGTERM, false, "exited with status 3"},
        {"a leak report", 0, "==1==ERROR: LeakSanitizer: detected memory leaks\\n", SIGTERM, false,
         "ERROR: LeakSanitizer"},
        {"undefined behaviour", 0, "x.cpp:1:2: runtime error: signed integer overflow\\n", SIGTERM, false,
         "runtime error:"},
        {"a deliberate kill", 0, "", SIGKILL, false, ""},
        {"an expected failing exit", 2, "", SIGTERM, true, ""},
        {"a report even where the failing exit is expected", 2, "WARNING: ThreadSanitizer: data race\\n", SIGTERM,
         true, "WARNING: ThreadSanitizer"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string program = standIn(dir, r.status, r.stderrAtStop);
        const auto run = [&] {
            e2e::ServerProcess server;
            ASSERT_TRUE(server.start({}, std::chrono::seconds(20), program)) << server.err();
            if (r.expectFailing) server.expectFailingExit();
            server.stop(r.signal);
        };
        if (*r.failure == '\0') {
            run();
        } else {
            EXPECT_NONFATAL_FAILURE(run(), r.failure);
        }
    }
    // A server the test leaves running is judged when it is stopped for it.
    const std::string failing = standIn(dir, 5);
    EXPECT_NONFATAL_FAILURE(
        {
            e2e::ServerProcess server;
            ASSERT_TRUE(server.start({}, std::chrono::seconds(20), failing));
        },
        "exited with status 5");
}

}  // namespace server_exits_test
