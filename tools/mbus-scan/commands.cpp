// The short subcommands and the texts they share with the scan watch.
#include "commands.h"
#include "found.h"
#include "last_scan.h"
#include "progress.h"
#include "rpcd.h"

#include "contract/result_code.h"

#include <cstdio>
#include <cstring>

// Messages go to stderr so that stdout carries only results and --json output stays parseable.
void say_error(const char *text)
{
    std::fprintf(stderr, "mbus-scan: %s\n", text);
}

json_object *reply_json(const ResultReply &r)
{
    json_object *j = json_object_new_object();
    // The chain stops at the first failed add. json_add has then already dropped its value, so
    // only the object itself is left to release; the null result ends up as print_json's error
    // message.
    if (j && !(json_add(j, "error", json_object_new_int(r.error)) &&
               json_add(j, "data", json_text(text_view(r.data))))) {
        json_object_put(j);
        j = nullptr;
    }
    return j;
}

// Chooses the advice by the service's result code and quotes the service's own words in it. `cmd`
// matters only for RESULT_APPLICATION_ERROR, the one code whose meaning depends on the request.
void refusal(Command cmd, const ResultReply &r, Text &out)
{
    const char *said = text_c_str(r.data);
    switch (r.error) {
    case RESULT_SCAN_IN_PROGRESS:
        text_printf(out,
                    "a scan is already running (the service says: %s): watch it with "
                    "'mbus-scan status' or end it with 'mbus-scan stop'",
                    said);
        break;
    case RESULT_BAD_ADDRESS:
        text_printf(out,
                    "the service rejected the addresses (the service says: %s): primary "
                    "addresses are 0 to 250",
                    said);
        break;
    case RESULT_APPLICATION_ERROR:
        // This code covers several causes, so the text decides: the first 17 characters, the
        // length of "Secondary address", mark a rejected mask. If the service words it
        // differently, the general message below is used.
        if (cmd == Command::Secondary && std::strncmp(said, "Secondary address", 17) == 0)
            text_printf(out,
                        "the service rejected the mask (the service says: %s): give 16 "
                        "hexadecimal characters, F being a wildcard",
                        said);
        else
            text_printf(out,
                        "the service could not start the scan (the service says: %s); see its "
                        "log",
                        said);
        break;
    case RESULT_SCAN_NOT_ACTIVE:
        text_printf(out, "no scan is running (the service says: %s)", said);
        break;
    default:
        text_printf(out, "the service refused the request with code %d (the service says: %s)",
                    r.error, said);
    }
}

namespace
{

// Prints a document built for stdout; false (after saying so) when it could
// not be built or written.
bool print_json(json_object *doc)
{
    // Accepts null, so callers can pass on a failed build and have it reported here. The document
    // stays the caller's to release.
    if (doc && json_print(stdout, doc))
        return true;
    say_error("cannot write the JSON output (out of memory or stdout closed)");
    return false;
}

} // namespace

// An idle service is a normal answer, not a failure: scan_type 0 also exits with EXIT_DONE.
int run_status(const Options &opt, ScanClient &c)
{
    Text error;
    StatusReply st;
    if (!client_status(c, st, error)) {
        say_error(error);
        return EXIT_FAILED;
    }
    if (opt.json) {
        JsonRef j(json_object_new_object());
        // `built` turns false at the first member that cannot be added, and then nothing is
        // printed instead of an incomplete object.
        bool built = j.value && json_add(j.value, "scan_type", json_object_new_int(st.scan_type)) &&
                     json_add(j.value, "scan", json_text(scan_type_name(st.scan_type))) &&
                     json_add(j.value, "scan_progress", json_number(st.scan_progress));
        // json_add takes over one reference while st.last_scan keeps its own, so json_object_get
        // adds a second; without it the same tree would be released twice. The member is left out
        // when the service reported none.
        if (st.last_scan.value)
            built = built && json_add(j.value, "last_scan", json_object_get(st.last_scan.value));
        if (!print_json(built ? j.value : nullptr))
            return EXIT_FAILED;
    } else if (st.scan_type == 0) {
        std::printf("No scan is running.\n");
    } else {
        std::printf("A %s scan is running: %s done.\n", scan_type_name(st.scan_type),
                    progress_percent(st.scan_progress).text);
    }
    return EXIT_DONE;
}

// Fails in two ways: the call itself gets no usable reply, or the service answers with a non-zero
// code. Both exit with EXIT_FAILED.
int run_stop(const Options &opt, ScanClient &c)
{
    Text error;
    ResultReply r;
    if (!client_stop(c, r, error)) {
        say_error(error);
        return EXIT_FAILED;
    }
    // Printed before the code is checked, so a refused stop with --json still gives its reply on
    // stdout, plus the explanation on stderr.
    if (opt.json) {
        JsonRef j(reply_json(r));
        if (!print_json(j.value))
            return EXIT_FAILED;
    }
    if (r.error != 0) {
        Text why;
        refusal(Command::Stop, r, why);
        say_error(why);
        return EXIT_FAILED;
    }
    if (!opt.json)
        std::printf("Stop requested (%s): the scan ends after the probe under way.\n",
                    text_c_str(r.data));
    return EXIT_DONE;
}

int run_list(const Options &opt)
{
    // The same path serves the rows, the last scan and the "database" member, so the output names
    // the file that was read.
    const char *path = found_db_path();
    Text error;
    FoundRows rows;
    if (!found_read(path, rows, error)) {
        say_error(error);
        return EXIT_FAILED;
    }
    // The rows alone cannot say that the search which left them failed or
    // was cut short ("No devices found." after a failed one): how it ended
    // goes with them, as the page and the plugin show it.
    JsonRef last(found_last_scan(opt, path));
    if (opt.json) {
        JsonRef doc(json_object_new_object());
        JsonRef devices(found_json(rows.rows, rows.count));
        // `devices` keeps its own reference and releases it on return, hence the extra one for the
        // document. Zero rows are no error here: the document is still built.
        bool built = doc.value && devices.value &&
                     json_add(doc.value, "database", json_text(path)) &&
                     json_add(doc.value, "devices", json_object_get(devices.value));
        if (built && last.value)
            built = json_add(doc.value, "last_scan", json_object_get(last.value));
        if (!print_json(built ? doc.value : nullptr))
            return EXIT_FAILED;
    } else {
        Text table;
        found_table(rows.rows, rows.count, table);
        std::fputs(text_c_str(table), stdout);
        Text ending;
        last_scan_sentence(last.value, ending);
        // Kept off stdout so that a redirected table holds only the table; with --json the same
        // information is the "last_scan" member instead.
        std::fputs(text_c_str(ending), stderr);
    }
    return EXIT_DONE;
}
