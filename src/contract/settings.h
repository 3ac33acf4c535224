// The client's configuration keys with their defaults and limits, and where
// its database lives: what the service reads and mbus-scan reads again.
// Header-only constants. Any thread.
#pragma once

#include <array>
#include <cstdint>

// Package and section of every option below.
inline constexpr const char *config_package = "raru_verive";
inline constexpr const char *config_section = "main";

// Options and their defaults (a missing option has its default).
inline constexpr const char *config_key_flash_db = "flash_db"; // non-zero: the flash database
inline constexpr const char *config_key_baudrate = "baudrate";
inline constexpr const char *config_key_parity = "parity"; // first letter e, o or n, any case
inline constexpr const char *config_key_stopbits = "stopbits";
inline constexpr const char *config_key_timeout = "timeout"; // seconds
inline constexpr int config_default_flash_db = 0;
inline constexpr int config_default_baudrate = 2400;
inline constexpr char config_default_parity = 'e';
inline constexpr int config_default_stopbits = 1;
inline constexpr int config_default_timeout_s = 2;

// Limits: a value outside them fails the scan. Only exact rates are valid: a
// rate between two entries is not rounded.
inline constexpr int config_timeout_max_s = 20; // 0 to this
inline constexpr std::array<int32_t, 8> config_baudrates = {300,  600,  1200,  2400,
                                                            4800, 9600, 19200, 38400};

// The database file: on flash (flash_db set) or in the volatile run folder.
inline constexpr const char *db_flash_path = "/usr/local/share/raru_verive/mbus_db";
inline constexpr const char *db_volatile_path = "/var/run/raru_verive/mbus_db";

// The group of the client's processes, which share the database, its folder
// and the line's shared record.
inline constexpr unsigned client_group = 594;
