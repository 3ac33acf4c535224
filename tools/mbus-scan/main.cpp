// mbus-scan: starts and watches scans of the M-Bus scan service over ubus,
// and prints what they found. See README.md in this folder.
#include "cli.h"
#include "client.h"
#include "commands.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv, argv + argc);
    std::string program = argc > 0 ? argv[0] : "mbus-scan";
    if (size_t slash = program.rfind('/'); slash != std::string::npos)
        program = program.substr(slash + 1);
    Options opt;
    std::string error;
    if (!cli_parse(args, opt, error)) {
        say_error(error);
        std::fprintf(stderr, "Run '%s --help' for the commands and options.\n", program.c_str());
        return EXIT_USAGE;
    }
    if (opt.command == Command::Help) {
        std::printf("%s", cli_usage(program).c_str());
        return EXIT_DONE;
    }
    // A reader whose pipe closed should end quietly, not die mid-write.
    signal(SIGPIPE, SIG_IGN);
    if (opt.command == Command::List)
        return run_list(opt);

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
