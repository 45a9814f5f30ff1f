// What a headless start prints on a machine without MIDI: one line saying
// MIDI is off and why, not alsa-lib's raw lines for every client it opens.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "ServerProcess.h"

namespace quiet_start_test {

namespace {

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(QuietStart, MidiOffIsOneLineSayingWhy) {
    struct stat st {};
    if (stat("/dev/snd/seq", &st) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    EXPECT_EQ(server.stop(), 0);
    const std::string err = server.err();
    EXPECT_EQ(count(err, "[midi] MIDI is off: this machine has no ALSA sequencer (/dev/snd/seq: No such "
                         "file or directory)\n"),
              1u)
        << err;
    EXPECT_EQ(count(err, "ALSA lib"), 0u) << err;
    EXPECT_EQ(count(err, "/dev/snd/seq"), 1u) << err;
}

}  // namespace quiet_start_test
