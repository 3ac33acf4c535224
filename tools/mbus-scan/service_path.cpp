// Where start_service finds the service: compiled in. Only the test build of
// mbus-scan (tests/tools/mbus-scan) honours RARU_SERVICE, so that tests can
// start the service from the build tree; the shipped binary has no switch
// that changes what it runs.
#include "rpcd.h"

#ifdef MBUS_SCAN_SERVICE_FROM_ENV
#include <cstdlib>
#endif

#ifndef RARU_SERVICE_PATH
#error "RARU_SERVICE_PATH must name the installed service binary"
#endif

const char *rpcd_service_path()
{
#ifdef MBUS_SCAN_SERVICE_FROM_ENV
    if (const char *path = std::getenv("RARU_SERVICE"); path && *path)
        return path;
#endif
    return RARU_SERVICE_PATH;
}
