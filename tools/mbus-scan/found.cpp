// Reading and showing found_devices. The file is opened read-only: the
// service and the client's other processes own it, and a reader must never
// create it, change its schema or hold a write lock.
#include "found.h"
#include "json_doc.h"

#include "contract/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sqlite3.h>
#include <uci.h>
#include <zel_uci.h>

namespace
{

using std::string_view;

// Text from the file as it may go to a terminal: control characters (an
// escape sequence written by another process) become '?'.
void add_printable(Text &out, string_view s)
{
    // Remembers where the new text begins, so that only the bytes appended here are changed. Each
    // bad byte is replaced by one '?', which leaves the length, and so the column widths, as
    // measured.
    size_t start = out.len;
    text_add(out, s);
    if (out.failed)
        return;
    for (size_t i = start; i < out.len; i++)
        if (static_cast<unsigned char>(out.data[i]) < 0x20 || out.data[i] == 0x7F)
            out.data[i] = '?';
}

constexpr int columns = 7;
constexpr string_view headers[columns] = {"PRIMARY", "SECONDARY", "IDENT",    "MAN",
                                          "VERSION", "MEDIUM",    "COLLISION"};

// The cells of one table line. The secondary address is the row's own text
// (shown with control characters replaced); the others are formatted here.
struct Cells {
    // A cell views this buffer, a literal or the row's own text. A copied Cells would still view
    // the buffers of the first one, so it is filled and used in place.
    char buf[columns][48];
    string_view cell[columns];
    bool raw_secondary = false; // cell 1 is file text that needs add_printable
};

// Fills the seven cells from one row. The views it leaves are good only while both `c` and the
// row's text live. A row whose address does not split still gets a complete line, with dashes for
// the fields that come from the address.
void make_cells(const FoundRow &r, Cells &c)
{
    std::snprintf(c.buf[0], sizeof(c.buf[0]), "%d", r.primary_address);
    c.cell[0] = c.buf[0];
    SecondaryFields f;
    if (split_secondary(r.secondary_address, f)) {
        c.cell[1] = r.secondary_address;
        std::memcpy(c.buf[2], f.identification, sizeof(f.identification));
        c.cell[2] = c.buf[2];
        std::memcpy(c.buf[3], f.manufacturer, sizeof(f.manufacturer));
        c.cell[3] = c.buf[3];
        std::snprintf(c.buf[4], sizeof(c.buf[4]), "%d", f.version);
        c.cell[4] = c.buf[4];
        // The code is shown as two hexadecimal digits and a space before the name, so code 7
        // starts with "07 ". That leaves 44 characters of the 48 for the name; snprintf cuts a
        // longer one.
        string_view name = medium_name(f.medium);
        std::snprintf(c.buf[5], sizeof(c.buf[5]), "%02X %.*s", unsigned(f.medium), int(name.size()),
                      name.data());
        c.cell[5] = c.buf[5];
    } else {
        // An empty address is shown as the literal "-" and needs no filtering. Other text that
        // does not split came from the file as it is, so add_line must pass it through
        // add_printable.
        c.raw_secondary = !r.secondary_address.empty();
        c.cell[1] = r.secondary_address.empty() ? "-" : r.secondary_address;
        for (int i = 2; i < 6; i++)
            c.cell[i] = "-";
    }
    c.cell[6] = r.collision ? "yes" : "no";
}

void add_line(Text &out, const string_view *cells, bool raw_secondary, const size_t *width)
{
    for (int i = 0; i < columns; i++) {
        if (i)
            text_add(out, "  ");
        // Numbers right-aligned; the last column is not padded.
        bool right = i == 0 || i == 4;
        // A cell "-" in a column 9 wide gets 8 spaces. A cell as wide as its column or wider gets
        // none, which also keeps the unsigned subtraction from wrapping round.
        size_t fill =
            i == columns - 1 || cells[i].size() >= width[i] ? 0 : width[i] - cells[i].size();
        if (right)
            text_add_char(out, ' ', fill);
        if (i == 1 && raw_secondary)
            add_printable(out, cells[i]);
        else
            text_add(out, cells[i]);
        if (!right)
            text_add_char(out, ' ', fill);
    }
    text_add(out, "\n");
}

} // namespace

FoundRows::~FoundRows()
{
    // The array comes from realloc, hence free and not delete; a null pointer is fine when nothing
    // was read.
    std::free(rows);
}

const char *found_db_path()
{
    bool flash = false;
    // Without a uci context the option cannot be read, and the volatile database is chosen.
    if (struct uci_context *ctx = uci_alloc_context()) {
        flash = ucix_get_option_int(ctx, config_package, config_section, config_key_flash_db,
                                    config_default_flash_db) != 0;
        uci_free_context(ctx);
    }
    return flash ? db_flash_path : db_volatile_path;
}

namespace
{

// Prepares a read of found_devices; false with `error` saying why (a table
// not there yet: run a scan first).
bool prepare_read(sqlite3 *db, const char *path, const char *sql, sqlite3_stmt **stmt,
                  Text &error)
{
    // On failure `path` serves only the message. A missing table is told apart by SQLite's error
    // text and answered with advice; other errors are passed on in SQLite's words.
    if (sqlite3_prepare_v2(db, sql, -1, stmt, nullptr) == SQLITE_OK)
        return true;
    const char *why = sqlite3_errmsg(db);
    if (std::strstr(why, "no such table"))
        text_printf(error,
                    "the database %s has no found_devices table yet: run a scan first "
                    "(mbus-scan primary or mbus-scan secondary)",
                    path);
    else
        text_printf(error, "cannot read found_devices from %s: %s", path, why);
    return false;
}

// Whether a row with key `id` is in the table: 1, 0, or -1 when it cannot
// be told (`error` set).
int has_row(sqlite3 *db, const char *path, int64_t id, Text &error)
{
    sqlite3_stmt *stmt = nullptr;
    if (!prepare_read(db, path, "SELECT EXISTS (SELECT 1 FROM found_devices WHERE id = ?)", &stmt,
                      error))
        return -1;
    // Stays -1 unless the query answers. SELECT EXISTS yields one row whether or not the key is
    // there, so a step without a row is an error and not a "no".
    int found = -1;
    if (sqlite3_bind_int64(stmt, 1, id) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        found = sqlite3_column_int(stmt, 0) != 0;
    else
        text_printf(error, "cannot read found_devices from %s: %s", path, sqlite3_errmsg(db));
    // Comes after the message is written, because sqlite3_errmsg speaks of the latest call on the
    // connection.
    sqlite3_finalize(stmt);
    return found;
}

} // namespace

bool found_read(const char *path, FoundRows &rows, Text &error)
{
    int64_t base = 0;
    // Key 0 asks for every row, so the base that comes back is of no interest here.
    return found_read_after(path, 0, rows, base, error);
}

bool found_read_after(const char *path, int64_t after, FoundRows &rows, int64_t &base,
                      Text &error)
{
    // Empties the result before anything can fail, so that a caller who gets false finds no rows
    // of an earlier read and a base of 0.
    std::free(rows.rows);
    rows.rows = nullptr;
    rows.count = 0;
    text_clear(rows.text);
    base = 0;
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        if (rc == SQLITE_CANTOPEN)
            text_printf(error,
                        "there is no database at %s yet: run a scan first (mbus-scan primary "
                        "or mbus-scan secondary)",
                        path);
        else
            text_printf(error, "cannot open the database %s: %s", path,
                        db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // SQLite usually returns a handle even when opening failed, and it has to be closed;
        // closing a null one does nothing.
        sqlite3_close_v2(db);
        return false;
    }
    // A lock held by a writer is waited for up to a second before the read gives up with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 1000);
    // The key and the rows after it from one reading of the table.
    const bool snapshot =
        after > 0 && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (after > 0) {
        // With `after` 12 and row 12 in the table, base becomes 12 and reading starts at the next
        // higher key. If row 12 is gone, base becomes 0 and every row is read, so the caller must
        // replace its rows instead of adding to them.
        const int there = has_row(db, path, after, error);
        if (there < 0) {
            // Closing the connection also ends the transaction if one was begun, so no COMMIT is
            // needed on the early returns.
            sqlite3_close_v2(db);
            return false;
        }
        base = there ? after : 0;
    }
    sqlite3_stmt *stmt = nullptr;
    const char *sql = base > 0 ? "SELECT id, primary_address, secondary_address, collision "
                                 "FROM found_devices WHERE id > ? ORDER BY id"
                               : "SELECT id, primary_address, secondary_address, collision "
                                 "FROM found_devices ORDER BY id";
    if (!prepare_read(db, path, sql, &stmt, error)) {
        sqlite3_close_v2(db);
        return false;
    }
    // The same test chose the SQL text above: only the query with `id > ?` has a parameter to
    // bind.
    if (base > 0)
        sqlite3_bind_int64(stmt, 1, base);
    // The texts go into one buffer that may move while it grows, so each row
    // notes where its text lies and points into it once all are read.
    struct Span {
        size_t offset, len;
    };
    size_t cap = 0;
    Span *spans = nullptr;
    bool out_of_memory = false;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (rows.count == cap) {
            // Room grows 16, 32, 64 and so on, with `cap` shared by both arrays. Each new pointer
            // is stored as soon as its own realloc succeeds, since the old block is gone by then.
            // If only one succeeds, `cap` stays as it was and both blocks can still be freed.
            size_t more = cap ? cap * 2 : 16;
            FoundRow *r = static_cast<FoundRow *>(std::realloc(rows.rows, more * sizeof(FoundRow)));
            if (r)
                rows.rows = r;
            Span *sp = static_cast<Span *>(std::realloc(spans, more * sizeof(Span)));
            if (sp)
                spans = sp;
            if (!r || !sp) {
                out_of_memory = true;
                break;
            }
            cap = more;
        }
        FoundRow &row = rows.rows[rows.count];
        // realloc leaves the new memory unset, so the row gets its defaults first. Its address
        // stays an empty view until the loop after the reading sets it.
        row = FoundRow{};
        row.id = sqlite3_column_int64(stmt, 0);
        row.primary_address = sqlite3_column_int(stmt, 1);
        row.collision = sqlite3_column_int(stmt, 3) != 0;
        Span &span = spans[rows.count];
        // The offset is taken before the text is appended: with two addresses of 16 characters the
        // spans are {0, 16} and {16, 16}. A NULL column keeps length 0 and so ends up as "".
        span = {rows.text.len, 0};
        if (const unsigned char *s = sqlite3_column_text(stmt, 2)) {
            span.len = std::strlen(reinterpret_cast<const char *>(s));
            text_add(rows.text, string_view(reinterpret_cast<const char *>(s), span.len));
        }
        rows.count++;
    }
    // Success needs the query to have run to its end. Leaving the loop for lack of memory keeps rc
    // at SQLITE_ROW, and a failed text buffer would leave spans that point at text never stored.
    bool ok = rc == SQLITE_DONE && !out_of_memory && !rows.text.failed;
    if (!ok) {
        if (out_of_memory || rows.text.failed)
            text_printf(error, "cannot read found_devices from %s: out of memory", path);
        else
            text_printf(
                error, "cannot read found_devices from %s: %s%s", path, sqlite3_errmsg(db),
                rc == SQLITE_BUSY ? " (another process holds the database locked; try again)" : "");
        // A partial result is not handed out: with the count at 0 the loop below sets no views.
        // The array itself stays owned by `rows` and is freed by the next read or the destructor.
        rows.count = 0;
    }
    for (size_t i = 0; i < rows.count; i++)
        rows.rows[i].secondary_address =
            string_view(text_c_str(rows.text) + spans[i].offset, spans[i].len);
    std::free(spans);
    // The statement is finished before the COMMIT, so that no open query holds on to the read
    // lock.
    sqlite3_finalize(stmt);
    if (snapshot)
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    return ok;
}

// Goes over the rows twice: first to find the widest cell of each column, then to print. The cells
// are made anew in the second pass, so nothing has to be kept for each row. A header is the least
// width: under "PRIMARY" the address 5 gets six spaces in front.
void found_table(const FoundRow *rows, size_t count, Text &out)
{
    if (count == 0) {
        text_add(out, "No devices found.\n");
        return;
    }
    size_t width[columns];
    for (int i = 0; i < columns; i++)
        width[i] = headers[i].size();
    for (size_t r = 0; r < count; r++) {
        Cells c;
        make_cells(rows[r], c);
        for (int i = 0; i < columns; i++)
            width[i] = std::max(width[i], c.cell[i].size());
    }
    add_line(out, headers, false, width);
    size_t collisions = 0;
    for (size_t r = 0; r < count; r++) {
        Cells c;
        make_cells(rows[r], c);
        add_line(out, c.cell, c.raw_secondary, width);
        // The flag counts as 0 or 1, so the sum is the number of rows with a collision.
        collisions += rows[r].collision;
    }
    text_printf(out, "%zu %s", count, count == 1 ? "row" : "rows");
    if (collisions)
        text_printf(out, ", %zu %s (more than one device answered at that primary address)",
                    collisions, collisions == 1 ? "collision" : "collisions");
    text_add(out, "\n");
}

json_object *found_json(const FoundRow *rows, size_t count)
{
    JsonRef out(json_object_new_array());
    if (!out.value)
        return nullptr;
    for (size_t i = 0; i < count; i++) {
        const FoundRow &r = rows[i];
        json_object *j = json_object_new_object();
        // The array takes over the object only when the add succeeds. On failure it still belongs
        // to this function and is released here; json_object_put accepts null, which covers a
        // failed allocation.
        if (!j || json_object_array_add(out.value, j) != 0) {
            json_object_put(j);
            return nullptr;
        }
        SecondaryFields f;
        bool split = split_secondary(r.secondary_address, f);
        string_view medium = split ? medium_name(f.medium) : string_view();
        // The chain stops at the first member that fails, so the values after it are not even
        // created and cannot leak. `j` already belongs to the array, and returning nullptr frees
        // both through JsonRef.
        bool ok = json_add(j, "id", json_object_new_int64(r.id)) &&
                  json_add(j, "primary_address", json_object_new_int(r.primary_address)) &&
                  json_add(j, "secondary_address", json_text(r.secondary_address)) &&
                  json_add(j, "identification", split ? json_text(f.identification) : nullptr) &&
                  json_add(j, "manufacturer", split ? json_text(f.manufacturer) : nullptr) &&
                  json_add(j, "version", split ? json_object_new_int(f.version) : nullptr) &&
                  json_add(j, "medium", split ? json_text(medium) : nullptr) &&
                  json_add(j, "medium_code", split ? json_object_new_int(f.medium) : nullptr) &&
                  json_add(j, "collision", json_object_new_boolean(r.collision));
        if (!ok)
            return nullptr;
    }
    // Clearing the guard hands its reference to the caller; otherwise the destructor would free
    // the document being returned.
    json_object *doc = out.value;
    out.value = nullptr;
    return doc;
}
