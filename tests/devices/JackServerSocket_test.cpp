// Unity: alone — it sets JACK_DEFAULT_SERVER for the whole process, which every later JACK client in the program would see
// Whether a JACK server runs, told from its request socket: listening, gone
// while its process still ends (when the server removes the library's shared
// files and a client open must wait), or absent. A stand-in server in a child
// process plays each step; a real one checks that the socket is named as the
// JACK library names it.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices/JackServerSocket.h"
#include "JackRig.h"

namespace td = tavomir::device;
using namespace std::chrono_literals;

namespace jack_server_socket_test {
namespace {

// JACK_DEFAULT_SERVER and JACK_PROMISCUOUS_SERVER for one scope.
class ServerEnv {
public:
    ServerEnv(const char* server, bool promiscuous) {
        keep("JACK_DEFAULT_SERVER", mServer, mHadServer);
        keep("JACK_PROMISCUOUS_SERVER", mPromiscuous, mHadPromiscuous);
        if (server != nullptr)
            setenv("JACK_DEFAULT_SERVER", server, 1);
        else
            unsetenv("JACK_DEFAULT_SERVER");
        if (promiscuous)
            setenv("JACK_PROMISCUOUS_SERVER", "1", 1);
        else
            unsetenv("JACK_PROMISCUOUS_SERVER");
    }
    ~ServerEnv() {
        restore("JACK_DEFAULT_SERVER", mServer, mHadServer);
        restore("JACK_PROMISCUOUS_SERVER", mPromiscuous, mHadPromiscuous);
    }
    ServerEnv(const ServerEnv&) = delete;
    ServerEnv& operator=(const ServerEnv&) = delete;

private:
    static void keep(const char* name, std::string& value, bool& had) {
        const char* v = std::getenv(name);
        had = v != nullptr;
        if (had) value = v;
    }
    static void restore(const char* name, const std::string& value, bool had) {
        if (had)
            setenv(name, value.c_str(), 1);
        else
            unsetenv(name);
    }
    std::string mServer, mPromiscuous;
    bool mHadServer = false, mHadPromiscuous = false;
};

// A child that listens on the socket as a server does, and on a word from
// the test removes it ('u', as a server does first when it ends), or
// removes it and exits ('x').
class StandInServer {
public:
    explicit StandInServer(const std::string& path) : mPath(path) {
        int ready[2], orders[2];
        if (pipe(ready) != 0 || pipe(orders) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            close(ready[0]);
            close(orders[1]);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            unlink(path.c_str());
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            const bool up = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                            listen(fd, 8) == 0;
            const char word = up ? 'r' : 'f';
            if (write(ready[1], &word, 1) != 1 || !up) _exit(1);
            char order = 0;
            while (read(orders[0], &order, 1) == 1) {
                unlink(path.c_str());
                close(fd);
                if (write(ready[1], &order, 1) != 1 || order == 'x') _exit(0);
            }
            _exit(0);
        }
        close(ready[1]);
        close(orders[0]);
        mOrders = orders[1];
        mDone = ready[0];
        char word = 0;
        mUp = mPid > 0 && read(mDone, &word, 1) == 1 && word == 'r';
    }
    ~StandInServer() {
        if (mOrders >= 0) close(mOrders);
        if (mDone >= 0) close(mDone);
        reap();
        unlink(mPath.c_str());
    }
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    bool up() const { return mUp; }
    pid_t pid() const { return mPid; }
    // Returns once the child has done it (before it exits, for 'x').
    void order(char word) {
        char done = 0;
        if (write(mOrders, &word, 1) != 1 || read(mDone, &done, 1) != 1 || done != word)
            ADD_FAILURE() << "the stand-in server is gone";
    }
    // Until the child has exited and is reaped.
    void reap() {
        if (mPid <= 0) return;
        int status = 0;
        waitpid(mPid, &status, 0);
        mPid = -1;
    }

private:
    std::string mPath;
    pid_t mPid = -1;
    int mOrders = -1, mDone = -1;
    bool mUp = false;
};

// The path is what the library connects a client to, and nothing where the
// library would name the socket otherwise.
TEST(JackServerSocket, NamesTheSocketAsTheLibraryDoes) {
    const std::string uid = std::to_string(geteuid());
    const std::string tooLong(120, 'n');
    struct Case {
        const char* server;
        bool promiscuous;
        std::string path;
    };
    const Case cases[] = {
        {nullptr, false, "/dev/shm/jack_default_" + uid + "_0"},
        {"", false, "/dev/shm/jack_default_" + uid + "_0"},
        {"corv-x-12", false, "/dev/shm/jack_corv-x-12_" + uid + "_0"},
        {"a/b", false, ""},
        {"a\\b", false, ""},
        {"corv-x-12", true, ""},
        {tooLong.c_str(), false, ""},
    };
    for (const Case& c : cases) {
        const ServerEnv env(c.server, c.promiscuous);
        EXPECT_EQ(td::jackServerSocketPath("/dev/shm"), c.path) << (c.server ? c.server : "(unset)");
    }
    EXPECT_EQ(td::askJackServerSocket(""), td::JackServerState::Unknown);
}

// Each step of a server's life as the socket tells it, and what a client
// open waits for.
TEST(JackServerSocket, ToldFromTheSocketAndTheProcessThatHadIt) {
    const ServerEnv env(("corv-socket-" + std::to_string(getpid())).c_str(), false);
    const std::string path = td::jackServerSocketPath("/dev/shm");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(td::jackServerState(), td::JackServerState::Absent);
    EXPECT_FALSE(td::waitWhileJackServerEnds(1s));

    {
        // Its socket removed while the process lives: ending, until the
        // bound, after which it is not waited for again.
        StandInServer server(path);
        ASSERT_TRUE(server.up());
        EXPECT_EQ(td::jackServerState(), td::JackServerState::Listening);
        EXPECT_EQ(td::lastJackServerSeen(), server.pid());
        server.order('u');
        EXPECT_EQ(td::jackServerState(), td::JackServerState::Ending);
        EXPECT_TRUE(td::waitWhileJackServerEnds(50ms));
        EXPECT_EQ(td::jackServerState(), td::JackServerState::Absent);
        EXPECT_EQ(td::lastJackServerSeen(), 0);
    }
    {
        // A server that takes no connection (stopped where it stands) still
        // listens, once its queue is full too, and asking it never waits:
        // each question leaves a connection in that queue until the server
        // takes it, and the stand-in takes none.
        StandInServer server(path);
        ASSERT_TRUE(server.up());
        for (int i = 0; i < 32; ++i) ASSERT_EQ(td::jackServerState(), td::JackServerState::Listening) << i;
        // Told stopped while it is, and only then (a client open would wait
        // on it as long as the stop lasts).
        EXPECT_FALSE(td::jackServerStopped());
        int status = 0;
        ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
        ASSERT_EQ(waitpid(server.pid(), &status, WUNTRACED), server.pid());
        ASSERT_TRUE(WIFSTOPPED(status));
        EXPECT_EQ(td::jackServerState(), td::JackServerState::Listening);
        EXPECT_TRUE(td::jackServerStopped());
        ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
        ASSERT_EQ(waitpid(server.pid(), &status, WCONTINUED), server.pid());
        EXPECT_FALSE(td::jackServerStopped());
        server.order('u');
    }
    {
        // A wait ends as soon as the process does; a zombie has ended.
        StandInServer server(path);
        ASSERT_TRUE(server.up());
        ASSERT_EQ(td::jackServerState(), td::JackServerState::Listening);
        server.order('x');
        const auto start = std::chrono::steady_clock::now();
        td::waitWhileJackServerEnds(20s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(td::jackServerState(), td::JackServerState::Absent);
        server.reap();
        EXPECT_EQ(td::jackServerState(), td::JackServerState::Absent);
    }
    {
        // A socket file nothing listens on, its process gone: absent.
        StandInServer server(path);
        ASSERT_TRUE(server.up());
        ASSERT_EQ(td::jackServerState(), td::JackServerState::Listening);
        server.order('x');
        server.reap();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
        EXPECT_EQ(td::jackServerState(), td::JackServerState::Absent);
        EXPECT_FALSE(td::waitWhileJackServerEnds(1s));
        unlink(path.c_str());
    }
}

// A real JACK server is found at the socket named for it, as its process,
// and is absent once it has ended.
TEST(JackServerSocket, FindsARealServerAndItsEnd) {
    const std::string jackd = e2e::findJackd();
    if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
    e2e::PrivateJackServer jack(jackd, 48000, 256, "socket");
    ASSERT_TRUE(jack.waitReady(20s)) << jack.logText();
    const ServerEnv env(jack.name().c_str(), false);
    EXPECT_EQ(td::jackServerState(), td::JackServerState::Listening) << td::jackServerSocketPath("/dev/shm");
    EXPECT_EQ(td::lastJackServerSeen(), jack.pid());
    // The check is not a client: the server still takes one.
    ASSERT_TRUE(jack.waitReady(5s)) << jack.logText();
    ASSERT_TRUE(jack.stop());
    EXPECT_EQ(td::jackServerState(), td::JackServerState::Absent);
    EXPECT_FALSE(td::waitWhileJackServerEnds(1s));
}

}  // namespace
}  // namespace jack_server_socket_test
