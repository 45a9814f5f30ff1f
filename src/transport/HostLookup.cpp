/*
 * Turns host names into numeric addresses in two ways. lookupHostInline works on the calling
 * thread with the text itself and the hosts file; BackgroundResolver queues jobs for one detached
 * thread that calls getaddrinfo. The queue, the flags and the callbacks live in a block that owner
 * and helper both hold, so it lasts until the later of them lets go. The helper gives up the
 * block's mutex while it waits for work and while it looks a name up, and checks closed after
 * each.
 */
#include "transport/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace host_lookup_file {
namespace {

bool isNumericAddress(const std::string& text) {
    in_addr a4{};
    in6_addr a6{};
    return ::inet_pton(AF_INET, text.c_str(), &a4) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, which a plain char above 127 may have; hence
        // the cast.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Numeric text of the first resolved address; nothing when the name does
// not resolve to any IPv4 or IPv6 address.
std::optional<std::string> resolveNow(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type named, getaddrinfo does not repeat each address for every type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
    std::optional<std::string> out;
    for (addrinfo* ai = res; ai != nullptr && !out; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        if (ai->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text,
                        sizeof text);
            out = text;
        } else if (ai->ai_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text,
                        sizeof text);
            out = text;
        }
    }
    ::freeaddrinfo(res);
    return out;
}

}  // namespace
}  // namespace host_lookup_file

std::optional<std::string> lookupHostInline(const std::string& host, const std::string& hostsFile) {
    // A null inside the name would cut it short in c_str(), and the numeric check would pass on
    // the front part alone.
    if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;
    if (host_lookup_file::isNumericAddress(host)) return host;
    std::ifstream in(hostsFile);
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string address;
        // Skips lines left blank once the comment is cut off, and those whose first field is not a
        // numeric address.
        if (!(fields >> address) || !host_lookup_file::isNumericAddress(address)) continue;
        std::string name;
        while (fields >> name) {
            if (host_lookup_file::sameName(name, host)) return address;
        }
    }
    return std::nullopt;
}

BackgroundResolver::BackgroundResolver(Resolved resolved, Failed failed)
    : mShared(std::make_shared<Shared>()) {
    mShared->resolved = std::move(resolved);
    mShared->failed = std::move(failed);
}

BackgroundResolver::~BackgroundResolver() { close(); }

bool BackgroundResolver::submit(const std::string& host, int port, std::vector<uint8_t> data, uint64_t caller) {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    // The job being looked up has already left the queue, so 64 more can wait behind it.
    if (mShared->closed || mShared->jobs.size() >= kMaxPending) return false;
    // The helper starts with the first job. If that fails, nothing has been queued and the flag
    // stays false, so a later submit tries again.
    if (!mShared->threadStarted) {
        try {
            // Detached: a lookup in progress must not hold up close().
            std::thread(run, mShared).detach();
        } catch (const std::system_error&) {
            return false;
        }
        mShared->threadStarted = true;
    }
    mShared->jobs.push_back(Job{host, port, std::move(data), caller});
    mShared->wake.notify_one();
    return true;
}

void BackgroundResolver::close() {
    // The helper holds this mutex during a callback, so taking it waits for one in progress.
    std::lock_guard<std::mutex> lock(mShared->mutex);
    mShared->closed = true;
    // Jobs still waiting are dropped without either callback.
    mShared->jobs.clear();
    mShared->wake.notify_all();
}

// The pointer is taken by value: this copy keeps the block alive when the owner is destroyed
// during a lookup.
void BackgroundResolver::run(std::shared_ptr<Shared> shared) {
    pthread_setname_np(pthread_self(), "cv-osc-resolve");
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return shared->closed || !shared->jobs.empty(); });
        if (shared->closed) return;
        // Moved out of the queue, because close() may clear the queue while the lookup runs
        // unlocked.
        Job job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        lock.unlock();
        const std::optional<std::string> numeric = host_lookup_file::resolveNow(job.host);
        lock.lock();
        // The owner's callbacks run under the lock, so close() waits for a
        // send in progress but never for a lookup.
        if (shared->closed) return;
        // Neither callback may call submit() or close() on this resolver: both lock the mutex
        // already held here.
        if (numeric)
            shared->resolved(*numeric, job.port, job.data, job.caller);
        else
            shared->failed(job.host, job.port, job.data, job.caller);
    }
}
