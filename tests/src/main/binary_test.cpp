// The shipped binary needs no C++ runtime on the gateway: its dynamic
// section names only C libraries. (Sanitizer builds link their runtimes
// through the C++ driver and are not what ships.)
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

} // namespace
