// Reading and showing found_devices. The file is opened read-only: the
// service and the client's other processes own it, and a reader must never
// create it, change its schema or hold a write lock.
#include "found.h"

#include <array>
#include <cstdio>
#include <sqlite3.h>
#include <uci.h>
#include <zel_uci.h>

namespace
{

struct MediumName {
    int code;
    std::string_view name;
};

// Device type codes of the variable-data header.
constexpr std::array<MediumName, 40> medium_names = {{
    {0x00, "other"},
    {0x01, "oil"},
    {0x02, "electricity"},
    {0x03, "gas"},
    {0x04, "heat (outlet)"},
    {0x05, "steam"},
    {0x06, "hot water"},
    {0x07, "water"},
    {0x08, "heat cost allocator"},
    {0x09, "compressed air"},
    {0x0A, "cooling load (outlet)"},
    {0x0B, "cooling load (inlet)"},
    {0x0C, "heat (inlet)"},
    {0x0D, "heat / cooling load"},
    {0x0E, "bus / system component"},
    {0x0F, "unknown medium"},
    {0x14, "calorific value"},
    {0x15, "hot water (>= 90 C)"},
    {0x16, "cold water"},
    {0x17, "dual water"},
    {0x18, "pressure"},
    {0x19, "A/D converter"},
    {0x1A, "smoke detector"},
    {0x1B, "room sensor"},
    {0x1C, "gas detector"},
    {0x20, "breaker"},
    {0x21, "valve"},
    {0x25, "customer unit"},
    {0x28, "waste water"},
    {0x29, "garbage"},
    {0x2A, "carbon dioxide"},
    {0x31, "communication controller"},
    {0x32, "unidirectional repeater"},
    {0x33, "bidirectional repeater"},
    {0x36, "radio converter (system)"},
    {0x37, "radio converter (meter)"},
    {0x10, "reserved"},
    {0x11, "reserved"},
    {0x12, "reserved"},
    {0x13, "reserved"},
}};

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int hex_byte(std::string_view s)
{
    return hex_value(s[0]) * 16 + hex_value(s[1]);
}

// Text from the file as it may go to a terminal: control characters (an
// escape sequence written by another process) become '?'.
std::string printable(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

std::string pad(std::string_view s, size_t width, bool right)
{
    std::string out;
    if (right && s.size() < width)
        out.append(width - s.size(), ' ');
    out.append(s);
    if (!right && s.size() < width)
        out.append(width - s.size(), ' ');
    return out;
}

} // namespace

std::optional<SecondaryFields> split_secondary(std::string_view address)
{
    if (address.size() != 16)
        return std::nullopt;
    for (char c : address)
        if (hex_value(c) < 0)
            return std::nullopt;
    SecondaryFields f;
    f.identification = std::string(address.substr(0, 8));
    int lo = hex_byte(address.substr(8, 2));
    int hi = hex_byte(address.substr(10, 2));
    f.manufacturer = manufacturer_letters(uint16_t(hi << 8 | lo));
    f.version = hex_byte(address.substr(12, 2));
    f.medium = hex_byte(address.substr(14, 2));
    return f;
}

std::string manufacturer_letters(uint16_t value)
{
    std::string s;
    s += char(((value >> 10) & 0x1F) + 64);
    s += char(((value >> 5) & 0x1F) + 64);
    s += char((value & 0x1F) + 64);
    if (value & 0x8000)
        s += '*';
    return s;
}

std::string_view medium_name(int code)
{
    for (const MediumName &m : medium_names)
        if (m.code == code)
            return m.name;
    return "reserved";
}

std::string found_db_path()
{
    bool flash = false;
    if (struct uci_context *ctx = uci_alloc_context()) {
        flash = ucix_get_option_int(ctx, "raru_verive", "main", "flash_db", 0) != 0;
        uci_free_context(ctx);
    }
    return flash ? "/usr/local/share/raru_verive/mbus_db" : "/var/run/raru_verive/mbus_db";
}

bool found_read(const std::string &path, std::vector<FoundRow> &rows, std::string &error)
{
    rows.clear();
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        if (rc == SQLITE_CANTOPEN)
            error = "there is no database at " + path +
                    " yet: run a scan first (mbus-scan primary or mbus-scan secondary)";
        else
            error = "cannot open the database " + path + ": " +
                    (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt *stmt = nullptr;
    rc = sqlite3_prepare_v2(db,
                            "SELECT id, primary_address, secondary_address, collision "
                            "FROM found_devices ORDER BY id",
                            -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        std::string why = sqlite3_errmsg(db);
        if (why.find("no such table") != std::string::npos)
            error = "the database " + path +
                    " has no found_devices table yet: run a scan first (mbus-scan primary "
                    "or mbus-scan secondary)";
        else
            error = "cannot read found_devices from " + path + ": " + why;
        sqlite3_close_v2(db);
        return false;
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        FoundRow row;
        row.id = sqlite3_column_int64(stmt, 0);
        row.primary_address = sqlite3_column_int(stmt, 1);
        if (const unsigned char *s = sqlite3_column_text(stmt, 2))
            row.secondary_address = reinterpret_cast<const char *>(s);
        row.collision = sqlite3_column_int(stmt, 3) != 0;
        rows.push_back(std::move(row));
    }
    bool ok = rc == SQLITE_DONE;
    if (!ok)
        error =
            "cannot read found_devices from " + path + ": " + sqlite3_errmsg(db) +
            (rc == SQLITE_BUSY ? " (another process holds the database locked; try again)" : "");
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return ok;
}

std::string found_table(const std::vector<FoundRow> &rows)
{
    if (rows.empty())
        return "No devices found.\n";
    struct Line {
        std::string cells[7];
    };
    std::vector<Line> lines;
    lines.push_back({{"PRIMARY", "SECONDARY", "IDENT", "MAN", "VERSION", "MEDIUM", "COLLISION"}});
    for (const FoundRow &r : rows) {
        Line l;
        l.cells[0] = std::to_string(r.primary_address);
        std::optional<SecondaryFields> f = split_secondary(r.secondary_address);
        if (f) {
            l.cells[1] = r.secondary_address;
            l.cells[2] = f->identification;
            l.cells[3] = f->manufacturer;
            l.cells[4] = std::to_string(f->version);
            char code[8];
            std::snprintf(code, sizeof(code), "%02X", unsigned(f->medium));
            l.cells[5] = std::string(code) + " " + std::string(medium_name(f->medium));
        } else {
            l.cells[1] = r.secondary_address.empty() ? "-" : printable(r.secondary_address);
            for (int i = 2; i < 6; i++)
                l.cells[i].assign(1, '-'); // not = "-": a false -Wrestrict of GCC 12 at -O3
        }
        l.cells[6] = r.collision ? "yes" : "no";
        lines.push_back(std::move(l));
    }
    size_t width[7] = {};
    for (const Line &l : lines)
        for (int i = 0; i < 7; i++)
            width[i] = std::max(width[i], l.cells[i].size());
    std::string out;
    for (const Line &l : lines) {
        std::string text;
        for (int i = 0; i < 7; i++) {
            if (i)
                text += "  ";
            // Numbers right-aligned; the last column is not padded.
            bool right = i == 0 || i == 4;
            text += i == 6 ? l.cells[i] : pad(l.cells[i], width[i], right);
        }
        out += text + "\n";
    }
    char summary[64];
    size_t collisions = 0;
    for (const FoundRow &r : rows)
        collisions += r.collision;
    std::snprintf(summary, sizeof(summary), "%zu %s", rows.size(),
                  rows.size() == 1 ? "row" : "rows");
    out += summary;
    if (collisions)
        out += ", " + std::to_string(collisions) +
               (collisions == 1 ? " collision" : " collisions") +
               " (more than one device answered at that primary address)";
    out += "\n";
    return out;
}

Json found_json(const std::vector<FoundRow> &rows)
{
    Json out = Json::array();
    for (const FoundRow &r : rows) {
        Json j = Json::object();
        j.add("id", r.id);
        j.add("primary_address", r.primary_address);
        j.add("secondary_address", r.secondary_address);
        std::optional<SecondaryFields> f = split_secondary(r.secondary_address);
        j.add("identification", f ? Json(f->identification) : Json());
        j.add("manufacturer", f ? Json(f->manufacturer) : Json());
        j.add("version", f ? Json(f->version) : Json());
        j.add("medium", f ? Json(std::string(medium_name(f->medium))) : Json());
        j.add("medium_code", f ? Json(f->medium) : Json());
        j.add("collision", r.collision);
        out.push(std::move(j));
    }
    return out;
}
