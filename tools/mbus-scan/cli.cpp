#include "cli.h"

#include <charconv>

namespace
{

bool parse_int(const std::string &text, long lo, long hi, long &out)
{
    long v = 0;
    const char *end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || p != end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

bool parse_address(const std::string &text, const char *which, int &out, std::string &error)
{
    long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec == std::errc::invalid_argument || p != text.data() + text.size()) {
        error = std::string("the ") + which + " address '" + text +
                "' is not a number: primary addresses are 0 to 250";
        return false;
    }
    if (ec == std::errc::result_out_of_range || v < 0 || v > 250) {
        error = std::string("the ") + which + " address " + text +
                " is out of range: primary addresses are 0 to 250";
        return false;
    }
    out = int(v);
    return true;
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Options that take a value: the value is the next word or follows "=".
bool take_value(const std::vector<std::string> &args, size_t &i, const std::string &name,
                std::string &value, std::string &error)
{
    const std::string &a = args[i];
    if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
        value = a.substr(name.size() + 1);
        return true;
    }
    if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return false;
    }
    value = args[++i];
    return true;
}

bool matches(const std::string &a, const std::string &name)
{
    return a == name || (a.size() > name.size() && a.compare(0, name.size(), name) == 0 &&
                         a[name.size()] == '=');
}

} // namespace

bool cli_parse(const std::vector<std::string> &args, Options &opt, std::string &error)
{
    std::vector<std::string> words;
    bool options_done = false;
    for (size_t i = 1; i < args.size(); i++) {
        const std::string &a = args[i];
        std::string value;
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            words.push_back(a);
        } else if (a == "--") {
            options_done = true;
        } else if (a == "-h" || a == "--help") {
            opt.command = Command::Help;
            return true;
        } else if (a == "--json") {
            opt.json = true;
        } else if (a == "--stop-on-interrupt") {
            opt.stop_on_interrupt = true;
        } else if (matches(a, "-s") || matches(a, "--socket")) {
            if (!take_value(args, i, a[1] == 's' ? "-s" : "--socket", value, error))
                return false;
            if (value.empty()) {
                error = "the socket path is empty";
                return false;
            }
            opt.socket = value;
        } else if (matches(a, "-t") || matches(a, "--timeout")) {
            long v = 0;
            if (!take_value(args, i, a[1] == 't' ? "-t" : "--timeout", value, error))
                return false;
            if (!parse_int(value, 1, 3600, v)) {
                error =
                    "the call timeout '" + value + "' is not a number of seconds from 1 to 3600";
                return false;
            }
            opt.timeout_s = int(v);
        } else if (matches(a, "--interval")) {
            long v = 0;
            if (!take_value(args, i, "--interval", value, error))
                return false;
            if (!parse_int(value, 10, 60000, v)) {
                error = "the polling interval '" + value +
                        "' is not a number of milliseconds from 10 to 60000";
                return false;
            }
            opt.interval_ms = int(v);
        } else if (a.size() > 1 && a[1] >= '0' && a[1] <= '9') {
            // A negative number: an address, which its own check rejects.
            words.push_back(a);
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    if (words.empty()) {
        error = "no command given";
        return false;
    }
    const std::string &cmd = words[0];
    size_t max_args = 0;
    if (cmd == "primary") {
        opt.command = Command::Primary;
        max_args = 2;
    } else if (cmd == "secondary") {
        opt.command = Command::Secondary;
        max_args = 1;
    } else if (cmd == "status") {
        opt.command = Command::Status;
    } else if (cmd == "stop") {
        opt.command = Command::Stop;
    } else if (cmd == "list") {
        opt.command = Command::List;
    } else if (cmd == "help") {
        opt.command = Command::Help;
        return true;
    } else {
        error = "unknown command '" + cmd + "'";
        return false;
    }
    if (words.size() - 1 > max_args) {
        error = "too many arguments for " + cmd;
        return false;
    }
    if (opt.command == Command::Primary) {
        if (words.size() > 1 && !parse_address(words[1], "first", opt.first, error))
            return false;
        if (words.size() > 2 && !parse_address(words[2], "last", opt.last, error))
            return false;
        if (opt.first > opt.last) {
            error = "the first address (" + std::to_string(opt.first) + ") is above the last (" +
                    std::to_string(opt.last) + "): give FIRST <= LAST";
            return false;
        }
    }
    if (opt.command == Command::Secondary && words.size() > 1) {
        const std::string &m = words[1];
        bool ok = m.size() == 16;
        for (char c : m)
            ok = ok && is_hex(c);
        if (!ok) {
            error = "'" + m +
                    "' is not a secondary address mask: it takes 16 hexadecimal characters, F "
                    "being a wildcard (FFFFFFFFFFFFFFFF searches everything, 12FFFFFFFFFFFFFF "
                    "the identification numbers starting with 12)";
            return false;
        }
        opt.mask = m;
    }
    return true;
}

std::string cli_usage(const std::string &program)
{
    return "Usage: " + program +
           " [options] COMMAND [ARGS]\n"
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
           "\n"
           "Options:\n"
           "  --json                  machine-readable output on stdout (progress goes to stderr)\n"
           "  --stop-on-interrupt     Ctrl-C during a scan stops it without asking\n"
           "  -s, --socket PATH       bus socket (default /var/run/ubus/ubus.sock)\n"
           "  -t, --timeout SECONDS   how long one call to the service may take (default 30)\n"
           "  --interval MS           how often a running scan is polled (default 250)\n"
           "  -h, --help              this text\n"
           "\n"
           "Exit status: 0 done, 1 the service, the bus or the database failed,\n"
           "2 bad command line, 130 interrupted by Ctrl-C.\n";
}
