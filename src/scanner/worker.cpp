// The scan worker: one scan with its own configuration, link and store.
#include "scanner/scanner.h"

void *scan_thread(void *arg)
{
    auto *service = static_cast<ScanService *>(arg);
    scan_finish(service);
    return nullptr;
}
