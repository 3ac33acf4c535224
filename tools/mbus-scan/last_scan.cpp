/*
 * Reads the single stored record of the last scan and answers questions about it. last_scan_read
 * turns the database row into a JSON object that the caller owns, and the other functions take
 * that object and look up members by name. They accept a null object, and a member that is absent
 * or of the wrong type reads as an empty string or the caller's default. The strings they return
 * belong to the object and must not outlive it.
 */
#include "last_scan.h"
#include "json_doc.h"

#include "contract/bus_names.h"

#include <cstring>
#include <sqlite3.h>
#include <string_view>
#include <strings.h>

namespace
{

constexpr const char *unrecorded_end =
    "the service ended without recording how the scan ended (it was stopped abruptly, or the "
    "database could not be written)";

// Column `i` as text; "" for NULL.
std::string_view column_text(sqlite3_stmt *stmt, int i)
{
    // The text belongs to SQLite and is gone once the statement steps on or is finalized, so
    // row_json copies what it keeps.
    const unsigned char *s = sqlite3_column_text(stmt, i);
    return s ? std::string_view(reinterpret_cast<const char *>(s)) : std::string_view();
}

// The row as the JSON object status would give for it; nullptr when out of
// memory.
json_object *row_json(sqlite3_stmt *stmt, bool service_runs_it)
{
    JsonRef last(json_object_new_object());
    if (!last.value)
        return nullptr;
    std::string_view outcome = column_text(stmt, 1);
    std::string_view reason = column_text(stmt, 2);
    // A row that says running is believed only while the service confirms it. Otherwise nothing
    // will complete the row any more, and it is reported as failed with the reason above.
    if (outcome == outcome_running && !service_runs_it) {
        outcome = outcome_failed;
        reason = unrecorded_end;
    }
    // Type 1 is described by its address range, other types by their mask; the members of the
    // other kind are left out.
    const bool primary = sqlite3_column_int(stmt, 0) == 1;
    Text listed;
    text_add(listed, column_text(stmt, 11));
    // The column holds JSON text. If it is NULL, empty, malformed or not an array, an empty array
    // takes its place, so readers can count on the type.
    json_object *unresolved = json_tokener_parse(text_c_str(listed));
    if (!json_object_is_type(unresolved, json_type_array)) {
        json_object_put(unresolved);
        unresolved = json_object_new_array();
    }
    bool ok =
        json_add(last.value, "type", json_object_new_int(sqlite3_column_int(stmt, 0))) &&
        json_add(last.value, "outcome", json_text(outcome)) &&
        json_add(last.value, "reason", json_text(reason)) &&
        json_add(last.value, "found", json_object_new_int(sqlite3_column_int(stmt, 3))) &&
        json_add(last.value, "not_stored", json_object_new_int(sqlite3_column_int(stmt, 4))) &&
        json_add(last.value, "started", json_object_new_int64(sqlite3_column_int64(stmt, 5))) &&
        json_add(last.value, "ended", json_object_new_int64(sqlite3_column_int64(stmt, 6)));
    if (primary)
        ok = ok &&
             json_add(last.value, "addr_start", json_object_new_int(sqlite3_column_int(stmt, 7))) &&
             json_add(last.value, "addr_stop", json_object_new_int(sqlite3_column_int(stmt, 8)));
    else
        ok = ok && json_add(last.value, "mask", json_text(column_text(stmt, 9)));
    ok = ok &&
         json_add(last.value, "unresolved_count",
                  json_object_new_int(sqlite3_column_int(stmt, 10))) &&
         json_add(last.value, "unresolved", unresolved);
    if (!ok)
        return nullptr;
    // Takes the object out of the guard, so that it outlives this function and becomes the
    // caller's.
    json_object *out = last.value;
    last.value = nullptr;
    return out;
}

json_object *member(json_object *last, const char *key)
{
    // A null object, a missing key and a JSON null all come out as nullptr, so callers need just
    // one test.
    json_object *value = nullptr;
    return last && json_object_object_get_ex(last, key, &value) ? value : nullptr;
}

const char *member_text(json_object *last, const char *key)
{
    json_object *value = member(last, key);
    return json_object_is_type(value, json_type_string) ? json_object_get_string(value) : "";
}

} // namespace

// nullptr has two meanings, told apart by `error`. If it was left alone, there is no record yet:
// the database could not be opened at that path, or the table or its row is missing. If it was
// set, the reading itself failed.
json_object *last_scan_read(const char *path, bool service_runs_it, Text &error)
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        if (rc != SQLITE_CANTOPEN)
            text_printf(error, "cannot open the database %s: %s", path,
                        db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt *stmt = nullptr;
    json_object *last = nullptr;
    rc = sqlite3_prepare_v2(db,
                            "SELECT type, outcome, reason, found, not_stored, started, ended, "
                            "addr_start, addr_stop, mask, unresolved_count, unresolved "
                            "FROM scan_outcome WHERE id = 1",
                            -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        // A database of a service from before the outcome was kept.
        if (!std::strstr(sqlite3_errmsg(db), "no such table"))
            text_printf(error, "cannot read scan_outcome from %s: %s", path, sqlite3_errmsg(db));
    } else if ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // Must run before the finalize below, since the column texts it copies live in the
        // statement.
        last = row_json(stmt, service_runs_it);
        if (!last)
            text_printf(error, "cannot read scan_outcome from %s: out of memory", path);
    } else if (rc != SQLITE_DONE) {
        text_printf(error, "cannot read scan_outcome from %s: %s", path, sqlite3_errmsg(db));
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return last;
}

const char *last_scan_outcome(json_object *last)
{
    return member_text(last, "outcome");
}

const char *last_scan_reason(json_object *last)
{
    return member_text(last, "reason");
}

int64_t last_scan_number(json_object *last, const char *key, int64_t absent)
{
    // Only a JSON integer counts: a string or a floating-point value gives `absent` as well.
    json_object *value = member(last, key);
    return json_object_is_type(value, json_type_int) ? json_object_get_int64(value) : absent;
}

// Tells whether the record is of the scan asked for and not of an earlier one. `since` is
// inclusive: with 1000, a scan started at 1000 matches and one at 999 does not. A record without a
// start time counts as started at 0.
bool last_scan_matches(json_object *last, int type, int first, int last_address, const char *mask,
                       int64_t since)
{
    if (last_scan_number(last, "type", 0) != type || last_scan_number(last, "started", 0) < since)
        return false;
    // A missing bound reads as -1, which equals no address from 0 up.
    if (type == 1)
        return last_scan_number(last, "addr_start", -1) == first &&
               last_scan_number(last, "addr_stop", -1) == last_address;
    // Hexadecimal digits may differ in case between request and record, so "1fff" matches "1FFF".
    return strcasecmp(member_text(last, "mask"), mask) == 0;
}

void last_scan_sentence(json_object *last, Text &out)
{
    const std::string_view outcome = last_scan_outcome(last);
    // Only these three outcomes get a sentence. For others, and for a record without an outcome,
    // nothing is appended.
    const char *word = outcome == outcome_failed       ? outcome_failed
                       : outcome == outcome_incomplete ? outcome_incomplete
                       : outcome == outcome_stopped    ? outcome_stopped
                                                       : nullptr;
    if (!word)
        return;
    const char *reason = last_scan_reason(last);
    text_printf(out, "Search %s%s%s.\n", word, reason[0] ? ": " : "", reason);
    json_object *unresolved = member(last, "unresolved");
    // The length may be asked only of an array, so a missing or different member counts as an
    // empty list.
    const size_t listed =
        json_object_is_type(unresolved, json_type_array) ? json_object_array_length(unresolved) : 0;
    for (size_t i = 0; i < listed; i++) {
        json_object *part = json_object_array_get_idx(unresolved, i);
        text_printf(out, "  unresolved %s: %s\n", member_text(part, "what"),
                    member_text(part, "why"));
    }
    // The count is stored apart from the list and can be larger: with 12 counted and 10 listed,
    // the last line says "and 2 more unresolved". The cast keeps the comparison signed.
    const int64_t count = last_scan_number(last, "unresolved_count", 0);
    if (count > int64_t(listed))
        text_printf(out, "  and %lld more unresolved\n", static_cast<long long>(count - int64_t(listed)));
}
