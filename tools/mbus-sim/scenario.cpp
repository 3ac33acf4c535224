// Reader of the scenario text format: one statement per line, words separated
// by blanks, key=value options, "#" starts a comment.
#include "scenario.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <sstream>

#include <raru_hex.h>

namespace
{

// Turns scenario text into a Scenario and prints a meter's secondary address back as hex.
// scenario_parse cuts the text into lines and words and hands each non-empty line to parse_line,
// which picks the statement by its first word. Statements with options pass through split_options
// into a sorted map, and small value parsers then convert each entry. Those parsers only return
// false; their callers word the message, and scenario_parse puts the line number in front. The
// first error ends the parse, and the caller's Scenario is replaced only after the whole text was
// accepted.
bool parse_hex(std::string_view s, std::vector<uint8_t> &out)
{
    out.clear();
    // An even length lets the loop take two characters at a time without running past the end.
    // Empty input passes and gives an empty vector, so callers that need at least one byte check
    // for that themselves.
    if (s.size() % 2)
        return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        const int byte = hex_byte(s.data() + i);
        if (byte < 0)
            return false;
        out.push_back(uint8_t(byte));
    }
    return true;
}

// Decimal only, with both bounds inclusive. `out` is written only on success, so a rejected value
// leaves the default in place.
bool parse_int(std::string_view s, int &out, int lo, int hi)
{
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is not a digit, so "12x" yields 12 without an
    // error; comparing `p` with the end rejects it. Empty and overflowing input are reported
    // through `ec`.
    if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

bool parse_byte(std::string_view s, uint8_t &out)
{
    std::vector<uint8_t> b;
    if (!parse_hex(s, b) || b.size() != 1)
        return false;
    out = b[0];
    return true;
}

bool parse_bool(std::string_view s, bool &out)
{
    if (s == "yes" || s == "on" || s == "1") {
        out = true;
        return true;
    }
    if (s == "no" || s == "off" || s == "0") {
        out = false;
        return true;
    }
    return false;
}

// "PAD" (three letters) or "2440" (the two bytes in wire order).
bool parse_manufacturer(std::string_view s, uint8_t out[2])
{
    // The length alone tells the two forms apart: three characters can never be valid hex here,
    // because parse_hex refuses odd lengths.
    if (s.size() == 3) {
        unsigned v = 0;
        for (char c : s) {
            if (c < 'A' || c > 'Z')
                return false;
            // Each letter takes five bits, A = 1 to Z = 26, first letter highest. "PAD" is 16, 1,
            // 4, so v = 16 * 1024 + 1 * 32 + 4 = 0x4024, stored low byte first as 24 40.
            v = v << 5 | unsigned(c - 64);
        }
        out[0] = uint8_t(v & 0xFF);
        out[1] = uint8_t(v >> 8);
        return true;
    }
    std::vector<uint8_t> b;
    if (!parse_hex(s, b) || b.size() != 2)
        return false;
    out[0] = b[0];
    out[1] = b[1];
    return true;
}

// The text has the most significant digits first while the array is in wire order, so the bytes
// are reversed: "12345678" becomes 78 56 34 12.
bool parse_id(std::string_view s, uint8_t out[4])
{
    std::vector<uint8_t> b;
    if (s.size() != 8 || !parse_hex(s, b))
        return false;
    for (int i = 0; i < 4; i++)
        out[i] = b[3 - i];
    return true;
}

// Sixteen hex digits: id, manufacturer, version, medium. Only the id is reversed; the manufacturer
// is already in wire order in the text. scenario_secondary must keep the same layout so that its
// output can be read back here.
bool parse_secondary(std::string_view s, SimMeter &m)
{
    std::vector<uint8_t> b;
    if (s.size() != 16 || !parse_hex(s, b))
        return false;
    for (int i = 0; i < 4; i++)
        m.id[i] = b[3 - i];
    m.manufacturer[0] = b[4];
    m.manufacturer[1] = b[5];
    m.version = b[6];
    m.medium = b[7];
    return true;
}

using Options = std::map<std::string, std::string, std::less<>>;

bool split_options(const std::vector<std::string> &words, size_t from, Options &opts,
                   std::string &error)
{
    // `from` skips the statement word and any positional words after it. A repeated key keeps its
    // last value.
    for (size_t i = from; i < words.size(); i++) {
        auto eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "expected key=value, got '" + words[i] + "'";
            return false;
        }
        // Only the first '=' separates, so a value may contain more of them. An empty value gets
        // through here and is left to the value parsers.
        opts[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return true;
}

bool parse_meter(const Options &opts, SimMeter &m, std::string &error)
{
    // The map is walked in key order, not in the order of the line. With overlapping options,
    // "secondary" therefore overwrites what "id", "man" and "medium" set, while "version" comes
    // later and overrides the version byte in "secondary".
    for (const auto &[key, value] : opts) {
        bool ok = true;
        if (key == "primary")
            ok = parse_int(value, m.primary, 0, 250);
        else if (key == "secondary")
            ok = parse_secondary(value, m);
        else if (key == "id")
            ok = parse_id(value, m.id);
        else if (key == "man")
            ok = parse_manufacturer(value, m.manufacturer);
        else if (key == "version")
            ok = parse_byte(value, m.version);
        else if (key == "medium")
            ok = parse_byte(value, m.medium);
        else if (key == "delay")
            ok = parse_int(value, m.delay_ms, 0, 60000);
        else if (key == "match") {
            // A bad word still writes field_match, which does no harm because parse_line drops the
            // whole meter when this fails.
            ok = value == "nibble" || value == "field";
            m.field_match = value == "field";
        } else if (key == "read")
            ok = parse_bool(value, m.answers_read);
        else if (key == "c")
            ok = parse_byte(value, m.rsp_control);
        else if (key == "ci")
            ok = parse_byte(value, m.rsp_ci);
        else if (key == "rsp")
            ok = parse_hex(value, m.rsp_raw) && !m.rsp_raw.empty();
        else if (key == "ack")
            ok = parse_hex(value, m.ack_raw) && !m.ack_raw.empty();
        else {
            error = "unknown meter option '" + key + "'";
            return false;
        }
        if (!ok) {
            error = "bad value '" + value + "' for " + key;
            return false;
        }
    }
    return true;
}

bool parse_fault(const std::vector<std::string> &words, SimFault &f, std::string &error)
{
    if (words.size() < 2) {
        error = "fault needs a kind";
        return false;
    }
    const std::string &kind = words[1];
    if (kind == "drop")
        f.kind = SimFaultKind::Drop;
    else if (kind == "noise")
        f.kind = SimFaultKind::Noise;
    else if (kind == "half")
        f.kind = SimFaultKind::Half;
    else if (kind == "hangup")
        f.kind = SimFaultKind::Hangup;
    else if (kind == "late")
        f.kind = SimFaultKind::Late;
    else {
        error = "unknown fault '" + kind + "'";
        return false;
    }
    Options opts;
    if (!split_options(words, 2, opts, error))
        return false;
    // Key order again: if a line gives both "answer" and "request", "request" is applied last and
    // decides both the trigger and its number.
    for (const auto &[key, value] : opts) {
        bool ok = true;
        if (key == "answer" || key == "request") {
            f.on = key == "answer" ? SimTrigger::Answer : SimTrigger::Request;
            ok = parse_int(value, f.at, 1, 1 << 30);
        } else if (key == "count")
            ok = parse_int(value, f.count, 1, 1 << 30);
        else if (key == "bytes")
            ok = parse_hex(value, f.bytes) && !f.bytes.empty();
        else if (key == "reopen")
            ok = parse_int(value, f.reopen_ms, 0, 60000);
        else if (key == "by")
            ok = parse_int(value, f.late_ms, 1, 60000);
        else {
            error = "unknown fault option '" + key + "'";
            return false;
        }
        if (!ok) {
            error = "bad value '" + value + "' for " + key;
            return false;
        }
    }
    return true;
}

bool parse_noise(const std::vector<std::string> &words, SimNoise &n, std::string &error)
{
    Options opts;
    if (!split_options(words, 1, opts, error))
        return false;
    // The default interval of 0 means a quiet line, so a noise statement without an interval would
    // have no effect; it is refused instead.
    if (opts.find("interval") == opts.end()) {
        error = "noise needs interval=MS";
        return false;
    }
    for (const auto &[key, value] : opts) {
        bool ok = true;
        int seed = 0;
        if (key == "interval")
            ok = parse_int(value, n.interval_ms, 1, 60000);
        else if (key == "seed") {
            // parse_int fills an int, hence the detour through `seed` for the unsigned field.
            ok = parse_int(value, seed, 0, 1 << 30);
            n.seed = uint32_t(seed);
        } else if (key == "request")
            ok = parse_int(value, n.from_request, 0, 1 << 30);
        else {
            error = "unknown noise option '" + key + "'";
            return false;
        }
        if (!ok) {
            error = "bad value '" + value + "' for " + key;
            return false;
        }
    }
    return true;
}

// `w` must hold at least one word; scenario_parse skips empty lines before calling. Meters and
// faults are appended in file order, while a repeated setting overwrites the earlier one.
bool parse_line(const std::vector<std::string> &w, Scenario &s, std::string &error)
{
    const std::string &cmd = w[0];
    if (cmd == "noise")
        return parse_noise(w, s.noise, error);
    if (cmd == "meter") {
        Options opts;
        // A fresh meter for each statement, so options that are not given keep the defaults from
        // the struct and nothing carries over from the previous meter.
        SimMeter m;
        if (!split_options(w, 1, opts, error) || !parse_meter(opts, m, error))
            return false;
        s.meters.push_back(m);
        return true;
    }
    if (cmd == "fault") {
        SimFault f;
        if (!parse_fault(w, f, error))
            return false;
        s.faults.push_back(f);
        return true;
    }
    // Everything below is a plain "name value" pair. The count is checked before the name, so an
    // unknown statement with a wrong number of words gets this message.
    if (w.size() != 2) {
        error = "'" + cmd + "' takes one value";
        return false;
    }
    const std::string &v = w[1];
    bool ok = true;
    if (cmd == "overlap") {
        ok = v == "frames" || v == "garble";
        s.overlap = v == "garble" ? SimOverlap::Garble : SimOverlap::Frames;
    } else if (cmd == "collision-byte")
        ok = parse_byte(v, s.collision_byte);
    else if (cmd == "pace")
        ok = parse_bool(v, s.pace);
    else if (cmd == "echo")
        ok = parse_bool(v, s.echo);
    else if (cmd == "baudrate")
        ok = parse_int(v, s.baudrate, 300, 38400);
    else {
        error = "unknown statement '" + cmd + "'";
        return false;
    }
    if (!ok)
        error = "bad value '" + v + "' for " + cmd;
    return ok;
}

} // namespace

bool scenario_parse(std::string_view text, Scenario &out, std::string &error)
{
    // Filled locally so that a failure halfway leaves `out` as the caller had it.
    Scenario s;
    std::istringstream in{std::string(text)};
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number in an error matches the one in an
        // editor.
        number++;
        // The cut happens before the split into words, so '#' ends the statement even in the
        // middle of a value.
        if (auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (w.empty())
            continue;
        std::string what;
        if (!parse_line(w, s, what)) {
            error = "line " + std::to_string(number) + ": " + what;
            return false;
        }
    }
    out = std::move(s);
    return true;
}

std::string scenario_secondary(const SimMeter &m)
{
    // Eight bytes at two digits each, plus the terminating zero.
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%02X%02X%02X%02X%02X%02X%02X%02X", m.id[3], m.id[2], m.id[1],
                  m.id[0], m.manufacturer[0], m.manufacturer[1], m.version, m.medium);
    return buf;
}
