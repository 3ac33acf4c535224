// Readers of the client's configuration package "raru_verive", section "main":
// the storage choice of the database and the serial line settings.
// Called by the scan worker thread only, once per scan run; each reader uses a
// libuci context of its own, so no lock is needed.
#pragma once

#include <cstdint>

struct uci_context; // <uci.h>

// The serial line settings of one scan run; a plain record owned by the caller.
struct SerialSettings {
    int32_t baudrate; // bits per second, an entry of 300, 600, ... 38400
    int32_t stopbits; // 1 or 2
    char parity;      // 'e', 'o' or 'n', always lower case
};

// Why the configuration could not be used, in words for the scan's outcome
// ("the configuration's baudrate 1234 is not supported ..."); empty: none.
struct ConfigProblem {
    char text[192];
};

// Whether the package can be used at all: 0 when it loads, also when it does
// not exist (every option then has its default); -1 when the file is there
// but cannot be read or parsed, logged at level 4 as "Failed to load uci
// package raru_verive: ..." and described in *problem when given.
// REQUIRES: worker thread only.
int config_check_package(ConfigProblem *problem = nullptr);

// Reads option flash_db (default 0): *flash = true when it is non-zero.
// 0 on success; -1 when no libuci context can be allocated (logged at level 4),
// and then *flash is left untouched. REQUIRES: worker thread only.
int config_read_flash_db(bool *flash);

// Reads and checks baudrate, parity, stopbits and timeout on a fresh context of
// its own, which it releases on every path. 0 on success; -1 when no context
// can be allocated or a value is invalid (logged at level 4), and then the
// contents of *settings and *timeout_ms are of no use, and *problem (when
// given) says which value broke its rule. REQUIRES: worker thread.
int config_read_serial_settings(SerialSettings *settings, int32_t *timeout_ms,
                                ConfigProblem *problem = nullptr);

// The reading and checking step of config_read_serial_settings on `ctx`, which
// the caller owns and frees. Reads strictly in the order baud rate, parity,
// stop bits, timeout; the first invalid value is logged at level 4 and ends it
// with -1 (and *problem, when given, says which). 0 when all four are valid;
// *timeout_ms is in milliseconds (0..20000).
int config_parse_serial_settings(uci_context *ctx, SerialSettings *settings, int32_t *timeout_ms,
                                 ConfigProblem *problem = nullptr);
