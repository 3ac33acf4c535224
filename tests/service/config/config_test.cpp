// The readers of raru_verive.main over real package files in the sandbox's
// /etc/config, the way the worker calls them: storage choice first, then the
// serial settings.
#include <cstdio>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <platform_fault.h>
#include <uci.h>
#include <zel_uci.h>

#include "config/config.h"
#include "support/log_capture.h"
#include "support/require_sandbox.h"

namespace {

constexpr const char *kPackageFile = "/etc/config/raru_verive";

void write_package(const std::optional<std::string> &text)
{
    std::remove(kPackageFile);
    if (text) {
        std::ofstream out(kPackageFile, std::ios::trunc);
        out << *text;
    }
}

// A package whose section main holds exactly `options`.
std::string main_with(const std::string &options)
{
    return "config raru_verive 'main'\n" + options;
}

struct ReadCase {
    const char *label;
    std::optional<std::string> package; // none: no package file at all
    int rc;                             // of config_read_serial_settings
    SerialSettings settings;            // compared when rc is 0
    int32_t timeout_ms;                 // compared when rc is 0
    bool flash;
    std::vector<std::string> log;
};

const ReadCase kReadCases[] = {
    {"section without options: every default", main_with(""), 0, {2400, 1, 'e'}, 2000, false, {}},
    {"missing package: every default", std::nullopt, 0, {2400, 1, 'e'}, 2000, false, {}},
    {"other section only: every default",
     "config raru_verive 'other'\n\toption baudrate '9600'\n", 0, {2400, 1, 'e'}, 2000, false, {}},
    {"all five set",
     main_with("\toption flash_db '1'\n\toption baudrate '9600'\n\toption parity 'n'\n"
               "\toption stopbits '2'\n\toption timeout '5'\n"),
     0, {9600, 2, 'n'}, 5000, true, {}},

    {"baudrate 9600", main_with("\toption baudrate 9600\n"), 0, {9600, 1, 'e'}, 2000, false, {}},
    {"baudrate 300, first of the table", main_with("\toption baudrate 300\n"), 0, {300, 1, 'e'},
     2000, false, {}},
    {"baudrate 38400, last of the table", main_with("\toption baudrate 38400\n"), 0,
     {38400, 1, 'e'}, 2000, false, {}},
    {"baudrate 0", main_with("\toption baudrate 0\n"), -1, {}, 0, false, {"<4>Baudrate is invalid"}},
    {"baudrate 1000 lies between entries and is not rounded", main_with("\toption baudrate 1000\n"),
     -1, {}, 0, false, {"<4>Baudrate is invalid"}},
    {"baudrate 38401 above the table", main_with("\toption baudrate 38401\n"), -1, {}, 0, false,
     {"<4>Baudrate is invalid"}},
    {"baudrate 115200", main_with("\toption baudrate 115200\n"), -1, {}, 0, false,
     {"<4>Baudrate is invalid"}},

    {"parity E upper case", main_with("\toption parity E\n"), 0, {2400, 1, 'e'}, 2000, false, {}},
    {"parity Odd by its first letter", main_with("\toption parity Odd\n"), 0, {2400, 1, 'o'}, 2000,
     false, {}},
    {"parity NONE", main_with("\toption parity NONE\n"), 0, {2400, 1, 'n'}, 2000, false, {}},
    {"parity never, only the first letter counts", main_with("\toption parity never\n"), 0,
     {2400, 1, 'n'}, 2000, false, {}},
    {"parity x", main_with("\toption parity x\n"), -1, {}, 0, false,
     {"<4>Parity value is invalid"}},
    {"parity ' even', the first character is a blank", main_with("\toption parity ' even'\n"), -1,
     {}, 0, false, {"<4>Parity value is invalid"}},
    // An empty value deletes the option in a uci file, so the reader sees none.
    {"parity empty text in the file: option absent, default", main_with("\toption parity ''\n"), 0,
     {2400, 1, 'e'}, 2000, false, {}},

    {"stopbits 2", main_with("\toption stopbits 2\n"), 0, {2400, 2, 'e'}, 2000, false, {}},
    {"stopbits 0", main_with("\toption stopbits 0\n"), -1, {}, 0, false,
     {"<4>Stop bits value is invalid"}},
    {"stopbits 3", main_with("\toption stopbits 3\n"), -1, {}, 0, false,
     {"<4>Stop bits value is invalid"}},
    {"stopbits -1", main_with("\toption stopbits -1\n"), -1, {}, 0, false,
     {"<4>Stop bits value is invalid"}},

    {"timeout 0 gives 0 ms", main_with("\toption timeout 0\n"), 0, {2400, 1, 'e'}, 0, false, {}},
    {"timeout 20 gives 20000 ms", main_with("\toption timeout 20\n"), 0, {2400, 1, 'e'}, 20000,
     false, {}},
    {"timeout 21", main_with("\toption timeout 21\n"), -1, {}, 0, false,
     {"<4>Timeout value is invalid"}},
    {"timeout -1", main_with("\toption timeout -1\n"), -1, {}, 0, false,
     {"<4>Timeout value is invalid"}},

    {"flash_db -1 selects flash", main_with("\toption flash_db -1\n"), 0, {2400, 1, 'e'}, 2000,
     true, {}},
    {"flash_db 5 selects flash", main_with("\toption flash_db 5\n"), 0, {2400, 1, 'e'}, 2000, true,
     {}},
    {"flash_db 0 selects volatile storage", main_with("\toption flash_db 0\n"), 0, {2400, 1, 'e'},
     2000, false, {}},

    // The first invalid value ends the read: the options behind it are not
    // even read (the timeout below would log its own line if it were).
    {"invalid baudrate and parity: only the baudrate line",
     main_with("\toption baudrate 1000\n\toption parity x\n\toption timeout abc\n"), -1, {}, 0,
     false, {"<4>Baudrate is invalid"}},
    {"invalid parity and stop bits: only the parity line",
     main_with("\toption parity x\n\toption stopbits 7\n"), -1, {}, 0, false,
     {"<4>Parity value is invalid"}},
    {"invalid stop bits and timeout: only the stop bits line",
     main_with("\toption stopbits 7\n\toption timeout 99\n"), -1, {}, 0, false,
     {"<4>Stop bits value is invalid"}},

    // The helper library counts a value that is not a whole number as absent.
    {"baudrate not a number: logged by the helper, default applies",
     main_with("\toption baudrate fast\n"), 0, {2400, 1, 'e'}, 2000, false,
     {"<3>Ignoring raru_verive.main.baudrate: 'fast' is not a whole number"}},
    {"timeout 2s not a whole number: default applies", main_with("\toption timeout 2s\n"), 0,
     {2400, 1, 'e'}, 2000, false,
     {"<3>Ignoring raru_verive.main.timeout: '2s' is not a whole number"}},
    {"flash_db yes not a number: volatile storage", main_with("\toption flash_db yes\n"), 0,
     {2400, 1, 'e'}, 2000, false,
     {"<3>Ignoring raru_verive.main.flash_db: 'yes' is not a whole number"}},
};

TEST(Config, ReadsAndChecksEachOption)
{
    REQUIRE_SANDBOX();
    for (const ReadCase &c : kReadCases) {
        SCOPED_TRACE(c.label);
        write_package(c.package);
        bool flash = !c.flash; // must be overwritten
        SerialSettings settings{-7, -7, '?'};
        int32_t timeout_ms = -7;
        LogCapture log(all_levels);
        ASSERT_EQ(config_read_flash_db(&flash), 0);
        int rc = config_read_serial_settings(&settings, &timeout_ms);
        EXPECT_EQ(log.lines(), c.log);
        EXPECT_EQ(flash, c.flash);
        ASSERT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(settings.baudrate, c.settings.baudrate);
            EXPECT_EQ(settings.stopbits, c.settings.stopbits);
            EXPECT_EQ(settings.parity, c.settings.parity);
            EXPECT_EQ(timeout_ms, c.timeout_ms);
        }
    }
    std::remove(kPackageFile);
}

// A package file that does not parse makes every option absent; the helper
// says why once per lookup.
TEST(Config, BrokenPackageGivesDefaults)
{
    REQUIRE_SANDBOX();
    write_package(main_with("\toption baudrate one two\n"));
    SerialSettings settings{};
    int32_t timeout_ms = -1;
    LogCapture log(all_levels);
    EXPECT_EQ(config_read_serial_settings(&settings, &timeout_ms), 0);
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines.size(), 4u); // baudrate, parity, stopbits, timeout
    for (const std::string &line : lines)
        EXPECT_EQ(line.rfind("<3>Failed to read uci option raru_verive.main.", 0), 0u) << line;
    EXPECT_EQ(settings.baudrate, 2400);
    EXPECT_EQ(settings.parity, 'e');
    EXPECT_EQ(timeout_ms, 2000);
    std::remove(kPackageFile);
}

// The worker checks the package first: a file that does not load is a
// failure with its reason, not a scan with the defaults; a missing one means
// every default. Invalid values say which one broke its rule.
TEST(Config, ProblemsAreSaidInWords)
{
    REQUIRE_SANDBOX();
    struct Case {
        const char *label;
        std::optional<std::string> package;
        bool directory;      // a folder in the package file's place
        int check_rc;        // of config_check_package
        int read_rc;         // of config_read_serial_settings, when the check passed
        std::string problem; // a prefix; "" when none
        std::string log;     // the check's line, a prefix
    } cases[] = {
        {"missing package: the defaults", std::nullopt, false, 0, 0, "", ""},
        {"section without options", main_with(""), false, 0, 0, "", ""},
        {"an unterminated quote", main_with("\toption timeout '2\n"), false, -1, 0,
         "the configuration package raru_verive could not be read (Parse error",
         "<4>Failed to load uci package raru_verive: Parse error"},
        {"a folder in place of the file", std::nullopt, true, -1, 0,
         "the configuration package raru_verive could not be read (",
         "<4>Failed to load uci package raru_verive: "},
        {"baudrate 1000", main_with("\toption baudrate 1000\n"), false, 0, -1,
         "the configured baudrate 1000 is not one of 300, 600, 1200, 2400, 4800, 9600, 19200 and "
         "38400",
         ""},
        {"parity x", main_with("\toption parity x\n"), false, 0, -1,
         "the configured parity is not e, o or n", ""},
        {"stopbits 3", main_with("\toption stopbits 3\n"), false, 0, -1,
         "the configured stopbits 3 is not 1 or 2", ""},
        {"timeout 21", main_with("\toption timeout 21\n"), false, 0, -1,
         "the configured timeout 21 s is not 0 to 20", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // OpenWrt's libuci reads a folder as an empty package.
        if (c.directory && RARU_REAL_OPENWRT)
            continue;
        write_package(c.package);
        if (c.directory) {
            ASSERT_EQ(mkdir(kPackageFile, 0755), 0);
        }
        ConfigProblem problem{};
        std::vector<std::string> lines;
        {
            LogCapture log(all_levels);
            EXPECT_EQ(config_check_package(&problem), c.check_rc);
            lines = log.lines();
        }
        if (c.log.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << lines[0];
        }
        if (c.check_rc == 0) {
            SerialSettings settings{};
            int32_t timeout_ms = 0;
            LogCapture quiet(all_levels);
            EXPECT_EQ(config_read_serial_settings(&settings, &timeout_ms, &problem), c.read_rc);
        }
        EXPECT_EQ(std::string(problem.text).rfind(c.problem, 0), 0u) << problem.text;
        if (c.problem.empty()) {
            EXPECT_STREQ(problem.text, "");
        }
        if (c.directory)
            rmdir(kPackageFile);
    }
    std::remove(kPackageFile);
}

// Each call loads the package afresh: a changed file takes effect at the
// next read, as at the next scan.
TEST(Config, EveryReadSeesTheCurrentFile)
{
    REQUIRE_SANDBOX();
    SerialSettings settings{};
    int32_t timeout_ms = 0;
    bool flash = false;
    write_package(main_with("\toption baudrate 4800\n\toption flash_db 1\n"));
    ASSERT_EQ(config_read_serial_settings(&settings, &timeout_ms), 0);
    ASSERT_EQ(config_read_flash_db(&flash), 0);
    EXPECT_EQ(settings.baudrate, 4800);
    EXPECT_TRUE(flash);

    write_package(main_with("\toption baudrate 19200\n\toption flash_db 0\n"));
    ASSERT_EQ(config_read_serial_settings(&settings, &timeout_ms), 0);
    ASSERT_EQ(config_read_flash_db(&flash), 0);
    EXPECT_EQ(settings.baudrate, 19200);
    EXPECT_FALSE(flash);
    std::remove(kPackageFile);
}

// No context: each reader fails with its line; flash keeps its old value.
TEST(Config, NoContext)
{
    if (RARU_REAL_OPENWRT)
        GTEST_SKIP() << "OpenWrt's libuci has no fault switches";
    REQUIRE_SANDBOX();
    write_package(main_with("\toption flash_db 1\n"));
    bool flash = false;
    SerialSettings settings{};
    int32_t timeout_ms = 0;
    LogCapture log(all_levels);
    platform_fault_set("uci_alloc_context", 0, 2);
    EXPECT_EQ(config_read_flash_db(&flash), -1);
    EXPECT_EQ(config_read_serial_settings(&settings, &timeout_ms), -1);
    platform_fault_clear();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"<4>Failed to allocate uci context",
                                                     "<4>Failed to allocate uci context"}));
    EXPECT_FALSE(flash);
    std::remove(kPackageFile);
}

// The parse step leaves the caller's context alone: still usable, freed by
// the caller.
TEST(Config, ParseUsesTheCallersContext)
{
    REQUIRE_SANDBOX();
    write_package(main_with("\toption baudrate 1200\n\toption parity o\n\toption extra kept\n"));
    uci_context *ctx = uci_alloc_context();
    ASSERT_NE(ctx, nullptr);
    SerialSettings settings{};
    int32_t timeout_ms = 0;
    EXPECT_EQ(config_parse_serial_settings(ctx, &settings, &timeout_ms), 0);
    EXPECT_EQ(settings.baudrate, 1200);
    EXPECT_EQ(settings.parity, 'o');
    const char *extra = ucix_get_option(ctx, "raru_verive", "main", "extra");
    ASSERT_NE(extra, nullptr);
    EXPECT_STREQ(extra, "kept");
    uci_free_context(ctx);
    std::remove(kPackageFile);
}

// The text "" reaches the reader only through a caller's context (in a
// package file an empty value removes the option): it has no first letter and
// is invalid, and the options behind it are not read.
TEST(Config, EmptyParityTextIsInvalid)
{
    REQUIRE_SANDBOX();
    write_package(main_with("\toption parity x\n\toption timeout abc\n"));
    uci_context *ctx = uci_alloc_context();
    ASSERT_NE(ctx, nullptr);
    char *parity = const_cast<char *>(ucix_get_option(ctx, "raru_verive", "main", "parity"));
    ASSERT_NE(parity, nullptr);
    parity[0] = '\0'; // the loaded value, now the empty text
    SerialSettings settings{};
    int32_t timeout_ms = 0;
    LogCapture log(all_levels);
    EXPECT_EQ(config_parse_serial_settings(ctx, &settings, &timeout_ms), -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"<4>Parity value is invalid"});
    uci_free_context(ctx);
    std::remove(kPackageFile);
}

// The example file in the repository holds every option at its default.
TEST(Config, ExampleFileHoldsTheDefaults)
{
    REQUIRE_SANDBOX();
    const char *source = std::getenv("RARU_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream in(std::string(source) + "/src/config/raru_verive.example");
    ASSERT_TRUE(in.good());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    write_package(text);
    uci_context *ctx = uci_alloc_context();
    ASSERT_NE(ctx, nullptr);
    for (const char *option : {"flash_db", "baudrate", "parity", "stopbits", "timeout"})
        EXPECT_NE(ucix_get_option(ctx, "raru_verive", "main", option), nullptr) << option;
    uci_free_context(ctx);

    bool flash = true;
    SerialSettings settings{};
    int32_t timeout_ms = 0;
    LogCapture log(all_levels);
    EXPECT_EQ(config_read_flash_db(&flash), 0);
    EXPECT_EQ(config_read_serial_settings(&settings, &timeout_ms), 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(flash);
    EXPECT_EQ(settings.baudrate, 2400);
    EXPECT_EQ(settings.stopbits, 1);
    EXPECT_EQ(settings.parity, 'e');
    EXPECT_EQ(timeout_ms, 2000);
    std::remove(kPackageFile);
}

} // namespace
