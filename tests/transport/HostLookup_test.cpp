/*
 * Covers two ways from a host name to a numeric address: a direct lookup that returns its answer,
 * and a resolver that takes requests and reports through one callback for success and one for
 * failure. The direct lookup reads a temporary hosts file written by the test, so the machine's
 * own file has no say in it. The resolver test waits for both outcomes before it compares them.
 */
#include "transport/HostLookup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace host_lookup_test {

namespace {

struct HostsFile {
    std::string path;
    explicit HostsFile(const std::string& text) {
        char tmpl[] = "/tmp/corv-hosts-XXXXXX";
        // mkstemp writes the final name over the X's in tmpl, so path can only be taken after this
        // call.
        const int fd = ::mkstemp(tmpl);
        ::close(fd);
        path = tmpl;
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before a lookup opens it.
        std::ofstream(path) << text;
    }
    ~HostsFile() { std::remove(path.c_str()); }
};

TEST(HostLookup, NumericFirstThenTheHostsFile) {
    const HostsFile hosts(
        "# a comment line\n"
        "127.0.0.1\tlocalhost\n"
        "10.1.2.3   Studio-Mac  studio  # trailing comment\n"
        "not-an-address  broken\n"
        "::1  ip6-loop localhost\n"
        "10.9.9.9  studio\n");
    struct Case {
        std::string host;
        std::optional<std::string> numeric;
    };
    const Case cases[] = {
        {"192.168.0.7", "192.168.0.7"},
        {"fe80::1", "fe80::1"},
        {"localhost", "127.0.0.1"},      // the first line that names it
        {"STUDIO-mac", "10.1.2.3"},      // names compare without case
        {"studio", "10.1.2.3"},
        {"ip6-loop", "::1"},
        {"broken", std::nullopt},        // its line has no usable address
        {"comment", std::nullopt},
        {"elsewhere.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(lookupHostInline(c.host, hosts.path), c.numeric) << c.host;
    EXPECT_EQ(lookupHostInline("localhost", "/nonexistent/hosts"), std::nullopt);
}

struct Outcomes {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        seen.push_back(s);
        cv.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> l(m);
        // The predicate is also checked before waiting, so outcomes added earlier count; after 20
        // seconds without n of them the result is false.
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return seen.size() >= n; });
    }
};

TEST(BackgroundResolver, ResolvesInOrderAndReportsFailures) {
    Outcomes out;
    // Declared after out, so it is destroyed first, while the object its callbacks write to still
    // exists.
    BackgroundResolver resolver(
        [&](const std::string& numeric, int port, const std::vector<uint8_t>& data, uint64_t caller) {
            out.add("ok " + numeric + " " + std::to_string(port) + " " + std::to_string(data.size()) + " " +
                    std::to_string(caller));
        },
        [&](const std::string& host, int port, const std::vector<uint8_t>& data, uint64_t caller) {
            out.add("fail " + host + " " + std::to_string(port) + " " + std::to_string(data.size()) + " " +
                    std::to_string(caller));
        });
    ASSERT_TRUE(resolver.submit("no-such-host.invalid", 9000, {1, 2, 3}, 7));
    // The caller value is 4294967296 + 5 = 4294967301, too large for 32 bits, so a narrowed copy
    // would show up as 5.
    ASSERT_TRUE(resolver.submit("localhost", 9001, {1}, (uint64_t{1} << 32) | 5));
    ASSERT_TRUE(out.waitFor(2));
    EXPECT_EQ(out.seen[0], "fail no-such-host.invalid 9000 3 7");
    EXPECT_TRUE(out.seen[1] == "ok 127.0.0.1 9001 1 4294967301" || out.seen[1] == "ok ::1 9001 1 4294967301")
        << out.seen[1];
    resolver.close();
    EXPECT_FALSE(resolver.submit("localhost", 9002, {}));
}

}  // namespace

}  // namespace host_lookup_test
