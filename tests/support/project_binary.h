// Starting the build's own binaries from a test. In a cross build they run
// under the emulator of the build (RARU_EMULATOR, e.g. "qemu-s390x-static -L
// <sysroot>"); anything outside the build tree (an OpenWrt prefix's ubusd or
// ubus, the host's own tools) is native and starts as it is.
#pragma once

#include <string>
#include <vector>

namespace project_binary
{

// argv with the emulator's words in front when argv[0] is a binary of the
// build tree and an emulator is configured; argv unchanged otherwise. Build it
// before fork(): the child then only calls exec().
std::vector<std::string> command(const std::vector<std::string> &argv);

// The running test binary (what /proc/self/exe names; qemu-user reports the
// guest binary there too).
std::string self();

// A binary next to the running test (in the build's tests/ directory).
std::string beside_self(const std::string &name);

// NULL-terminated pointers into `words`, for execv/posix_spawn.
std::vector<char *> c_argv(std::vector<std::string> &words);

} // namespace project_binary
