// mbus-scan as an rpcd exec plugin: the object raru_verive.devices of the
// web interface. rpcd runs the plugin with "list" for the signature and with
// "call METHOD" for a call, the arguments as a JSON object on stdin, and
// passes on the JSON object printed on stdout; stderr and the exit status it
// ignores. Main thread only.
#pragma once

#include "cli.h"

#include <json-c/json.h>

// Runs "rpcd list" or "rpcd call METHOD" (opt.rpcd_method) and returns the
// exit status: 0 with the reply on stdout; 1 with a reply that carries
// "error"; 2 for an unknown method or arguments that are not a JSON object,
// with nothing on stdout (rpcd then answers the call with "no data").
int rpcd_run(const Options &opt);

// The service binary start_service starts: a path compiled in
// (service_path.cpp). Static string.
const char *rpcd_service_path();

// How the last scan ended: the service's own record while it runs (it may
// be running that scan), else the one it kept beside the finds in the
// database at path. A new object the caller owns; nullptr when neither has
// one, or the record could not be read.
json_object *found_last_scan(const Options &opt, const char *path);
