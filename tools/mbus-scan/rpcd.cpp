// The methods of raru_verive.devices. Nothing from a call's arguments
// reaches a path or a command line: found takes a row key ("after"), which
// reaches its query only as a bound integer; everything else an object on
// stdin holds is ignored.
#include "rpcd.h"
#include "client.h"
#include "commands.h"
#include "found.h"
#include "json_doc.h"
#include "start.h"
#include "last_scan.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace
{

using std::string_view;

// More than any call of these methods carries; a bound for a runaway writer.
constexpr size_t max_arguments = 64 * 1024;

// Prints the reply; false (after saying so on stderr) when it could not be
// built or written.
bool reply(json_object *doc, bool built)
{
    if (built && doc && json_print(stdout, doc) && std::fflush(stdout) == 0)
        return true;
    say_error("cannot write the reply (out of memory or stdout closed)");
    return false;
}

// found's "after": the key of the last row the caller has, when it is a
// positive 32-bit integer (as the service's own found takes it); anything
// else counts as 0, which reads every row. `given`: the member was there.
int64_t after_argument(json_object *args, bool &given)
{
    json_object *after = nullptr;
    given = args && json_object_object_get_ex(args, "after", &after);
    if (!given || !json_object_is_type(after, json_type_int))
        return 0;
    const int64_t key = json_object_get_int64(after);
    return key > 0 && key <= INT32_MAX ? key : 0;
}

int rpcd_found(const Options &opt, json_object *args)
{
    const char *path = found_db_path();
    bool after_given = false;
    const int64_t after = after_argument(args, after_given);
    FoundRows rows;
    Text error;
    int64_t base = 0;
    bool read = found_read_after(path, after, rows, base, error);
    JsonRef doc(json_object_new_object());
    JsonRef devices(read ? found_json(rows.rows, rows.count) : json_object_new_array());
    JsonRef last(found_last_scan(opt, path));
    bool built = doc.value && devices.value && json_add(doc.value, "database", json_text(path));
    // The key the rows follow, for a caller that named one: not its own
    // key when that was not in the table, so it knows to drop what it has.
    if (after_given)
        built = built && json_add(doc.value, "after", json_object_new_int64(base));
    built = built && json_add(doc.value, "devices", json_object_get(devices.value));
    if (last.value)
        built = built && json_add(doc.value, "last_scan", json_object_get(last.value));
    if (!read)
        built = built && json_add(doc.value, "error", json_text(text_view(error)));
    if (!reply(doc.value, built))
        return EXIT_FAILED;
    return read ? EXIT_DONE : EXIT_FAILED;
}

// {"started": .., "message": ..}, and "error" (the same line) on a failure.
int start_reply(bool started, const Text &message, bool failed)
{
    JsonRef doc(json_object_new_object());
    bool built = doc.value && json_add(doc.value, "started", json_object_new_boolean(started)) &&
                 json_add(doc.value, "message", json_text(text_view(message)));
    if (failed)
        built = built && json_add(doc.value, "error", json_text(text_view(message)));
    if (!reply(doc.value, built))
        return EXIT_FAILED;
    return failed ? EXIT_FAILED : EXIT_DONE;
}

int rpcd_start_service(const Options &opt, json_object *)
{
    Text message;
    StartOutcome outcome = start_service_once(opt.socket, rpcd_service_path(), message);
    return start_reply(outcome == START_STARTED, message, outcome == START_FAILED);
}

struct Method {
    string_view name;
    int (*run)(const Options &, json_object *args);
    const char *argument; // the one it takes, an int32 (declared to rpcd as 32); none
};

constexpr Method methods[] = {
    {"found", rpcd_found, "after"},
    {"start_service", rpcd_start_service, nullptr},
};

int rpcd_list()
{
    JsonRef doc(json_object_new_object());
    bool built = doc.value != nullptr;
    for (const Method &m : methods) {
        json_object *signature = json_object_new_object();
        built = built && json_add(doc.value, m.name.data(), signature);
        if (m.argument)
            built = built && json_add(signature, m.argument, json_object_new_int(32));
    }
    return reply(doc.value, built) ? EXIT_DONE : EXIT_FAILED;
}

// Reads stdin to its end; false with `error` set when it cannot, or when it
// holds more than max_arguments bytes.
bool read_input(Text &input, Text &error)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            text_printf(error, "cannot read the arguments on stdin: %s", std::strerror(errno));
            return false;
        }
        if (n == 0)
            return !input.failed;
        text_add(input, string_view(buf, size_t(n)));
        if (input.len > max_arguments) {
            text_printf(error, "the arguments on stdin exceed %zu bytes", max_arguments);
            return false;
        }
    }
}

// The arguments must be one JSON object (rpcd always sends one), which
// `args` then holds; nothing at all counts as no arguments (`args` none),
// for a call from a shell.
bool parse_arguments(const Text &input, JsonRef &args, Text &error)
{
    string_view in = text_view(input);
    size_t first = in.find_first_not_of(" \t\r\n");
    if (first == string_view::npos)
        return true;
    json_tokener *tok = json_tokener_new();
    if (!tok) {
        text_add(error, "cannot parse the arguments: out of memory");
        return false;
    }
    // Length -1: up to the NUL, so that a value at the very end is complete.
    args.value = json_tokener_parse_ex(tok, text_c_str(input), -1);
    enum json_tokener_error jerr = json_tokener_get_error(tok);
    size_t used = json_tokener_get_parse_end(tok);
    json_tokener_free(tok);
    bool ok = false;
    if (jerr != json_tokener_success)
        text_printf(error, "the arguments on stdin are not valid JSON (%s)",
                    json_tokener_error_desc(jerr));
    else if (in.find_first_not_of(" \t\r\n", used) != string_view::npos)
        text_add(error, "the arguments on stdin go on after the JSON object");
    else if (!json_object_is_type(args.value, json_type_object))
        text_add(error, "the arguments on stdin are not a JSON object");
    else
        ok = true;
    return ok;
}

} // namespace

// How the last scan ended: the service's own record while it runs (it may
// be running that scan), else the one it kept beside the finds. None when
// neither has one, or the record could not be read.
json_object *found_last_scan(const Options &opt, const char *path)
{
    ScanClient c;
    c.socket = opt.socket;
    c.timeout_ms = 2000; // the page polls; a stuck service must not hold rpcd
    Text ignored;
    StatusReply st;
    if (client_connect(c, ignored) && client_lookup(c, ignored) == UBUS_STATUS_OK &&
        client_status(c, st, ignored) && st.last_scan.value) {
        client_close(c);
        json_object *last = st.last_scan.value;
        st.last_scan.value = nullptr;
        return last;
    }
    client_close(c);
    return last_scan_read(path, false, ignored);
}

int rpcd_run(const Options &opt)
{
    if (!opt.rpcd_method)
        return rpcd_list();
    const Method *method = nullptr;
    for (const Method &m : methods)
        if (m.name == opt.rpcd_method)
            method = &m;
    Text error;
    if (!method) {
        text_printf(error,
                    "raru_verive.devices has no method '%s' (it has found and "
                    "start_service)",
                    opt.rpcd_method);
        say_error(error);
        return EXIT_USAGE;
    }
    Text input;
    JsonRef args;
    if (!read_input(input, error) || !parse_arguments(input, args, error)) {
        say_error(error);
        return EXIT_USAGE;
    }
    return method->run(opt, args.value);
}
