// The shipped binary needs no C++ runtime on the gateway: its dynamic
// section names only C libraries. (Sanitizer builds link their runtimes
// through the C++ driver and are not what ships.) Nor does it carry the
// stand-ins' fault switches: those are only in the service variant the
// whole-process tests start.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace
{

TEST(Binary, NeedsNoCxxRuntime)
{
#if RARU_SANITIZED
    GTEST_SKIP() << "sanitizer build";
#endif
    harness::Output r = harness::run({"/usr/bin/readelf", "-d", harness::bin("zido_dava")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
    for (const char *runtime : {"libstdc++", "libc++"})
        EXPECT_EQ(r.out.find(runtime), std::string::npos) << runtime << " in\n" << r.out;
}

// Symbols and the variable name, as nm and the file's bytes show them.
struct Traces {
    bool symbols = false;
    bool variable = false;
};

Traces fault_traces(const std::string &path)
{
    harness::Output nm = harness::run({"/usr/bin/nm", "-a", path});
    EXPECT_EQ(nm.status, 0) << path << ": " << nm.err;
    return {nm.out.find("platform_fault_") != std::string::npos,
            harness::read_file(path).find("PLATFORM_FAULTS") != std::string::npos};
}

TEST(Binary, ProductHasNoFaultSwitches)
{
    for (const char *name : {"zido_dava", "mbus-scan"}) {
        SCOPED_TRACE(name);
        Traces t = fault_traces(harness::bin(name));
        EXPECT_FALSE(t.symbols) << "platform_fault_* symbols";
        EXPECT_FALSE(t.variable) << "reads PLATFORM_FAULTS";
    }
    // The same look finds them in the test variant.
    Traces t = fault_traces(harness::service_bin(true));
    EXPECT_TRUE(t.symbols);
    EXPECT_TRUE(t.variable);
}

} // namespace
