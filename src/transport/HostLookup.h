// Host names for datagrams sent on a client's behalf, without ever holding
// the gateway thread in the system resolver: numeric addresses and names in
// the hosts file are answered at once, any other name on a helper thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The numeric text of `host` when it needs no resolver: the host itself when
// it is an IPv4 or IPv6 address, else the first address the hosts file gives
// it (names compare without regard to case). Nothing when neither holds.
std::optional<std::string> lookupHostInline(const std::string& host,
                                            const std::string& hostsFile = "/etc/hosts");

// Resolves names on one helper thread, in the order they were handed in.
// The helper never keeps its owner waiting: close() returns at once, also
// while a lookup runs, and no callback runs after it returned.
class BackgroundResolver {
public:
    // resolved: numeric text of the first address; failed: the name did not
    // resolve. Both run on the helper thread, one at a time, with the
    // `caller` the name was handed in with: who asked, and in what standing,
    // is the owner's to say.
    using Resolved = std::function<void(const std::string& numeric, int port,
                                        const std::vector<uint8_t>& data, uint64_t caller)>;
    using Failed = std::function<void(const std::string& host, int port,
                                      const std::vector<uint8_t>& data, uint64_t caller)>;

    static constexpr size_t kMaxPending = 64;

    BackgroundResolver(Resolved resolved, Failed failed);
    ~BackgroundResolver();
    BackgroundResolver(const BackgroundResolver&) = delete;
    BackgroundResolver& operator=(const BackgroundResolver&) = delete;

    // False when kMaxPending lookups already wait, or after close().
    bool submit(const std::string& host, int port, std::vector<uint8_t> data, uint64_t caller = 0);
    void close();

private:
    struct Job {
        std::string host;
        int port;
        std::vector<uint8_t> data;
        uint64_t caller;
    };
    // Shared with the helper, which may still sit in the resolver after the
    // owner is gone.
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        bool closed = false;
        bool threadStarted = false;
        Resolved resolved;
        Failed failed;
    };
    static void run(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> mShared;
};
