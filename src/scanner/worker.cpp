// The scan worker: one scan with its own configuration, link and store,
// torn down in a fixed order on every path.
#include "scanner/scanner.h"

#include <zel_logger.h>

#include "communication/communication.h"
#include "config/config.h"
#include "database/database.h"

namespace
{

// The setup steps and the scan; the first failure skips everything after it.
void run_scan(ScanService *service, MbusLink *link, FoundDeviceStore *store)
{
    bool flash = false;
    SerialSettings settings = {};
    int32_t timeout_ms = 0;

    if (config_read_flash_db(&flash) != 0) {
        _log(4, "Failed to read flash DB option\n");
        return;
    }
    if (config_read_serial_settings(&settings, &timeout_ms) != 0) {
        _log(4, "Failed to read uci configuration\n");
        return;
    }
    if (com_init(link, settings.baudrate, settings.stopbits, settings.parity, timeout_ms) != 0) {
        _log(4, "Failed to initialize M-Bus serial device\n");
        return;
    }
    if (db_init(store, flash) != 0) {
        _log(4, "Failed to initialize database\n");
        return;
    }
    if (db_clear_found_devices(store) != 0) {
        _log(4, "Failed to clean found devices DB\n");
        return;
    }

    switch (service->scan_type.load(std::memory_order_relaxed)) {
    case SCAN_TYPE_PRIMARY:
        if (com_run_primary_scan(link, store, &service->control, service->first_address,
                                 service->last_address) != 0)
            _log(4, "Failed to run primary address scan\n");
        break;
    case SCAN_TYPE_SECONDARY:
        if (com_run_secondary_scan(link, store, &service->control, service->mask) != 0)
            _log(4, "Failed to run secondary address scan\n");
        break;
    default:
        break;
    }
}

} // namespace

void *scan_thread(void *arg)
{
    auto *service = static_cast<ScanService *>(arg);
    MbusLink link{};
    FoundDeviceStore store{};

    run_scan(service, &link, &store);

    db_deinit(&store);
    com_deinit(&link);
    scan_finish(service);
    return nullptr;
}
