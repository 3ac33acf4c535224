/*
 * Turns a command line into an Options value, or into one message in a Text that says what is
 * wrong with it, and prints the usage text. cli_parse first walks over argv, storing options as it
 * meets them and setting the other words aside, so options may stand before or after the command.
 * It then looks the first word up in command_names, checks the number of arguments and validates
 * them for that command. Options are written along the way, so after a false return opt may be
 * partly changed.
 */
#include "cli.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include <raru_hex.h>

namespace
{

using std::string_view;

// Accepts a decimal number only if it fills the whole text and lies within lo and hi, both
// included. "30s" fails because parsing stops at the s, and "+5" because from_chars takes no plus
// sign. On failure out keeps its value.
bool parse_int(string_view text, long lo, long hi, long &out)
{
    long v = 0;
    const char *end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || p != end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Tells text that is not a number from a number out of range: "5x" gets the first message, "-1"
// and "251" the second. A number too long for a long still has its digits consumed, so it passes
// the first test and is caught by the second.
bool parse_address(string_view text, const char *which, int &out, Text &error)
{
    long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec == std::errc::invalid_argument || p != text.data() + text.size()) {
        text_printf(error, "the %s address '%.*s' is not a number: primary addresses are 0 to 250",
                    which, int(text.size()), text.data());
        return false;
    }
    // The overflow test is needed because from_chars then leaves v at 0, which would pass as
    // address 0.
    if (ec == std::errc::result_out_of_range || v < 0 || v > 250) {
        text_printf(error, "the %s address %.*s is out of range: primary addresses are 0 to 250",
                    which, int(text.size()), text.data());
        return false;
    }
    out = int(v);
    return true;
}

// string_view's own starts_with and substr check bounds by throwing, which
// needs the C++ runtime when not optimised away.
bool has_prefix(string_view a, string_view name)
{
    // The size is compared first, so that the shortened view cannot reach past the end of a.
    return a.size() >= name.size() && string_view(a.data(), name.size()) == name;
}

// Takes the bare name or the name followed by "=". "--sockets" and "-t5" do not match and end up
// as unknown options.
bool matches(string_view a, string_view name)
{
    return a == name || (a.size() > name.size() && has_prefix(a, name) && a[name.size()] == '=');
}

// Options that take a value: the value is the next word or follows "=".
bool take_value(int argc, const char *const *argv, int &i, string_view name, const char *&value,
                Text &error)
{
    string_view a = argv[i];
    if (a.size() > name.size() && has_prefix(a, name) && a[name.size()] == '=') {
        // Nothing after the "=" gives an empty string, not an error; the caller has to check the
        // value.
        value = argv[i] + name.size() + 1;
        return true;
    }
    if (i + 1 >= argc) {
        text_printf(error, "option %.*s needs a value", int(name.size()), name.data());
        return false;
    }
    // Moves the caller's index on, so that its loop does not read the value again as a word. The
    // next word is taken even if it starts with a dash: "-s --json" makes "--json" the path.
    value = argv[++i];
    return true;
}

// max_args counts the words after the command. The -1 of help is not compared with anything,
// because cli_parse returns before that check.
struct CommandName {
    string_view name;
    Command command;
    int max_args;
};

constexpr CommandName command_names[] = {
    {"primary", Command::Primary, 2}, {"secondary", Command::Secondary, 1},
    {"status", Command::Status, 0},   {"stop", Command::Stop, 0},
    {"list", Command::List, 0},       {"rpcd", Command::Rpcd, 2},
    {"help", Command::Help, -1},
};

constexpr int max_words = 4; // a command and at most three arguments are looked at

// n includes the command itself, so "list" needs exactly 2 words and "call" exactly 3. With n at 1
// the mode is empty, as words[1] has not been set then.
bool parse_rpcd(const char *const *words, int n, Options &opt, Text &error)
{
    string_view mode = n > 1 ? words[1] : "";
    if (mode == "list" && n == 2)
        return true;
    if (mode == "call" && n == 3) {
        opt.rpcd_method = words[2];
        return true;
    }
    text_add(error, "rpcd takes 'list' or 'call METHOD' (the rpcd exec-plugin protocol)");
    return false;
}

} // namespace

// Only what the command line gives is written, so the caller must pass opt with its defaults in
// place. A repeated option overrides the earlier one.
bool cli_parse(int argc, const char *const *argv, Options &opt, Text &error)
{
    const char *words[max_words];
    int n_words = 0, extra_words = 0;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        string_view a = argv[i];
        const char *value = nullptr;
        // The test for an empty word must come before a[0]. A lone "-" counts as a word, and so
        // does everything after "--".
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            if (n_words < max_words)
                words[n_words++] = argv[i];
            else
                extra_words++;
        } else if (a == "--") {
            options_done = true;
        } else if (a == "-h" || a == "--help") {
            // Ends the parsing at once: mistakes further on are not reported, but one before it
            // already has been.
            opt.command = Command::Help;
            return true;
        } else if (a == "--json") {
            opt.json = true;
        } else if (a == "--stop-on-interrupt") {
            opt.stop_on_interrupt = true;
        } else if (matches(a, "-s") || matches(a, "--socket")) {
            // The second character tells the spellings apart, "s" or "-". take_value needs the one
            // actually used, since it finds the value by the length of the name.
            if (!take_value(argc, argv, i, a[1] == 's' ? "-s" : "--socket", value, error))
                return false;
            if (!*value) {
                text_add(error, "the socket path is empty");
                return false;
            }
            opt.socket = value;
        } else if (matches(a, "-t") || matches(a, "--timeout")) {
            long v = 0;
            if (!take_value(argc, argv, i, a[1] == 't' ? "-t" : "--timeout", value, error))
                return false;
            if (!parse_int(value, 1, 3600, v)) {
                text_printf(error,
                            "the call timeout '%s' is not a number of seconds from 1 to 3600",
                            value);
                return false;
            }
            opt.timeout_s = int(v);
        } else if (matches(a, "--interval")) {
            long v = 0;
            if (!take_value(argc, argv, i, "--interval", value, error))
                return false;
            if (!parse_int(value, 10, 60000, v)) {
                text_printf(error,
                            "the polling interval '%s' is not a number of milliseconds from 10 "
                            "to 60000",
                            value);
                return false;
            }
            opt.interval_ms = int(v);
        } else if (a.size() > 1 && a[1] >= '0' && a[1] <= '9') {
            // A negative number: an address, which its own check rejects.
            if (n_words < max_words)
                words[n_words++] = argv[i];
            else
                extra_words++;
        } else {
            text_printf(error, "unknown option %s", argv[i]);
            return false;
        }
    }
    if (n_words == 0) {
        text_add(error, "no command given");
        return false;
    }
    string_view cmd = words[0];
    const CommandName *found = nullptr;
    for (const CommandName &c : command_names)
        if (c.name == cmd)
            found = &c;
    if (!found) {
        text_printf(error, "unknown command '%s'", words[0]);
        return false;
    }
    opt.command = found->command;
    if (opt.command == Command::Help)
        return true;
    // Words beyond max_words are not stored but still count: "primary 1 2 3 4" gives 4 - 1 + 1 =
    // 4, above the 2 allowed. With too many words for rpcd, parse_rpcd matches neither form and
    // supplies its own message.
    if (n_words - 1 + extra_words > found->max_args) {
        if (opt.command == Command::Rpcd)
            return parse_rpcd(words, n_words, opt, error);
        text_printf(error, "too many arguments for %s", words[0]);
        return false;
    }
    if (opt.command == Command::Rpcd)
        return parse_rpcd(words, n_words, opt, error);
    if (opt.command == Command::Primary) {
        if (n_words > 1 && !parse_address(words[1], "first", opt.first, error))
            return false;
        if (n_words > 2 && !parse_address(words[2], "last", opt.last, error))
            return false;
        // Checked after both arguments, and also when one or both were left out, so a lone FIRST
        // is compared with the preset last address.
        if (opt.first > opt.last) {
            text_printf(error, "the first address (%d) is above the last (%d): give FIRST <= LAST",
                        opt.first, opt.last);
            return false;
        }
    }
    if (opt.command == Command::Secondary && n_words > 1) {
        string_view m = words[1];
        bool ok = m.size() == 16 && hex_all_digits(m.data(), m.size());
        if (!ok) {
            text_printf(error,
                        "'%s' is not a secondary address mask: it takes 16 hexadecimal "
                        "characters, F being a wildcard (FFFFFFFFFFFFFFFF searches everything, "
                        "12FFFFFFFFFFFFFF the identification numbers starting with 12)",
                        words[1]);
            return false;
        }
        // Copies 16 characters and adds the closing zero, so mask needs room for 17. Without an
        // argument the preset mask stays.
        std::memcpy(opt.mask, m.data(), 16);
        opt.mask[16] = 0;
    }
    return true;
}

// The ranges and defaults in this text are written out by hand, so a change to a limit in the
// parser or to a default has to be repeated here.
void cli_usage(const char *program, Text &out)
{
    text_printf(out, "Usage: %s [options] COMMAND [ARGS]\n", program);
    text_add(out,
             "Drives the M-Bus scan service (raru_verive.scan) over ubus.\n"
             "\n"
             "Commands:\n"
             "  primary [FIRST [LAST]]  ping primary addresses FIRST to LAST (default 0 to 250;\n"
             "                          FIRST alone scans FIRST to 250), show progress, then the "
             "finds\n"
             "  secondary [MASK]        search secondary addresses under MASK (16 hex characters,\n"
             "                          F = wildcard; default FFFFFFFFFFFFFFFF), then the finds\n"
             "  status                  show whether a scan runs and how far it got\n"
             "  stop                    ask the service to stop the running scan\n"
             "  list                    print the devices found by the last scan\n"
             "  rpcd list | rpcd call METHOD\n"
             "                          the rpcd plugin raru_verive.devices (methods found and\n"
             "                          start_service; arguments as JSON on stdin)\n"
             "\n"
             "Options:\n"
             "  --json                  machine-readable output on stdout (progress goes to "
             "stderr)\n"
             "  --stop-on-interrupt     Ctrl-C during a scan stops it without asking\n"
             "  -s, --socket PATH       bus socket (default /var/run/ubus/ubus.sock)\n"
             "  -t, --timeout SECONDS   how long one call to the service may take (default 30)\n"
             "  --interval MS           how often a running scan is polled (default 250)\n"
             "  -h, --help              this text\n"
             "\n"
             "Exit status: 0 done, 1 the service, the bus or the database failed,\n"
             "2 bad command line, 130 interrupted by Ctrl-C.\n");
}
