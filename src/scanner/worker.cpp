// The scan worker: one scan with its own configuration, link and store, torn
// down in a fixed order on every path, and the outcome of the scan decided,
// kept in the database and published for status.
#include "scanner/scanner.h"

#include <cstdio>
#include <ctime>

#include <zel_logger.h>

#include "communication/communication.h"
#include "config/config.h"
#include "contract/result_code.h"
#include "database/database.h"

namespace
{

// The modules' own results in the scan's one vocabulary: the configuration
// gives -1, the database 1 and com_init -1 for a failure, all of which the
// scan takes as RESULT_APPLICATION_ERROR; 0 is RESULT_OK everywhere.
constexpr ResultCode step_result(int rc)
{
    return rc == 0 ? RESULT_OK : RESULT_APPLICATION_ERROR;
}

// The failure of a step, in the step's own words when it left some.
void note_failure(ScanControl *control, const char *why, const char *fallback)
{
    scan_note_failure(control, why != nullptr && why[0] != '\0' ? why : fallback);
}

// True when a setup step's result `rc` is a failure: then `line` is logged
// at level 4 and the failure noted in the step's words (read now, after the
// step) or the fallback's.
bool setup_failed(ScanControl *control, ResultCode rc, const char *line, const char *why,
                  const char *fallback)
{
    if (rc == RESULT_OK)
        return false;
    _log(4, "%s", line);
    note_failure(control, why, fallback);
    return true;
}

// The setup steps and the scan; the first failure skips everything after it
// and is noted in the scan's outcome. True when a stop request was in force
// as the scan returned (one arriving later did not cut it short).
bool run_scan(ScanService *service, MbusLink *link, FoundDeviceStore *store)
{
    ScanControl *control = &service->control;
    bool flash = false;
    SerialSettings settings = {};
    int32_t timeout_ms = 0;
    ConfigProblem problem = {};
    const char *unreadable = "the configuration could not be read";

    if (setup_failed(control, step_result(config_check_package(&problem)),
                     "Failed to read uci configuration\n", problem.text, unreadable) ||
        setup_failed(control, step_result(config_read_flash_db(&flash)),
                     "Failed to read flash DB option\n", nullptr, unreadable) ||
        setup_failed(control,
                     step_result(config_read_serial_settings(&settings, &timeout_ms, &problem)),
                     "Failed to read uci configuration\n", problem.text, unreadable) ||
        setup_failed(control,
                     step_result(com_init(link, settings.baudrate, settings.stopbits,
                                          settings.parity, timeout_ms)),
                     "Failed to initialize M-Bus serial device\n", link->failure,
                     "the M-Bus link could not be set up") ||
        setup_failed(control, step_result(db_init(store, flash)), "Failed to initialize database\n",
                     store->failure, "the database could not be opened"))
        return false;
    const ScanOutcomeRow started = scan_outcome_row(&service->last_scan, "[]");
    if (setup_failed(control, step_result(db_start_scan(store, &started)),
                     "Failed to clean found devices DB\n", store->failure,
                     "found_devices could not be emptied")) {
        // Closed at once: the table keeps the last scan's rows with their outcome.
        db_deinit(store);
        return false;
    }

    int rc = RESULT_OK;
    switch (service->scan_type.load(std::memory_order_relaxed)) {
    case SCAN_TYPE_PRIMARY:
        rc = com_run_primary_scan(link, store, control, service->first_address,
                                  service->last_address);
        if (rc != RESULT_OK)
            _log(4, "Failed to run primary address scan\n");
        break;
    case SCAN_TYPE_SECONDARY:
        rc = com_run_secondary_scan(link, store, control, service->mask);
        if (rc != RESULT_OK)
            _log(4, "Failed to run secondary address scan\n");
        break;
    default:
        break;
    }
    const bool stopped = control->cancel.load();
    // A line that did not open, at the end or before, failed the scan: the
    // primary scan says so by its result, the secondary one only ends early.
    if (rc == RESULT_SERIAL_INIT_FAILED || link->failure[0] != '\0')
        note_failure(control, link->failure, "the M-Bus line could not be opened");
    else if (rc != RESULT_OK)
        note_failure(control, nullptr, "the scan could not run with the arguments it was given");
    return stopped;
}

// Decides how the scan ended and keeps that in the database when it is open.
void conclude(ScanService *service, FoundDeviceStore *store, bool stopped)
{
    ScanRecord *record = &service->last_scan;
    scan_decide_end(record, store->stored, store->lost, store->failure, stopped,
                    service->shutting_down.load());
    record->ended = static_cast<int64_t>(time(nullptr));
    if (store->db == nullptr)
        return;
    char unresolved[4096];
    scan_unresolved_json(&record->outcome, unresolved, sizeof unresolved);
    const ScanOutcomeRow row = scan_outcome_row(record, unresolved);
    db_save_scan_outcome(store, &row);
}

} // namespace

void *scan_thread(void *arg)
{
    auto *service = static_cast<ScanService *>(arg);
    MbusLink link{};
    FoundDeviceStore store{};
    // Each stored row goes to the main thread too, which announces and serves it.
    store.on_stored = scan_rows_on_stored;
    store.on_stored_context = &service->rows;
    service->control.outcome = &service->last_scan.outcome;

    const bool stopped = run_scan(service, &link, &store);
    conclude(service, &store, stopped);

    service->control.outcome = nullptr;
    db_deinit(&store);
    com_deinit(&link);
    // Before the end steps: whoever sees no scan running sees its outcome.
    service->last_scan_ended.store(true, std::memory_order_release);
    scan_finish(service);
    return nullptr;
}
