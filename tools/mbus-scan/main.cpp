// mbus-scan: starts and watches scans of the M-Bus scan service over ubus,
// prints what they found, and serves the web interface as an rpcd plugin.
// See README.md in this folder.
#include "cli.h"
#include "client.h"
#include "commands.h"
#include "rpcd.h"

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    const char *program = argc > 0 && argv[0][0] ? argv[0] : "mbus-scan";
    if (const char *slash = std::strrchr(program, '/'); slash && slash[1])
        program = slash + 1;
    Options opt;
    Text error;
    if (!cli_parse(argc, argv, opt, error)) {
        say_error(error);
        std::fprintf(stderr, "Run '%s --help' for the commands and options.\n", program);
        return EXIT_USAGE;
    }
    if (opt.command == Command::Help) {
        Text usage;
        cli_usage(program, usage);
        std::fputs(text_c_str(usage), stdout);
        return EXIT_DONE;
    }
    // A reader whose pipe closed should end quietly, not die mid-write.
    signal(SIGPIPE, SIG_IGN);
    if (opt.command == Command::List)
        return run_list(opt);
    if (opt.command == Command::Rpcd)
        return rpcd_run(opt);

    ScanClient c;
    c.socket = opt.socket;
    c.timeout_ms = opt.timeout_s * 1000;
    int rc = EXIT_FAILED;
    if (!client_open(c, error))
        say_error(error);
    else if (opt.command == Command::Status)
        rc = run_status(opt, c);
    else if (opt.command == Command::Stop)
        rc = run_stop(opt, c);
    else
        rc = run_scan(opt, c);
    client_close(c);
    return rc;
}
