// The service's notifications and its method found, seen from outside:
// ubusd, zido_dava and mbus-sim in the sandbox, heard by the ubus tool's
// subscribe, on this build's bus and on OpenWrt's own ubusd with its ubus
// tool. Every find is heard as it is stored, as the database holds it; a
// stalled subscriber holds up neither the scan nor the replies; found gives
// what the database gives.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "scan_fixture.h"
#include "support/project_binary.h"

namespace
{

using namespace harness;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Five meters: two share primary address 7, two idents hold letters' bytes.
const std::string bus = "meter primary=1 secondary=12345601C5140007 delay=5\n"
                        "meter primary=2 secondary=12345602C5140007 delay=5\n"
                        "meter primary=7 secondary=45120001B5151002 delay=5\n"
                        "meter primary=7 secondary=51000217B5151002 delay=6\n"
                        "meter primary=0 secondary=201044812D2C1B04 delay=5\n";

const std::string subscribed = "raru_verive.scan has subscribers";

// The bus daemon and ubus tool a case runs.
struct BusPair {
    std::string label;
    std::string ubusd;
    std::string ubus;
};

void PrintTo(const BusPair &pair, std::ostream *os)
{
    *os << pair.label;
}

// The build's own pair (OpenWrt's against OpenWrt's libraries), and OpenWrt's
// with a stand-in build when RARU_OPENWRT_PREFIX names it (else a case that
// says it is skipped).
std::vector<BusPair> bus_pairs()
{
    const char *prefix = getenv("RARU_OPENWRT_PREFIX");
    const std::string owrt = prefix ? prefix : "";
    if (!owrt.empty() && ubusd_bin() == owrt + "/sbin/ubusd")
        return {{"openwrt", ubusd_bin(), ubus_bin()}};
    return {{"this_build", ubusd_bin(), ubus_bin()},
            {"openwrt", owrt.empty() ? "" : owrt + "/sbin/ubusd",
             owrt.empty() ? "" : owrt + "/bin/ubus"}};
}

// `ubus subscribe` output: one line { "TYPE": {...} } per notification.
std::vector<std::pair<std::string, json>> notifications(const std::string &out)
{
    std::vector<std::pair<std::string, json>> got;
    for (const std::string &line : lines(out)) {
        json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.size() == 1)
            got.emplace_back(j.begin().key(), j.begin().value());
        else
            got.emplace_back("<unreadable>", json(line));
    }
    return got;
}

// Notes when each line of a growing file first appears (polled every
// millisecond), so that two files' lines can be put on one clock.
class Tail
{
  public:
    explicit Tail(std::vector<std::string> paths) : paths_(std::move(paths))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Tail()
    {
        stop_ = true;
        thread_.join();
    }
    // (line, when it was seen) of each file so far.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen(size_t file)
    {
        std::lock_guard<std::mutex> held(lock_);
        return seen_[file];
    }

  private:
    void run()
    {
        std::vector<size_t> done(paths_.size(), 0);
        while (!stop_) {
            for (size_t f = 0; f < paths_.size(); f++) {
                std::vector<std::string> now = lines(read_file(paths_[f]));
                // The last line may still be half written: wait for its end.
                const std::string text = read_file(paths_[f]);
                size_t complete = now.size() - (text.empty() || text.back() == '\n' ? 0 : 1);
                std::lock_guard<std::mutex> held(lock_);
                for (; done[f] < complete; done[f]++)
                    seen_[f].emplace_back(now[done[f]], std::chrono::steady_clock::now());
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    std::vector<std::string> paths_;
    std::mutex lock_;
    std::map<size_t, std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>>>
        seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Announced : public QuickLineFixture, public ::testing::WithParamInterface<BusPair>
{
  protected:
    void SetUp() override
    {
        if (GetParam().ubusd.empty())
            GTEST_SKIP() << "OpenWrt's ubusd and ubus: RARU_OPENWRT_PREFIX is not set";
        setenv("RARU_UBUSD", GetParam().ubusd.c_str(), 1);
        setenv("RARU_UBUS_CLI", GetParam().ubus.c_str(), 1);
        QuickLineFixture::SetUp();
        if (IsSkipped())
            return;
        start_sim(bus);
        start_service(120);
    }
    void TearDown() override
    {
        if (subscriber.pid > 0)
            stop(subscriber, SIGTERM);
        ScanFixture::TearDown();
    }

    Proc subscriber;

    // `ubus subscribe raru_verive.scan`, once the service knows of it. It
    // ignores SIGHUP: stopped for the stalled case, it was killed by one in
    // a few loaded whole runs (its exit status said so), which nothing of
    // the bus, the service or the tests sends; these cases are about the bus.
    void subscribe()
    {
        const size_t from = log().size();
        std::vector<std::string> words =
            project_binary::command({ubus_bin(), "subscribe", "raru_verive.scan"});
        words.insert(words.begin(), {"/bin/sh", "-c", "trap '' HUP; exec \"$@\"", "sh"});
        subscriber = spawn(words);
        ASSERT_TRUE(wait_log(subscribed, from)) << read_file(subscriber.err_path);
    }
    // The rows found gives, as a page reads them.
    json found(const std::string &args = "") const
    {
        Output r = call("found", args);
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out, nullptr, false);
    }
    // Until the subscriber has heard the end of a scan.
    std::vector<std::pair<std::string, json>> heard_until_end()
    {
        return heard_until_end_after(0);
    }
    // The same for the scan heard after the first `from` bytes of its output.
    std::vector<std::pair<std::string, json>> heard_until_end_after(size_t from)
    {
        const std::string end = "{ \"end\":";
        bool heard = false;
        for (int i = 0; i < 3000 && !heard; i++) {
            heard = read_file(subscriber.out_path).find(end, from) != std::string::npos;
            if (!heard)
                std::this_thread::sleep_for(10ms);
        }
        const std::string pid = std::to_string(subscriber.pid);
        EXPECT_TRUE(heard) << read_file(subscriber.out_path) << "\nits stderr:\n"
                           << read_file(subscriber.err_path) << "\nits state: "
                           << read_file("/proc/" + pid + "/stat") << "\nthe service's log:\n"
                           << log();
        return notifications(read_file(subscriber.out_path).substr(from));
    }
};

// The rows of a scan as the subscriber heard them: its "found" messages.
json rows_heard(const std::vector<std::pair<std::string, json>> &heard)
{
    json rows = json::array();
    for (const auto &h : heard)
        if (h.first == "found")
            rows.push_back(h.second);
    return rows;
}

TEST_P(Announced, ASubscriberHearsEachFindAsTheDatabaseHoldsIt)
{
    subscribe();
    Tail tail({transcript, subscriber.out_path});
    const size_t from = log().size();
    start_secondary("FFFFFFFFFFFFFFFF");
    wait_scan_end(from, "Ended secondary scan");
    auto heard = heard_until_end();

    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard.front().first, "start");
    EXPECT_EQ(heard.front().second["outcome"], "running");
    EXPECT_EQ(heard.back().first, "end");
    EXPECT_EQ(heard.back().second["outcome"], "complete");
    EXPECT_EQ(heard.back().second["found"], 5);
    EXPECT_EQ(heard.back().second["started"], heard.front().second["started"]);
    // Each find once, in the order stored, with the rows' own members and keys.
    json table = found()["devices"];
    EXPECT_EQ(rows_heard(heard), table);
    EXPECT_EQ(table.size(), 5u);
    // Progress only where it rose, and all of it before the end.
    double last = 0.0;
    for (const auto &h : heard) {
        if (h.first != "progress")
            continue;
        EXPECT_EQ(h.second["scan_type"], 2);
        EXPECT_GT(h.second["scan_progress"].get<double>(), last);
        last = h.second["scan_progress"].get<double>();
    }
    EXPECT_NEAR(last, 100.0, 1e-4);

    // The delay from each meter's read on the line to its row heard: a
    // figure for the log (the benchmark measures it under load).
    auto line_seen = tail.seen(0);
    auto heard_seen = tail.seen(1);
    double worst_ms = 0.0;
    for (const json &row : table) {
        const std::string s = row["secondary_address"];
        // The RSP_UD: 68 L L 68 C A 72, then the ident LSB first.
        const std::string ident = s.substr(6, 2) + " " + s.substr(4, 2) + " " + s.substr(2, 2) +
                                  " " + s.substr(0, 2);
        auto read = std::find_if(line_seen.begin(), line_seen.end(), [&](const auto &l) {
            return l.first.find(" TX 68 ") != std::string::npos &&
                   l.first.find(" 72 " + ident + " ") != std::string::npos;
        });
        auto told = std::find_if(heard_seen.begin(), heard_seen.end(), [&](const auto &l) {
            return l.first.find("\"secondary_address\":\"" + s + "\"") != std::string::npos;
        });
        ASSERT_NE(read, line_seen.end()) << s;
        ASSERT_NE(told, heard_seen.end()) << s;
        worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(told->second -
                                                                                read->second)
                                          .count());
    }
    std::cout << GetParam().label << ": the longest delay from a meter's answer on the line to "
              << "its row heard by ubus subscribe: " << worst_ms << " ms\n";
}

// A subscriber that reads nothing (stopped) holds up neither the search nor
// the replies to calls: the notifications are fire-and-forget. Once it reads
// again it gets them.
TEST_P(Announced, AStalledSubscriberHoldsUpNeitherTheScanNorTheReplies)
{
    subscribe();
    // The service's log shows that the daemon counts the subscriber; that the
    // subscriber has its answer and listens shows when it hears a scan. Only
    // then is stopping it a stalled subscriber rather than one subscribing.
    size_t from = log().size();
    start_primary(1, 1);
    wait_scan_end(from, "Ended primary scan");
    heard_until_end();
    const size_t heard_before = read_file(subscriber.out_path).size();
    ASSERT_EQ(kill(subscriber.pid, SIGSTOP), 0);
    from = log().size();
    start_secondary("FFFFFFFFFFFFFFFF");
    int answered = 0;
    for (int i = 0; i < 3000; i++) {
        Output s = call("status");
        ASSERT_EQ(s.status, 0) << "status unanswered while the subscriber is stopped: " << s.err;
        answered++;
        if (s.out.find("\"scan_type\": 0,") != std::string::npos)
            break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(wait_log("Ended secondary scan", from)) << log();
    EXPECT_EQ(found_rows().size(), 5u);
    EXPECT_EQ(found()["devices"].size(), 5u);
    EXPECT_GT(answered, 1);
    ASSERT_EQ(kill(subscriber.pid, SIGCONT), 0);
    auto heard = heard_until_end_after(heard_before);
    EXPECT_EQ(rows_heard(heard), found()["devices"]);
}

// The service's own shutdown stops the scan under way and says so.
TEST_P(Announced, TheShutdownAnnouncesTheScanItStopped)
{
    subscribe();
    start_primary(0, 250);
    ASSERT_TRUE(wait_for_text(subscriber.out_path, "{ \"found\":", 30s));
    EXPECT_EQ(stop(service, SIGTERM), 0);
    service.pid = -1;
    auto heard = heard_until_end();
    EXPECT_EQ(heard.back().second["outcome"], "stopped");
    EXPECT_EQ(heard.back().second["reason"], "the service was shut down during the scan");
}

// Nobody subscribes: the service sends no notification at all, as OpenWrt's
// ubus monitor sees every message on its daemon (the project's daemon has no
// monitor). Once someone subscribes, they are on the bus.
TEST_P(Announced, NothingIsSentWhileNobodySubscribes)
{
    if (GetParam().label != "openwrt")
        GTEST_SKIP() << "needs OpenWrt's ubusd and its ubus monitor";
    Proc monitor = spawn({ubus_bin(), "monitor"});
    // Each step is on the monitor's record once the status call after it is.
    int marks = 0;
    auto settle = [&] {
        const std::string mark = "\"method\":\"status\"";
        ++marks;
        for (int i = 0; i < 500; i++) {
            EXPECT_EQ(call("status").status, 0);
            std::string seen = read_file(monitor.out_path);
            size_t n = 0;
            for (size_t at = seen.find(mark); at != std::string::npos; at = seen.find(mark, at + 1))
                n++;
            // Each call shows twice: from the caller and to the service.
            if (n >= size_t(2 * marks))
                return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "ubus monitor shows nothing";
    };
    auto notifies = [&] {
        int n = 0;
        for (const std::string &line : lines(read_file(monitor.out_path)))
            n += line.find(" notify: ") != std::string::npos &&
                 line.find("\"method\":") != std::string::npos;
        return n;
    };
    settle();
    size_t from = log().size();
    start_primary(0, 3);
    wait_scan_end(from, "Ended primary scan");
    settle();
    EXPECT_EQ(notifies(), 0) << read_file(monitor.out_path);

    subscribe();
    from = log().size();
    start_primary(0, 3);
    wait_scan_end(from, "Ended primary scan");
    heard_until_end();
    settle();
    EXPECT_GT(notifies(), 0) << read_file(monitor.out_path);
    stop(monitor, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Buses, Announced, ::testing::ValuesIn(bus_pairs()),
                         [](const auto &info) { return info.param.label; });

class FoundMethod : public QuickLineFixture
{
  protected:
    void SetUp() override
    {
        QuickLineFixture::SetUp();
        if (IsSkipped())
            return;
        start_sim(bus);
        start_service(120);
    }
    json found(const std::string &args = "") const
    {
        Output r = call("found", args);
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out, nullptr, false);
    }
    // The rows as mbus-scan reads them from the database (the plugin's reader).
    static json database_rows()
    {
        Output r = run({bin("mbus-scan"), "--json", "list"});
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out, nullptr, false)["devices"];
    }
};

// After each kind of scan, found lists what the database holds, member for
// member as the plugin reads it; a key of the earlier scan gets all rows.
TEST_F(FoundMethod, ListsTheRowsTheDatabaseHoldsForBothScanKinds)
{
    size_t from = log().size();
    start_primary(0, 9);
    wait_scan_end(from, "Ended primary scan");
    json primary = found();
    EXPECT_EQ(primary["last_scan"]["type"], 1);
    EXPECT_EQ(primary["last_scan"]["outcome"], "complete");
    EXPECT_EQ(primary["after"], 0);
    EXPECT_EQ(primary["not_listed"], 0);
    ASSERT_EQ(primary["devices"].size(), 4u) << primary;
    EXPECT_EQ(primary["devices"], database_rows());
    EXPECT_EQ(primary["devices"][3]["primary_address"], 7);
    EXPECT_EQ(primary["devices"][3]["collision"], true);
    const int64_t second = primary["devices"][1]["id"];
    const int64_t last_primary = primary["devices"][3]["id"];
    json after = found("{\"after\":" + std::to_string(second) + "}");
    EXPECT_EQ(after["after"], second);
    ASSERT_EQ(after["devices"].size(), 2u);
    EXPECT_EQ(after["devices"][0], primary["devices"][2]);

    from = log().size();
    start_secondary("FFFFFFFFFFFFFFFF");
    wait_scan_end(from, "Ended secondary scan");
    json secondary = found("{\"after\":" + std::to_string(last_primary) + "}");
    EXPECT_EQ(secondary["after"], 0) << "a key of the earlier scan";
    EXPECT_EQ(secondary["last_scan"]["type"], 2);
    ASSERT_EQ(secondary["devices"].size(), 5u) << secondary;
    EXPECT_EQ(secondary["devices"], database_rows());
    EXPECT_GT(secondary["devices"][0]["id"].get<int64_t>(), last_primary);
    EXPECT_EQ(secondary["devices"][0]["manufacturer"], "EFE");
    EXPECT_EQ(secondary["devices"][0]["medium"], "water");
    json rest = found("{\"after\":" + secondary["devices"][2]["id"].dump() + "}");
    EXPECT_EQ(rest["devices"].size(), 2u);
}

} // namespace
