/*
 * Decides from environment variables whether a child's argv needs the emulator in front, and finds
 * binaries next to the running one. Paths are compared as text, so symbolic links and ".." are not
 * resolved.
 */
#include "support/project_binary.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace project_binary
{

namespace
{

std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

bool under(const std::string &path, std::string dir)
{
    if (dir.empty())
        return false;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    // The '/' check keeps siblings out: /w/build-native/x is not under /w/build, and neither is
    // /w/build itself.
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// The build tree: the parent of RARU_BIN_DIR (bin/, tests/, fuzz/ live there).
std::string build_tree()
{
    std::string bin = env("RARU_BIN_DIR");
    while (bin.size() > 1 && bin.back() == '/')
        bin.pop_back();
    size_t slash = bin.rfind('/');
    // "/w/build/bin/" gives "/w/build". Without a usable parent the empty result makes under()
    // false, so command() leaves argv alone.
    return slash == std::string::npos || slash == 0 ? std::string() : bin.substr(0, slash);
}

} // namespace

std::vector<std::string> command(const std::vector<std::string> &argv)
{
    std::string emulator = env("RARU_EMULATOR");
    if (argv.empty() || emulator.empty())
        return argv;
    const std::string &path = argv[0];
    // The prefix may lie inside the build tree, so being under it overrides the tree check.
    if (under(path, env("RARU_OPENWRT_PREFIX")) || !under(path, build_tree()))
        return argv;
    std::vector<std::string> out;
    std::istringstream words(emulator);
    for (std::string w; words >> w;)
        out.push_back(w);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::string self()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string beside_self(const std::string &name)
{
    std::string me = self();
    return me.substr(0, me.rfind('/') + 1) + name;
}

// The pointers hold only while `words` lives and is not changed.
std::vector<char *> c_argv(std::vector<std::string> &words)
{
    std::vector<char *> v;
    for (std::string &w : words)
        v.push_back(w.data());
    v.push_back(nullptr);
    return v;
}

} // namespace project_binary
