// The short subcommands and the texts they share with the scan watch.
#include "commands.h"
#include "found.h"
#include "progress.h"

#include <cstdio>

void say_error(const std::string &text)
{
    std::fprintf(stderr, "mbus-scan: %s\n", text.c_str());
}

Json reply_json(const ResultReply &r)
{
    return Json::object().add("error", r.error).add("data", r.data);
}

std::string refusal(Command cmd, const ResultReply &r)
{
    std::string said = " (the service says: " + r.data + ")";
    switch (r.error) {
    case 12:
        return "a scan is already running" + said +
               ": watch it with 'mbus-scan status' or end it with 'mbus-scan stop'";
    case 5:
        return "the service rejected the addresses" + said + ": primary addresses are 0 to 250";
    case 15:
        if (cmd == Command::Secondary && r.data.rfind("Secondary address", 0) == 0)
            return "the service rejected the mask" + said +
                   ": give 16 hexadecimal characters, F being a wildcard";
        return "the service could not start the scan" + said + "; see its log";
    case 6:
        return "no scan is running" + said;
    default:
        return "the service refused the request with code " + std::to_string(r.error) + said;
    }
}

int run_status(const Options &opt, ScanClient &c)
{
    std::string error;
    StatusReply st;
    if (!client_status(c, st, error)) {
        say_error(error);
        return EXIT_FAILED;
    }
    if (opt.json) {
        Json j = Json::object()
                     .add("scan_type", st.scan_type)
                     .add("scan", scan_type_name(st.scan_type))
                     .add("scan_progress", st.scan_progress);
        std::printf("%s\n", j.dump().c_str());
    } else if (st.scan_type == 0) {
        std::printf("No scan is running.\n");
    } else {
        std::printf("A %s scan is running: %s done.\n", scan_type_name(st.scan_type),
                    progress_percent(st.scan_progress).c_str());
    }
    return EXIT_DONE;
}

int run_stop(const Options &opt, ScanClient &c)
{
    std::string error;
    ResultReply r;
    if (!client_stop(c, r, error)) {
        say_error(error);
        return EXIT_FAILED;
    }
    if (opt.json)
        std::printf("%s\n", reply_json(r).dump().c_str());
    if (r.error != 0) {
        say_error(refusal(Command::Stop, r));
        return EXIT_FAILED;
    }
    if (!opt.json)
        std::printf("Stop requested (%s): the scan ends after the probe under way.\n",
                    r.data.c_str());
    return EXIT_DONE;
}

int run_list(const Options &opt)
{
    std::string path = found_db_path(), error;
    std::vector<FoundRow> rows;
    if (!found_read(path, rows, error)) {
        say_error(error);
        return EXIT_FAILED;
    }
    if (opt.json)
        std::printf(
            "%s\n",
            Json::object().add("database", path).add("devices", found_json(rows)).dump().c_str());
    else
        std::printf("%s", found_table(rows).c_str());
    return EXIT_DONE;
}
