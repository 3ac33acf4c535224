// Result codes of the M-Bus client and their fixed texts, carried in the
// "error" and "data" fields of replies, returned by the scan steps and read
// by mbus-scan and the web modules (which take them from this table).
// Header-only, so that every layer can use them. Any thread may call
// result_message.
#pragma once

#include <array>
#include <string_view>

enum ResultCode : int {
    RESULT_OK = 0,
    RESULT_DEVICE_NOT_RESPONDING = 1,
    RESULT_MISSING_ARGUMENTS = 2,
    RESULT_INVALID_JSON = 3,
    RESULT_DEVICE_EXISTS = 4,
    RESULT_BAD_ADDRESS = 5,
    RESULT_SCAN_NOT_ACTIVE = 6,
    RESULT_INVALID_BAUDRATE = 7,
    RESULT_INVALID_RESET_SUBCODE = 8,
    RESULT_INVALID_DATA_TYPE = 9,
    RESULT_SELECT_FAILED = 10,
    RESULT_MASK_MATCHES_MANY = 11,
    RESULT_SCAN_IN_PROGRESS = 12,
    RESULT_TEST_IN_PROGRESS = 13,
    RESULT_CONFIGURING_IN_PROGRESS = 14,
    RESULT_APPLICATION_ERROR = 15,
    RESULT_SERIAL_INIT_FAILED = 16,
};

inline constexpr std::array<std::string_view, 17> result_messages = {
    "OK",
    "Device is not responding",
    "Missing required arguments",
    "Failed to format response (JSON is invalid)",
    "Device with given primary address already exists",
    "Failed to parse device address",
    "Scanning process is not currently active",
    "Invalid baudrate specified",
    "Invalid reset subcode specified. Subcode range is 0-255",
    "Invalid data type specified. Data type range is 1-5",
    "Failed to select secondary address. Device is not responding",
    "The address mask matches multiple devices",
    "Scan is in progress",
    "Test is in progress",
    "Device configuring is in progress",
    "Application error",
    "Failed to initialize M-Bus serial device",
};
static_assert(result_messages.size() == RESULT_SERIAL_INIT_FAILED + 1, "one message per code");

// The fixed message of `code`; codes outside 0..16 give the message of 15.
// The returned text is a NUL-terminated literal with static lifetime.
constexpr const char *result_message(int code)
{
    if (code < 0 || code >= static_cast<int>(result_messages.size()))
        code = RESULT_APPLICATION_ERROR;
    return result_messages[static_cast<size_t>(code)].data();
}
