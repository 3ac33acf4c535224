// Readers of the storage choice and the serial settings. Each call loads the
// package afresh into a context of its own, so a changed setting takes effect
// with the next scan and nothing is cached between scans.
#include "config/config.h"

#include "contract/settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <uci.h>
#include <zel_logger.h>
#include <zel_uci.h>

namespace {

bool is_known_baudrate(int32_t rate)
{
    for (int32_t entry : config_baudrates) {
        if (entry == rate) {
            return true;
        }
    }
    return false;
}

char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void note_problem(ConfigProblem *problem, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void note_problem(ConfigProblem *problem, const char *format, ...)
{
    if (!problem) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    vsnprintf(problem->text, sizeof problem->text, format, ap);
    va_end(ap);
}

} // namespace

int config_check_package(ConfigProblem *problem)
{
    uci_context *ctx = uci_alloc_context();
    if (!ctx) {
        _log(4, "Failed to allocate uci context\n");
        note_problem(problem, "the configuration could not be read (out of memory)");
        return -1;
    }
    // The readers would take a file that does not parse for one without
    // options and scan with the defaults instead of the installer's settings.
    uci_package *package = nullptr;
    int rc = uci_load(ctx, config_package, &package);
    if (rc != UCI_OK && rc != UCI_ERR_NOTFOUND) {
        // No prefix: OpenWrt's libuci would put ": " before the text.
        char *why = nullptr;
        uci_get_errorstr(ctx, &why, nullptr);
        _log(4, "Failed to load uci package %s: %s\n", config_package, why ? why : "error");
        note_problem(problem, "the configuration package %s could not be read (%s)", config_package,
                     why ? why : "error");
        free(why);
        rc = -1;
    } else {
        rc = 0;
    }
    uci_free_context(ctx);
    return rc;
}

int config_read_flash_db(bool *flash)
{
    uci_context *ctx = uci_alloc_context();
    if (!ctx) {
        _log(4, "Failed to allocate uci context\n");
        return -1;
    }
    *flash = ucix_get_option_int(ctx, config_package, config_section, config_key_flash_db,
                                 config_default_flash_db) != 0;
    uci_free_context(ctx);
    return 0;
}

int config_read_serial_settings(SerialSettings *settings, int32_t *timeout_ms,
                                ConfigProblem *problem)
{
    uci_context *ctx = uci_alloc_context();
    if (!ctx) {
        _log(4, "Failed to allocate uci context\n");
        note_problem(problem, "the configuration could not be read (out of memory)");
        return -1;
    }
    int rc = config_parse_serial_settings(ctx, settings, timeout_ms, problem);
    uci_free_context(ctx);
    return rc == 0 ? 0 : -1;
}

int config_parse_serial_settings(uci_context *ctx, SerialSettings *settings, int32_t *timeout_ms,
                                 ConfigProblem *problem)
{
    settings->baudrate = ucix_get_option_int(ctx, config_package, config_section,
                                             config_key_baudrate, config_default_baudrate);
    if (!is_known_baudrate(settings->baudrate)) {
        _log(4, "Baudrate is invalid\n");
        note_problem(problem,
                     "the configured baudrate %d is not one of 300, 600, 1200, 2400, 4800, "
                     "9600, 19200 and 38400",
                     settings->baudrate);
        return -1;
    }

    // The text belongs to ctx; only its first character is used.
    const char *parity = ucix_get_option(ctx, config_package, config_section, config_key_parity);
    if (!parity) {
        settings->parity = config_default_parity;
    } else {
        char letter = lower_ascii(parity[0]);
        if (letter != 'e' && letter != 'o' && letter != 'n') {
            _log(4, "Parity value is invalid\n");
            note_problem(problem, "the configured parity is not e, o or n");
            return -1;
        }
        settings->parity = letter;
    }

    settings->stopbits = ucix_get_option_int(ctx, config_package, config_section,
                                             config_key_stopbits, config_default_stopbits);
    if (settings->stopbits != 1 && settings->stopbits != 2) {
        _log(4, "Stop bits value is invalid\n");
        note_problem(problem, "the configured stopbits %d is not 1 or 2", settings->stopbits);
        return -1;
    }

    int seconds = ucix_get_option_int(ctx, config_package, config_section, config_key_timeout,
                                      config_default_timeout_s);
    if (seconds < 0 || seconds > config_timeout_max_s) {
        _log(4, "Timeout value is invalid\n");
        note_problem(problem, "the configured timeout %d s is not 0 to %d", seconds,
                     config_timeout_max_s);
        return -1;
    }
    *timeout_ms = seconds * 1000;
    return 0;
}
