// mbus-scan as an rpcd exec plugin: the object raru_verive.devices of the
// web interface. rpcd runs the plugin with "list" for the signature and with
// "call METHOD" for a call, the arguments as a JSON object on stdin, and
// passes on the JSON object printed on stdout; stderr and the exit status it
// ignores. Main thread only.
#pragma once

#include "cli.h"

// Runs "rpcd list" or "rpcd call METHOD" (opt.rpcd_method) and returns the
// exit status: 0 with the reply on stdout; 1 with a reply that carries
// "error"; 2 for an unknown method or arguments that are not a JSON object,
// with nothing on stdout (rpcd then answers the call with "no data").
int rpcd_run(const Options &opt);

// The service binary start_service starts: a path compiled in
// (service_path.cpp). Static string.
const char *rpcd_service_path();
