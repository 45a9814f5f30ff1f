// Which clients of the Unix datagram service have read every datagram sent
// to them: asked of the system (its socket diagnostics, which report each
// Unix socket's bound name and the size of the first datagram waiting in
// its receive queue, 0 for none). Not part of the flat interface.
//
// The service needs it where one of its sockets answers several clients:
// what that socket has sent and nobody read yet is a sum over them all, and
// only this says which of them has read its share.
#pragma once

#include <string>
#include <unordered_set>

namespace corvantine_osc {

class UdsReadProbe {
public:
    UdsReadProbe() = default;
    ~UdsReadProbe();
    UdsReadProbe(const UdsReadProbe&) = delete;
    UdsReadProbe& operator=(const UdsReadProbe&) = delete;

    // Of the socket paths asked about, those whose sockets have nothing
    // waiting to be read now (a path several sockets carry counts only when
    // all of them have nothing). False, with `read` left empty, when the
    // system gives no answer; after one such failure it is not asked again.
    // A kernel built without the diagnostics, or a user-mode emulator that
    // passes no such socket through, gives none.
    bool readEverything(const std::unordered_set<std::string>& asked, std::unordered_set<std::string>& read);
    bool available() const { return !mBroken; }
    // Why the system gave no answer: the error it returned.
    int error() const { return mError; }

private:
    bool fail(int error);

    int mFd = -1;
    bool mBroken = false;
    int mError = 0;
    unsigned mSequence = 0;
};

}  // namespace corvantine_osc
