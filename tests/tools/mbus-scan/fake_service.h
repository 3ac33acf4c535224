// A stand-in for zido_dava on the bus: the object raru_verive.scan with the
// service's four methods and reply shapes, whose scan is a clock (progress
// rises linearly over a set time) and whose finds are fixed rows written into
// found_devices at the start. It appends every call it serves to a log file so
// that the tests can see what mbus-scan sent. Runs as its own process.
#pragma once

// Runs the fake until SIGTERM. Arguments are key=value words:
//   db=PATH         database file (created with the service's schema)
//   log=PATH        call log, one line per call: "start_primary 1 5", "stop", ...
//   duration_ms=N   how long a scan runs (default 1000)
//   busy=1          a primary scan is already running at start-up
//   vanish=1        leaves the bus right after its first status reply
//   fail=1          accepts a start, then ends the scan at once without
//                   touching the database (as a worker whose configuration
//                   was refused)
//   end=OUTCOME     reports "last_scan" in status, as the service does:
//                   "running" while the scan runs, then OUTCOME (complete,
//                   stopped, incomplete with one unresolved part, or failed,
//                   each with the service's kind of reason); a stop ends it
//                   as stopped
// Returns the exit status.
int fake_service_main(int argc, char **argv);
