// When a framework JACK device may be freed: a table of what its wrapper's
// end finds to what becomes of the framework's device.

#include <gtest/gtest.h>

#include "devices/JackDeviceType.h"

namespace jack_device_type_test {
namespace {

using tavomir::device::FrameworkDeviceFate;

TEST(FrameworkDeviceFate, FreedOnceNothingOfTheLibraryCanReachItAndItReachesNothingFreed) {
    struct Row {
        const char* what;
        bool heardItsEnd, clientFreed;
        FrameworkDeviceFate fate;
    };
    const Row rows[] = {
        {"its client lives: its destructor closes it", false, false, FrameworkDeviceFate::FreeNow},
        {"it heard its end, the library freed the client since", true, true, FrameworkDeviceFate::FreeNow},
        {"it heard its end: the library may still call its shutdown callback", true, false,
         FrameworkDeviceFate::KeepUntilCleanUp},
        {"the library freed the client under it", false, true, FrameworkDeviceFate::KeepForGood},
    };
    for (const Row& r : rows)
        EXPECT_EQ(int(tavomir::device::frameworkDeviceFate(r.heardItsEnd, r.clientFreed)), int(r.fate)) << r.what;
}

TEST(FrameworkDeviceFate, AKeptDeviceGoesWithTheNextCleanUp) {
    EXPECT_FALSE(tavomir::device::keptDeviceMayGo(3, 3));
    EXPECT_TRUE(tavomir::device::keptDeviceMayGo(3, 4));
    EXPECT_TRUE(tavomir::device::keptDeviceMayGo(0, 9));
}

}  // namespace
}  // namespace jack_device_type_test
