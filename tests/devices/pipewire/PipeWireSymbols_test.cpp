// Every libpipewire function the back end resolves exists in the installed
// library, so the "PipeWire" device type is offered wherever PipeWire is.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "devices/pipewire/PipeWireSystem.h"

TEST(PipeWireSymbols, EveryResolvedNameIsInTheInstalledLibrary) {
    void* lib = dlopen("libpipewire-0.3.so.0", RTLD_NOW);
    if (lib == nullptr) GTEST_SKIP() << "libpipewire-0.3.so.0 is not installed: " << dlerror();
    for (const char* name : PwApi::symbolNames()) EXPECT_NE(dlsym(lib, name), nullptr) << name;
    dlclose(lib);
    EXPECT_TRUE(PipeWireSystem::instance().libLoaded());
}
