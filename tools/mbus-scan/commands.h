// The subcommands of mbus-scan. Each returns the process's exit status
// (cli.h) and reports its own failures on stderr. Main thread only.
#pragma once

#include "cli.h"
#include "client.h"
#include "json_doc.h"

// "mbus-scan: <text>" on stderr.
void say_error(const char *text);
inline void say_error(const Text &text)
{
    say_error(text_c_str(text));
}

// The reply as a new {"error": .., "data": ..}; the caller owns it.
json_object *reply_json(const ResultReply &r);

// Appends what a refused start or stop means and what to do, for stderr.
void refusal(Command cmd, const ResultReply &r, Text &out);

// primary / secondary: starts the scan, watches it until it ends (or Ctrl-C),
// then prints the finds.
int run_scan(const Options &opt, ScanClient &c);

int run_status(const Options &opt, ScanClient &c);
int run_stop(const Options &opt, ScanClient &c);

// list: needs no bus, only the database.
int run_list(const Options &opt);
