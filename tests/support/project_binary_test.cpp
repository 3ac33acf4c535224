// Which starts get the cross build's emulator in front: only the build
// tree's own binaries, never an OpenWrt prefix's or the host's.
#include "support/project_binary.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

// command() reads the environment on each call, so one loop can switch emulator and prefix between
// cases. Comparing the whole vector also checks that the arguments after the path survive.
TEST(ProjectBinary, EmulatorOnlyInFrontOfTheBuildsOwnBinaries)
{
    const std::string emu = "/usr/bin/qemu-s390x-static -L /x/sysroot";
    struct Case {
        const char *label;
        const char *emulator;
        const char *openwrt_prefix;
        std::string path;
        bool emulated;
    } cases[] = {
        {"a build binary", emu.c_str(), "", "/w/build-s390x/bin/ubusd", true},
        {"a test re-run beside the tests", emu.c_str(), "", "/w/build-s390x/tests/t", true},
        {"native build", "", "", "/w/build-s390x/bin/ubusd", false},
        {"a tree whose name only starts alike", emu.c_str(), "", "/w/build-s390x-native/bin/ubus",
         false},
        {"the host's tools", emu.c_str(), "", "/usr/bin/readelf", false},
        {"the OpenWrt prefix", emu.c_str(), "/w/build-s390x/owrt", "/w/build-s390x/owrt/sbin/ubusd",
         false},
    };
    // The trailing slash is part of the test: if it were not stripped, the tree would come out as
    // /w/build-s390x/bin and the case under tests/ would fail.
    setenv("RARU_BIN_DIR", "/w/build-s390x/bin/", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        setenv("RARU_EMULATOR", c.emulator, 1);
        setenv("RARU_OPENWRT_PREFIX", c.openwrt_prefix, 1);
        // "a b" must stay one argument: only the emulator setting is split at spaces.
        std::vector<std::string> argv = {c.path, "-s", "a b"};
        std::vector<std::string> want = argv;
        if (c.emulated)
            want.insert(want.begin(), {"/usr/bin/qemu-s390x-static", "-L", "/x/sysroot"});
        EXPECT_EQ(project_binary::command(argv), want);
    }
}

} // namespace
