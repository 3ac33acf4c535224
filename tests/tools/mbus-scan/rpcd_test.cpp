// mbus-scan as the rpcd plugin raru_verive.devices, inside the sandbox: the
// plugin protocol (list, call with JSON on stdin), found on real SQLite
// files, and start_service against a real ubusd, starting the real service.
#include "process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <latch>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Last: libubox's utils.h defines __constructor, a name the C++ library uses.
#include <libubus.h>

namespace
{

// Without a configuration file the plugin reads the volatile database; option flash_db '1' in
// /etc/config/raru_verive moves it to the flash copy.
const char *const volatile_db = "/var/run/raru_verive/mbus_db";
const char *const flash_db = "/usr/local/share/raru_verive/mbus_db";

// The plugin as rpcd runs it: "rpcd call METHOD" with the arguments on stdin.
RunResult call(const std::string &program, const char *method, const std::string &args = "{ }",
               std::vector<std::string> options = {})
{
    // run_process takes stdin as a path, so the arguments pass through a file that each call
    // overwrites.
    std::string in = scratch("rpcd-args.json");
    write_file(in, args);
    std::vector<std::string> argv = {program};
    // Options belong to the program and go before the word rpcd, as in "mbus-scan-test -s SOCKET
    // rpcd call start_service".
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"rpcd", "call", method});
    return run_process(argv, 20, in.c_str());
}

// A database as the service leaves it: its schema and the given inserts.
void make_db(const char *path, const char *sql)
{
    // The table must not exist yet, or CREATE TABLE fails. Rows inserted with a NULL id are
    // numbered 1, 2, 3 and so on in a new file. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path, &db), SQLITE_OK);
    std::string all = std::string("CREATE TABLE found_devices (id INTEGER PRIMARY KEY "
                                  "AUTOINCREMENT,primary_address INT,secondary_address TEXT,"
                                  "collision INT);") +
                      sql;
    EXPECT_EQ(sqlite3_exec(db, all.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// The processes of the sandbox whose program is `path`.
std::vector<pid_t> processes_of(const std::string &path)
{
    std::vector<pid_t> pids;
    char real[4096];
    // /proc/PID/exe names the resolved file, so the path is resolved too before comparing. A
    // program that does not exist has no processes.
    if (!realpath(path.c_str(), real))
        return pids;
    DIR *d = opendir("/proc");
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        // Entries that are not processes, such as "meminfo", turn into 0 and are passed over.
        pid_t pid = pid_t(std::atoi(e->d_name));
        char exe[4096];
        // readlink does not end its result with a null, hence the explicit length below. A process
        // that ends during the walk gives -1 and is left out.
        ssize_t n = pid > 0 ? readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), exe,
                                       sizeof(exe) - 1)
                            : -1;
        if (n > 0 && std::string(exe, size_t(n)) == real)
            pids.push_back(pid);
    }
    if (d)
        closedir(d);
    return pids;
}

// Field n (1-based, after the command name) of /proc/PID/stat.
long stat_field(pid_t pid, int n)
{
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so only the last
    // ')' marks its end.
    size_t at = s.rfind(')');
    if (at == std::string::npos)
        return -1;
    std::istringstream rest(s.substr(at + 2));
    std::string field;
    // The numbers are those of the whole line: the first word after the name is field 3, the
    // state. In "12 (a b) S 1 12 12 0", asking for field 4 reads "S", then "1", and returns 1.
    for (int i = 3; i <= n && rest >> field; i++) {
    }
    return std::atol(field.c_str());
}

// Gives the link's text, such as "/dev/null", or "pipe:[N]", where N is the same for both ends of
// one pipe. A closed descriptor or a vanished process gives an empty string.
std::string fd_target(pid_t pid, int fd)
{
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The tests share one process and one sandbox, so files and environment outlive each of them.
// SetUp takes away both databases, the configuration and RARU_SERVICE. It does not stop a running
// service: a test that starts one has to end it and wait until it is off the bus.
class MbusScanRpcd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        unlink(volatile_db);
        unlink(flash_db);
        unlink("/etc/config/raru_verive");
        unsetenv("RARU_SERVICE");
    }
};

} // namespace

TEST_F(MbusScanRpcd, ListGivesTheSignature)
{
    RunResult r = run_process({bin("mbus-scan"), "rpcd", "list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Each method a table of its arguments, each with an example of its type
    // (32: a 32-bit integer, as rpcd reads it).
    EXPECT_EQ(parse_json(r.out),
              nlohmann::json::parse(R"({"found": {"after": 32}, "start_service": {}})"));
}

// found after a row key: only the rows after it, when that key is in the
// table (the caller has the rows up to it); any other key reads them all,
// and the reply says which key its rows follow.
TEST_F(MbusScanRpcd, FoundAfterAKeyGivesWhatTheCallerLacks)
{
    // Keys go on rising over the scans: this scan's rows are 5 to 8.
    make_db(volatile_db, "INSERT INTO found_devices VALUES(5, 1, '', 0);"
                         "INSERT INTO found_devices VALUES(6, 7, '', 1);"
                         "INSERT INTO found_devices VALUES(7, 3, '12345601C5140007', 0);"
                         "INSERT INTO found_devices VALUES(8, 4, '45120001B5151002', 1);");
    // The ordered type keeps the keys as printed, which the check of their order below needs. This
    // reply to a call without "after" is also the reference for the rows of the later calls.
    auto all = nlohmann::ordered_json::parse(call(bin("mbus-scan"), "found").out);
    ASSERT_EQ(all["devices"].size(), 4u);
    EXPECT_FALSE(all.contains("after")) << "a call without it is answered as before";
    struct Case {
        const char *label;
        // Several of the bad keys would become the valid key 6 under a careless conversion:
        // 4294967302 is 2^32 + 6 and would be cut to 6, 6.5 would round down to it, and "6" would
        // parse to it. Expecting all four rows shows that none of them is converted.
        const char *args;
        // The key the reply must name: the one asked for when the table has it, otherwise 0 along
        // with the whole table. So 6 is answered with 6 and rows 7 and 8, while 3 is answered with
        // 0 and rows 5 to 8.
        int after;
        std::vector<int> ids;
    } const cases[] = {
        {"after 0", R"({"after": 0})", 0, {5, 6, 7, 8}},
        {"after a row of the table", R"({"after": 6})", 6, {7, 8}},
        {"after the last row", R"({"after": 8})", 8, {}},
        {"a key of an earlier scan", R"({"after": 3})", 0, {5, 6, 7, 8}},
        {"a key above the table's", R"({"after": 12})", 0, {5, 6, 7, 8}},
        {"negative", R"({"after": -6})", 0, {5, 6, 7, 8}},
        {"past 32 bits", R"({"after": 4294967302})", 0, {5, 6, 7, 8}},
        {"a string", R"({"after": "6"})", 0, {5, 6, 7, 8}},
        {"a fraction", R"({"after": 6.5})", 0, {5, 6, 7, 8}},
        {"null", R"({"after": null})", 0, {5, 6, 7, 8}},
        {"as rpcd passes it, with the session",
         R"({"ubus_rpc_session": "00000000000000000000000000000000", "after": 7})", 7, {8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        RunResult r = call(bin("mbus-scan"), "found", c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.out);
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it)
            keys.push_back(it.key());
        // Compares names and order, so a key that is added, dropped or moved fails here.
        EXPECT_EQ(keys, (std::vector<std::string>{"database", "after", "devices"}));
        EXPECT_EQ(j["after"], c.after);
        std::vector<int> ids;
        for (const auto &row : j["devices"])
            ids.push_back(row["id"]);
        EXPECT_EQ(ids, c.ids);
        // back() must not be called on an empty array, which is what a call after the last row
        // returns. Any other reply runs to the end of the table, so its last row must equal the
        // last row of the full reply.
        if (!c.ids.empty()) {
            EXPECT_EQ(j["devices"].back(), all["devices"].back());
        }
    }
    {
        SCOPED_TRACE("a table that cannot be read says so, after or not");
        // The old file has to go first, since make_db creates the table anew. Dropping that table
        // again leaves a valid database without it.
        unlink(volatile_db);
        make_db(volatile_db, "DROP TABLE found_devices;");
        RunResult r = call(bin("mbus-scan"), "found", R"({"after": 6})");
        EXPECT_EQ(r.status, 1);
        nlohmann::json j = parse_json(r.out);
        EXPECT_EQ(j["devices"], nlohmann::json::array());
        EXPECT_NE(j["error"].get<std::string>().find("has no found_devices table yet"),
                  std::string::npos)
            << r.out;
    }
}

TEST_F(MbusScanRpcd, FoundReturnsTheRowsOfTheConfiguredDatabase)
{
    // The NULL ids become 1 to 5. The last row holds an escape character and the lone byte E9,
    // which is not valid UTF-8 and could not go into JSON as it stands.
    make_db(volatile_db, "INSERT INTO found_devices VALUES(NULL, 1, '', 0);"
                         "INSERT INTO found_devices VALUES(NULL, 7, '', 1);"
                         "INSERT INTO found_devices VALUES(NULL, 3, '12345601C5140007', 0);"
                         "INSERT INTO found_devices VALUES(NULL, 4, '45120001B5151002', 1);"
                         "INSERT INTO found_devices VALUES(NULL, 5, 'x' || char(27) || "
                         "CAST(x'e9' AS TEXT), 0);");
    std::string before = read_file(volatile_db);
    RunResult r = call(bin("mbus-scan"), "found");
    EXPECT_EQ(r.status, 0) << r.err;
    nlohmann::json j = parse_json(r.out);
    EXPECT_EQ(j["database"], volatile_db);
    EXPECT_FALSE(j.contains("error"));
    ASSERT_EQ(j["devices"].size(), 5u) << r.out;
    // An empty secondary address gives null in every field that would be decoded from it, and the
    // stored 0 becomes false rather than a number.
    EXPECT_EQ(j["devices"][0],
              nlohmann::json::parse(R"({"id": 1, "primary_address": 1, "secondary_address": "",
                  "identification": null, "manufacturer": null, "version": null,
                  "medium": null, "medium_code": null, "collision": false})"));
    EXPECT_EQ(j["devices"][1]["collision"], true);
    // The address splits into 45120001, B515, 10 and 02. The manufacturer's bytes are in low-high
    // order, so B5 15 is 0x15B5; its three groups of five bits are 5, 13 and 21, the letters E, M
    // and U. The version 10 is hexadecimal for 16, and medium 02 is electricity.
    EXPECT_EQ(j["devices"][3], nlohmann::json::parse(R"({"id": 4, "primary_address": 4,
                  "secondary_address": "45120001B5151002", "identification": "45120001",
                  "manufacturer": "EMU", "version": 16, "medium": "electricity",
                  "medium_code": 2, "collision": true})"));
    // Whatever another process wrote stays valid JSON (a byte above ASCII
    // read as Latin-1).
    EXPECT_EQ(j["devices"][4]["secondary_address"], "x\x1b\u00e9");
    // Row for row what 'mbus-scan --json list' prints.
    RunResult list = run_process({bin("mbus-scan"), "--json", "list"});
    EXPECT_EQ(parse_json(list.out), j);
    // Read-only, and the arguments change nothing (nothing reaches a path).
    EXPECT_EQ(read_file(volatile_db), before);
    RunResult odd = call(bin("mbus-scan"), "found", R"({"database": "/etc/passwd", "x": [1]})");
    EXPECT_EQ(odd.status, 0);
    EXPECT_EQ(parse_json(odd.out), j);
}

TEST_F(MbusScanRpcd, FoundOnAnEmptyTableAndOnTheFlashCopy)
{
    make_db(volatile_db, "");
    RunResult r = call(bin("mbus-scan"), "found");
    EXPECT_EQ(r.status, 0) << r.err;
    // A table without rows is a valid answer: status 0 and an empty list. Comparing the whole
    // object also shows that there is no "error" and no "after".
    EXPECT_EQ(parse_json(r.out),
              nlohmann::json({{"database", volatile_db}, {"devices", nlohmann::json::array()}}));

    // The volatile database stays in place with its empty table, so the single row with address 9
    // can only have come from the flash copy.
    write_file("/etc/config/raru_verive", "config main 'main'\n\toption flash_db '1'\n");
    make_db(flash_db, "INSERT INTO found_devices VALUES(NULL, 9, '', 0);");
    RunResult f = call(bin("mbus-scan"), "found");
    EXPECT_EQ(f.status, 0) << f.err;
    nlohmann::json j = parse_json(f.out);
    EXPECT_EQ(j["database"], flash_db);
    ASSERT_EQ(j["devices"].size(), 1u);
    EXPECT_EQ(j["devices"][0]["primary_address"], 9);
}

TEST_F(MbusScanRpcd, FoundSaysWhyTheDatabaseCannotBeRead)
{
    struct Row {
        const char *label;
        const char *content; // nullptr: no file; "schema": a database without the table
        std::string error;
    };
    const std::string db = volatile_db;
    // Each row is a different state of the file: missing, not SQLite at all, and valid but without
    // the table. "file is not a database" is SQLite's own message.
    const Row rows[] = {
        {"no database yet", nullptr,
         "there is no database at " + db +
             " yet: run a scan first (mbus-scan primary or mbus-scan secondary)"},
        {"not a database", "this is not an SQLite file, only some text that fills a page....",
         "cannot read found_devices from " + db + ": file is not a database"},
        {"no table yet", "schema",
         "the database " + db +
             " has no found_devices table yet: run a scan first (mbus-scan primary or mbus-scan "
             "secondary)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.label);
        unlink(volatile_db);
        // "schema" is a marker, not content. Another table is created so that the file on disk is
        // a real database.
        if (r.content && std::string(r.content) == "schema") {
            sqlite3 *h = nullptr;
            ASSERT_EQ(sqlite3_open(volatile_db, &h), SQLITE_OK);
            sqlite3_exec(h, "CREATE TABLE other (x INT);", nullptr, nullptr, nullptr);
            sqlite3_close(h);
        } else if (r.content) {
            write_file(volatile_db, r.content);
        }
        RunResult res = call(bin("mbus-scan"), "found");
        // The failure is reported inside the JSON, with the same "database" and "devices" keys as
        // a success, and stderr stays empty. A caller can read "devices" without looking at the
        // status first.
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(parse_json(res.out), nlohmann::json({{"database", volatile_db},
                                                       {"devices", nlohmann::json::array()},
                                                       {"error", r.error}}));
        struct stat sb;
        // SQLite's plain open creates a missing file, and found must not. The file may exist
        // afterwards only if this row put it there.
        EXPECT_EQ(stat(volatile_db, &sb) == 0, r.content != nullptr) << "the reader created it";
    }
}

TEST_F(MbusScanRpcd, RefusesWhatIsNotACallOfItsProtocol)
{
    // Nothing on stdout (rpcd answers "no data"), the reason on stderr.
    struct Row {
        const char *label;
        std::vector<std::string> args;
        const char *input;
        // The start of the message after "mbus-scan: ", not all of it. The "not JSON" row, for
        // instance, leaves out the detail that may follow.
        const char *error;
    };
    const Row rows[] = {
        {"unknown method",
         {"rpcd", "call", "drop_table"},
         "{}",
         "raru_verive.devices has no method 'drop_table' (it has found and start_service)"},
        {"method name with a path",
         {"rpcd", "call", "../found"},
         "{}",
         "raru_verive.devices has no method '../found' (it has found and start_service)"},
        {"truncated JSON",
         {"rpcd", "call", "found"},
         "{\"a\": ",
         "the arguments on stdin are not valid JSON (unexpected end of data)"},
        {"not JSON",
         {"rpcd", "call", "found"},
         "found please",
         "the arguments on stdin are not valid JSON"},
        {"an array",
         {"rpcd", "call", "found"},
         "[1, 2]",
         "the arguments on stdin are not a JSON object"},
        {"a string",
         {"rpcd", "call", "start_service"},
         "\"x\"",
         "the arguments on stdin are not a JSON object"},
        {"two objects",
         {"rpcd", "call", "found"},
         "{} {}",
         "the arguments on stdin go on after the JSON object"},
        {"no mode", {"rpcd"}, "", "rpcd takes 'list' or 'call METHOD'"},
        {"call without a method", {"rpcd", "call"}, "", "rpcd takes 'list' or 'call METHOD'"},
        {"one word too many",
         {"rpcd", "call", "found", "x"},
         "",
         "rpcd takes 'list' or 'call METHOD'"},
    };
    std::string in = scratch("rpcd-args.json");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.label);
        write_file(in, r.input);
        // call() adds "rpcd call METHOD" by itself, and some rows are about those very words
        // missing or being too many, so the command line is put together here.
        std::vector<std::string> argv = {bin("mbus-scan")};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        RunResult res = run_process(argv, 20, in.c_str());
        // Status 2 is for a call that breaks the protocol, whereas a well-formed call that fails
        // ends with 1 and a JSON reply.
        EXPECT_EQ(res.status, 2);
        EXPECT_EQ(res.out, "");
        // Searching backwards from position 0 can match only there, so this asks whether stderr
        // starts with the text.
        EXPECT_EQ(res.err.rfind(std::string("mbus-scan: ") + r.error, 0), 0u) << res.err;
    }
    // No arguments at all is a call without arguments (as from a shell).
    make_db(volatile_db, "");
    RunResult empty = call(bin("mbus-scan"), "found", "");
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(parse_json(empty.out)["devices"], nlohmann::json::array());
}

TEST_F(MbusScanRpcd, StartServiceStartsTheServiceDetachedOnce)
{
    // The plugin execs the service itself; under qemu-user without binfmt_misc
    // an emulated process cannot exec another foreign binary.
    const char *emulator = std::getenv("RARU_EMULATOR");
    if (emulator && *emulator)
        GTEST_SKIP() << "the service cannot be exec'd from an emulated process";
    // With a service left over from an earlier test on the bus, the answer would be "already
    // running" and nothing would be started.
    ASSERT_TRUE(wait_for_object(false));
    std::string service = bin("zido_dava");
    setenv("RARU_SERVICE", service.c_str(), 1);
    // A descriptor the plugin inherits (as from rpcd) must not reach the service.
    int leak[2];
    // Plain pipe() sets no close-on-exec flag, so the plugin really inherits both ends. They share
    // one link text, so the text of one end serves to find either of them in the service.
    ASSERT_EQ(pipe(leak), 0);
    std::string leaked = fd_target(getpid(), leak[0]);
    // The "path" argument must have no effect: the message checked below names the program from
    // RARU_SERVICE, not /bin/sh.
    RunResult r = call(bin("mbus-scan-test"), "start_service", R"({"path": "/bin/sh"})");
    // Closed only after the call; closed earlier, there would have been nothing for the plugin to
    // inherit.
    close(leak[0]);
    close(leak[1]);
    // It returned without the service holding its output open.
    EXPECT_EQ(r.status, 0) << r.err;
    nlohmann::json j = parse_json(r.out);
    EXPECT_EQ(j["started"], true);
    // It answers once the service is on the bus.
    EXPECT_EQ(j["message"], "started " + service + "; raru_verive.scan is on the bus");
    EXPECT_FALSE(j.contains("error"));
    ASSERT_TRUE(object_present()) << "the service did not come up";

    std::vector<pid_t> pids = processes_of(service);
    ASSERT_EQ(pids.size(), 1u);
    pid_t pid = pids[0];
    // Field 4 is the parent, 6 the session and 7 the controlling terminal, where 0 means none.
    EXPECT_NE(stat_field(pid, 4), long(getpid())) << "not detached from the caller";
    EXPECT_NE(stat_field(pid, 6), long(getsid(0))) << "still in the caller's session";
    EXPECT_EQ(stat_field(pid, 7), 0) << "has a controlling terminal";
    for (int fd = 0; fd < 3; fd++) {
        EXPECT_EQ(fd_target(pid, fd), "/dev/null") << fd;
    }
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        // Skips "." and ".." and the three standard descriptors, which were checked above.
        if (e->d_name[0] != '.' && fd > 2) {
            EXPECT_NE(fd_target(pid, fd), leaked) << "descriptor " << fd << " came from the caller";
        }
    }
    closedir(d);
    char cwd[4096];
    // A failed readlink becomes an empty string and so fails the comparison. A daemon whose
    // working directory is "/" does not keep some other file system from being unmounted.
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof(cwd) - 1);
    EXPECT_EQ(std::string(cwd, size_t(n > 0 ? n : 0)), "/");

    // Present: nothing is started.
    RunResult again = call(bin("mbus-scan-test"), "start_service");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(parse_json(again.out),
              nlohmann::json({{"started", false},
                              {"message", "the scan service is already running (raru_verive.scan "
                                          "is on the bus)"}}));
    // The reply alone could be wrong, so the processes are counted as well.
    EXPECT_EQ(processes_of(service).size(), 1u);

    // SIGTERM only asks. The wait makes sure that the next test finds a bus without the service.
    kill(pid, SIGTERM);
    EXPECT_TRUE(wait_for_object(false));
}

TEST_F(MbusScanRpcd, StartServiceSaysWhatFailed)
{
    struct Row {
        const char *label;
        const char *service; // RARU_SERVICE for the test build
        std::vector<std::string> options;
        std::string error;
    };
    // The rows fail at different stages: running the program, reaching the bus, staying alive
    // until the object appears, and taking the lock. /bin/true can be executed, so the rows that
    // use it fail for another reason than a missing program. strerror supplies the system's text
    // because its wording differs between C libraries.
    const Row rows[] = {
        {"no such program",
         "/var/run/raru_verive/zido_dava",
         {},
         std::string("cannot start /var/run/raru_verive/zido_dava: ") + strerror(ENOENT)},
        {"not executable",
         "/etc/config/raru_verive",
         {},
         std::string("cannot start /etc/config/raru_verive: ") + strerror(EACCES)},
        {"no bus daemon",
         "/bin/true",
         {"-s", "/var/run/ubus/none.sock"},
         "cannot connect to the bus daemon at /var/run/ubus/none.sock: is ubusd running? (start "
         "it, or name its socket with -s SOCKET)"},
        // Started, but never on the bus: no "started" for a service that is not there.
        {"a program that ends at once",
         "/bin/true",
         {},
         "started /bin/true, but it ended before raru_verive.scan was on the bus (its log says "
         "why: syslog, ident zido_dava)"},
        {"the start lock is a link",
         "/bin/true",
         {},
         std::string("cannot start the scan service: cannot open /var/run/raru_verive-start.lock: ") +
             strerror(ELOOP)},
    };
    write_file("/etc/config/raru_verive", "config main 'main'\n");
    // Executing a file without any execute bit fails with EACCES even for root. The mode is set
    // here so that the row does not depend on how write_file creates files.
    chmod("/etc/config/raru_verive", 0644);
    const char *lock = "/var/run/raru_verive-start.lock";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.label);
        unlink(lock);
        if (std::string(r.label) == "the start lock is a link") {
            // The target does not exist. Opening the link with creation allowed would make it,
            // which the check after the loop would notice; refusing to follow a link gives ELOOP.
            ASSERT_EQ(symlink("/tmp/elsewhere.lock", lock), 0);
        }
        setenv("RARU_SERVICE", r.service, 1);
        RunResult res = call(bin("mbus-scan-test"), "start_service", "{}", r.options);
        EXPECT_EQ(res.status, 1);
        // "message" and "error" carry the same text, so a caller that shows only the message still
        // tells the user why.
        EXPECT_EQ(parse_json(res.out),
                  nlohmann::json({{"started", false}, {"message", r.error}, {"error", r.error}}));
    }
    EXPECT_FALSE(object_present());
    struct stat sb;
    EXPECT_NE(stat("/tmp/elsewhere.lock", &sb), 0) << "the link was followed";
    unlink(lock);
}

TEST_F(MbusScanRpcd, TheShippedBinaryRunsOnlyTheInstalledService)
{
    // RARU_SERVICE is a switch of the test build alone.
    if (access(MBUS_SCAN_INSTALLED_SERVICE, F_OK) == 0)
        GTEST_SKIP() << MBUS_SCAN_INSTALLED_SERVICE << " exists on this machine";
    // This names a service that could be started. If the shipped binary obeyed the variable, the
    // reply would not be an error and the object would appear on the bus.
    setenv("RARU_SERVICE", bin("zido_dava").c_str(), 1);
    RunResult r = call(bin("mbus-scan"), "start_service");
    EXPECT_EQ(r.status, 1);
    std::string error =
        std::string("cannot start ") + MBUS_SCAN_INSTALLED_SERVICE + ": " + strerror(ENOENT);
    EXPECT_EQ(parse_json(r.out),
              nlohmann::json({{"started", false}, {"message", error}, {"error", error}}));
    EXPECT_FALSE(object_present());
}

namespace
{

// A private, empty /usr/libexec/rpcd for the plugin, in the sandbox's own
// mount namespace: a tmpfs on the folder, or, where the folder does not
// exist, an overlay on its parent in which it is made.
bool private_plugin_folder(std::string &why)
{
    const char *dir = "/usr/libexec/rpcd";
    struct stat sb;
    if (stat(dir, &sb) != 0) {
        // An overlay needs its upper and work directories on the same file system, so both go
        // under one scratch folder. With /usr/libexec as the lower layer its contents stay
        // visible, and the new folder is written to the upper layer only.
        std::string base = scratch("libexec-overlay");
        mkdir(base.c_str(), 0755);
        mkdir((base + "/upper").c_str(), 0755);
        mkdir((base + "/work").c_str(), 0755);
        std::string opts =
            "lowerdir=/usr/libexec,upperdir=" + base + "/upper,workdir=" + base + "/work";
        // The results of the mkdir calls above are not looked at: a folder that is already there
        // does no harm, and one that is missing makes this mount fail.
        if (mount("overlay", "/usr/libexec", "overlay", 0, opts.c_str()) != 0 ||
            mkdir(dir, 0755) != 0) {
            why = std::string("cannot make ") + dir + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
        why = std::string("cannot mount a tmpfs on ") + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

// Through OpenWrt's own rpcd (from the prefix): rpcd loads the plugin from
// /usr/libexec/rpcd and the ubus tool calls it as any client would.
TEST_F(MbusScanRpcd, RealRpcdServesThePlugin)
{
    const char *prefix_env = std::getenv("RARU_OPENWRT_PREFIX");
    std::string prefix = prefix_env ? prefix_env : "";
    if (prefix.empty() || access((prefix + "/sbin/rpcd").c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs RARU_OPENWRT_PREFIX with OpenWrt's rpcd";
    std::string why;
    // Has to stop the test: without the private folder, the next lines would write into the
    // machine's own plugin folder.
    ASSERT_TRUE(private_plugin_folder(why)) << why;
    // The plugin has to be in place and executable before rpcd starts and looks through the
    // folder. The file's name becomes the name of the object on the bus.
    write_file("/usr/libexec/rpcd/raru_verive.devices", read_file(MBUS_SCAN_TEST_PLUGIN));
    chmod("/usr/libexec/rpcd/raru_verive.devices", 0755);
    const char *old_path = std::getenv("LD_LIBRARY_PATH");
    // Copied, because the setenv below may invalidate the text getenv returned. Afterwards
    // old_path serves only to tell whether the variable was set.
    std::string old_lib = old_path ? old_path : "";
    // The prefix comes first so that its libraries win. The colon is added only before an old
    // value, because the loader takes an empty entry as the current directory.
    std::string lib = prefix + "/lib" + (old_lib.empty() ? "" : ":" + old_lib);
    setenv("LD_LIBRARY_PATH", lib.c_str(), 1);
    // Set before rpcd starts, since the plugin gets its environment from rpcd and not from the
    // ubus tool.
    setenv("RARU_SERVICE", bin("zido_dava").c_str(), 1);
    pid_t rpcd = start_process({prefix + "/sbin/rpcd"});
    std::string ubus = prefix + "/bin/ubus";
    bool listed = false;
    // The tool exits with 0 only once the object is published. Besides the 10 ms pauses, each try
    // costs a run of the tool, so the whole wait can last longer than 5 s.
    for (int i = 0; i < 500 && !listed; i++) {
        listed = run_process({ubus, "list", "raru_verive.devices"}, 5).status == 0;
        if (!listed)
            usleep(10000);
    }
    ASSERT_TRUE(listed) << "rpcd did not publish raru_verive.devices";
    RunResult signature = run_process({ubus, "-v", "list", "raru_verive.devices"});
    // The tool shows argument types by name, so the 32 of the plugin's own list appears here as
    // "Integer".
    EXPECT_NE(signature.out.find("\"found\":{\"after\":\"Integer\"}"), std::string::npos)
        << signature.out;
    EXPECT_NE(signature.out.find("\"start_service\":{}"), std::string::npos) << signature.out;

    // found: what the plugin prints, nulls included, reaches the caller.
    make_db(volatile_db, "INSERT INTO found_devices VALUES(NULL, 1, '', 1);"
                         "INSERT INTO found_devices VALUES(NULL, 3, '12345601C5140007', 0);");
    RunResult found = run_process({ubus, "call", "raru_verive.devices", "found"});
    EXPECT_EQ(found.status, 0) << found.err;
    // Run directly, the plugin reads the same database, so any difference would come from the way
    // through rpcd and ubus.
    EXPECT_EQ(parse_json(found.out), parse_json(call(bin("mbus-scan"), "found").out));
    // "after" passes rpcd's policy as the 32-bit integer it declares.
    RunResult after = run_process({ubus, "call", "raru_verive.devices", "found", R"({"after":1})"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(parse_json(after.out)["after"], 1) << after.out;
    // The table holds keys 1 and 2, so only row 2 is left after 1.
    EXPECT_EQ(parse_json(after.out)["devices"].size(), 1u) << after.out;
    unlink(volatile_db);
    RunResult missing = run_process({ubus, "call", "raru_verive.devices", "found"});
    // Run directly, the plugin ends with 1 in this case, but the call over the bus succeeds. A
    // client learns of the failure only from "error" in the reply.
    EXPECT_EQ(missing.status, 0) << missing.err;
    EXPECT_NE(parse_json(missing.out)["error"].get<std::string>().find("there is no database"),
              std::string::npos)
        << missing.out;

    // start_service: started once, then found on the bus; rpcd's call ends
    // although the service keeps running.
    ASSERT_TRUE(wait_for_object(false));
    RunResult start = run_process({ubus, "call", "raru_verive.devices", "start_service"});
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(parse_json(start.out)["started"], true) << start.out;
    ASSERT_TRUE(wait_for_object(true));
    RunResult again = run_process({ubus, "call", "raru_verive.devices", "start_service"});
    EXPECT_EQ(parse_json(again.out)["started"], false) << again.out;

    // A method the plugin does not list never reaches it.
    RunResult bad = run_process({ubus, "call", "raru_verive.devices", "drop_table"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("Method not found"), std::string::npos) << bad.err;

    // The service is detached, so ending rpcd would not end it. Its pid is not in the reply and
    // has to be looked up by program.
    for (pid_t pid : processes_of(bin("zido_dava")))
        kill(pid, SIGTERM);
    EXPECT_TRUE(wait_for_object(false));
    end_process(rpcd);
    // Unset and empty are kept apart, so programs started by later tests see the variable exactly
    // as it was. SetUp takes care of RARU_SERVICE.
    if (old_path)
        setenv("LD_LIBRARY_PATH", old_lib.c_str(), 1);
    else
        unsetenv("LD_LIBRARY_PATH");
}

namespace
{

// `rounds` pairs of start_service calls made at the same moment by `call`,
// each pair on a bus without the service: exactly one of the two is told it
// started the service, the other that it is running, and one service runs.
void concurrent_starts(int rounds, const std::function<RunResult()> &call)
{
    const std::string service = bin("zido_dava");
    // Both replies are compared as whole objects, so an answer with an added "error" matches
    // neither of them.
    const nlohmann::json started = {
        {"started", true}, {"message", "started " + service + "; raru_verive.scan is on the bus"}};
    const nlohmann::json running = {
        {"started", false},
        {"message", "the scan service is already running (raru_verive.scan is on the bus)"}};
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Also covers the end of the round before, whose service was only sent its SIGTERM. On
        // failure this leaves the helper and ends the remaining rounds.
        ASSERT_TRUE(wait_for_object(false));
        RunResult answers[2];
        // Holds both callers until the second has arrived, then lets them go together. A latch
        // cannot be used twice, so every round has its own.
        std::latch go(2);
        std::thread first([&] {
            go.arrive_and_wait();
            // Each thread writes its own element, and the answers are read only after join, so
            // they need no lock.
            answers[0] = call();
        });
        go.arrive_and_wait();
        answers[1] = call();
        first.join();
        int told_started = 0;
        for (const RunResult &a : answers) {
            EXPECT_EQ(a.status, 0) << a.err;
            nlohmann::json j = parse_json(a.out);
            if (j == started)
                told_started++;
            else
                EXPECT_EQ(j, running);
        }
        // 0 would mean that nobody was told of the start, 2 that both claim it. The count of
        // processes below catches a second service that the replies do not admit.
        EXPECT_EQ(told_started, 1);
        EXPECT_TRUE(object_present()) << "an answer came before the service was on the bus";
        std::vector<pid_t> pids = processes_of(service);
        EXPECT_EQ(pids.size(), 1u);
        // Goes over all that were found, so a round that failed with two services does not leave
        // one behind for the next.
        for (pid_t pid : pids)
            kill(pid, SIGTERM);
    }
    // The loop waits only at the start of a round, so the last service is waited for here.
    EXPECT_TRUE(wait_for_object(false));
}

} // namespace

TEST_F(MbusScanRpcd, ConcurrentStartsAreToldTheTruth)
{
    const char *emulator = std::getenv("RARU_EMULATOR");
    if (emulator && *emulator)
        GTEST_SKIP() << "the service cannot be exec'd from an emulated process";
    setenv("RARU_SERVICE", bin("zido_dava").c_str(), 1);
    // Uses the test build, which obeys RARU_SERVICE. Both callers are children of this test, with
    // no daemon in between that could put the calls in order.
    concurrent_starts(20, [] { return call(bin("mbus-scan-test"), "start_service"); });
}

// The same through OpenWrt's own rpcd, which runs the two calls' plugins at once.
TEST_F(MbusScanRpcd, ConcurrentStartsThroughRealRpcdAreToldTheTruth)
{
    const char *prefix_env = std::getenv("RARU_OPENWRT_PREFIX");
    std::string prefix = prefix_env ? prefix_env : "";
    if (prefix.empty() || access((prefix + "/sbin/rpcd").c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs RARU_OPENWRT_PREFIX with OpenWrt's rpcd";
    std::string why;
    // Fails the test before anything is written when the folder could not be made private.
    ASSERT_TRUE(private_plugin_folder(why)) << why;
    write_file("/usr/libexec/rpcd/raru_verive.devices", read_file(MBUS_SCAN_TEST_PLUGIN));
    chmod("/usr/libexec/rpcd/raru_verive.devices", 0755);
    const char *old_path = std::getenv("LD_LIBRARY_PATH");
    std::string old_lib = old_path ? old_path : "";
    // Needed by rpcd and the ubus tool alike, so it stays set until all the rounds are over.
    setenv("LD_LIBRARY_PATH", (prefix + "/lib" + (old_lib.empty() ? "" : ":" + old_lib)).c_str(),
           1);
    setenv("RARU_SERVICE", bin("zido_dava").c_str(), 1);
    pid_t rpcd = start_process({prefix + "/sbin/rpcd"});
    std::string ubus = prefix + "/bin/ubus";
    bool listed = false;
    for (int i = 0; i < 500 && !listed; i++) {
        listed = run_process({ubus, "list", "raru_verive.devices"}, 5).status == 0;
        if (!listed)
            usleep(10000);
    }
    // Without the published object each call would fail for a reason that has nothing to do with
    // two starts at once.
    ASSERT_TRUE(listed) << "rpcd did not publish raru_verive.devices";
    // The callback runs on two threads at once; it only reads `ubus`, which outlives the call.
    concurrent_starts(
        20, [&] { return run_process({ubus, "call", "raru_verive.devices", "start_service"}); });
    // rpcd has to stay up through all the rounds and is ended only after the last service has left
    // the bus.
    end_process(rpcd);
    if (old_path)
        setenv("LD_LIBRARY_PATH", old_lib.c_str(), 1);
    else
        unsetenv("LD_LIBRARY_PATH");
}

TEST(MbusScanBinary, NeedsNoCppRuntime)
{
#ifdef MBUS_SCAN_SANITIZED
    GTEST_SKIP() << "the sanitizer runtimes need the C++ library";
#endif
    // mbus-scan as built, and the test build linked with --no-as-needed, so
    // that the check does not rest on the linker dropping unused libraries.
    for (const char *name : {"mbus-scan", "mbus-scan-test"}) {
        SCOPED_TRACE(name);
        // readelf -d lists the libraries an ELF file asks for itself, in lines such as "(NEEDED)
        // Shared library: [libc.so]", and not those that its libraries pull in.
        RunResult r = run_process({"/usr/bin/readelf", "-d", bin(name)});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string &out = r.out;
        // Guards the searches below, which would also succeed on empty output or on a file without
        // dynamic dependencies.
        EXPECT_NE(out.find("(NEEDED)"), std::string::npos) << out;
        // The bracket ties the match to the start of a library's name, and leaving the version out
        // catches every one: "[libstdc++" matches "[libstdc++.so.6]".
        for (const char *lib : {"libstdc++", "libm.so", "libgcc_s"})
            EXPECT_EQ(out.find(std::string("[") + lib), std::string::npos) << lib << "\n" << out;
    }
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The flags of GoogleTest, such as a filter, are already taken in at this point, so they apply
    // to the tests run in here. The result becomes the exit status of the program.
    return run_tests_on_bus();
}
