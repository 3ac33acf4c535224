#!/usr/bin/env python3
"""Writes the figures of bench/pages as the section "Pages during a search"
of bench/RESULTS.md, between its markers (replaced when there, else added at
the end), so that the rest of the file stays as bench/run wrote it.

    pages_report.py FIGURES RESULTS_MD
"""
import sys

BEGIN = "<!-- pages: begin -->"
RUNS = [(pages, mode) for pages in (1, 5) for mode in ("before", "after")]
END = "<!-- pages: end -->"


def load(path):
    figs = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            figs[key] = value
    return figs


def section(figs):
    runs = RUNS + ([(5, "browser")] if "pages_browser_5_wall_seconds" in figs else [])

    def f(mode, pages, key):
        return figs.get("pages_%s_%d_%s" % (mode, pages, key), "?")

    def num(mode, pages, key):
        try:
            return float(f(mode, pages, key))
        except ValueError:
            return float("nan")

    kind = f("before", 1, "kind")
    out = [BEGIN, "## Pages during a search", ""]
    out.append("`OPENWRT_PREFIX=... bench/pages` (%s, %s cores, %s, commit %s): one secondary search"
               % (figs.get("machine_cpu", "?"), figs.get("machine_cores", "?"),
                  figs.get("run_date", "?"), figs.get("run_commit", "?")))
    out.append("of a full 250-meter bus (`bench/search_bus.py %s`, 2400 baud, paced, response timeout" % kind)
    out.append("0 s) through OpenWrt's ubusd, rpcd and uhttpd, while page-like clients poll over")
    out.append("`POST /ubus` (`bench/pages_clients.py`), each with its own session and keep-alive")
    out.append("connections, the next poll of a kind only after the reply to the last and no sooner")
    out.append("than 500 ms after it was sent, as the page's `follow.js` does. The first page asks")
    out.append("`status` and the plugin's table before it starts the search; the others take it up as")
    out.append("the page's Refresh does (`status` and the plugin's whole table). Before: rounds of")
    out.append("`raru_verive.scan status` and the plugin's `raru_verive.devices found` (a shell and")
    out.append("`mbus-scan` per call, the whole table read) together, the plugin once more at the end,")
    out.append("as the page polled before. After: as `follow.js` polls now, one call of")
    out.append("`raru_verive.scan found` with `after` (the highest key held) a poll, the plugin once at")
    out.append("the end with `after`.")
    if any(mode == "browser" for _, mode in runs):
        out.append("Browser: 5 tabs of Debian's headless chromium on the page itself")
        out.append("(`bench/pages_browser.mjs`), each logged in with its own session; the first starts the")
        out.append("search with its button, the others press Refresh; a row counts as seen when it shows in")
        out.append("a tab's table (the delay leaves out rows found before a tab took the search up). The")
        out.append("tabs run without chromium's slowing of background tabs, so each polls as a page in view.")
    out.append("OpenWrt's `ubus subscribe raru_verive.scan` listens in all. The searches")
    out.append("run side by side, each in a sandbox of its own. CPU: utime + stime from /proc/PID/stat")
    out.append("over the search, in % of one core; rpcd's includes its plugin processes (it waits for")
    out.append("them). Delay: from the end of a meter's answer to the read on the line (the simulator's")
    out.append("transcript) to the first poll reply that holds its row, and to its line from")
    out.append("`ubus subscribe`.")
    out.append("")
    out.append("| pages | polling | search | rpcd | uhttpd | rpcd + uhttpd | ubusd | zido_dava | calls/s | failed calls | rows on every page |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for pages, mode in runs:
        both = num(mode, pages, "cpu_rpcd_percent") + num(mode, pages, "cpu_uhttpd_percent")
        out.append("| %d | %s | %s s, %s found | %s %% | %s %% | %.2f %% | %s %% | %s %% | %s | %s | %s |" % (
            pages, mode, f(mode, pages, "search_seconds"), f(mode, pages, "found"),
            f(mode, pages, "cpu_rpcd_percent"), f(mode, pages, "cpu_uhttpd_percent"), both,
            f(mode, pages, "cpu_ubusd_percent"), f(mode, pages, "cpu_zido_dava_percent"),
            f(mode, pages, "calls_per_second"), f(mode, pages, "errors"),
            f(mode, pages, "rows_seen")))
    out.append("")
    out.append("| pages | polling | find to row in a poll reply: median / p95 / max | find to subscriber: median / p95 / max |")
    out.append("|---|---|---|---|")
    for pages, mode in runs:
        out.append("| %d | %s | %s / %s / %s ms | %s / %s / %s ms |" % (
            pages, mode, f(mode, pages, "poll_delay_median_ms"), f(mode, pages, "poll_delay_p95_ms"),
            f(mode, pages, "poll_delay_max_ms"), f(mode, pages, "heard_delay_median_ms"),
            f(mode, pages, "heard_delay_p95_ms"), f(mode, pages, "heard_delay_max_ms")))
    out.append("")
    after5 = num("after", 5, "cpu_rpcd_percent") + num("after", 5, "cpu_uhttpd_percent")
    before5 = num("before", 5, "cpu_rpcd_percent") + num("before", 5, "cpu_uhttpd_percent")
    out.append("With 5 pages rpcd and uhttpd together used %.2f %% of a core before and %.2f %% after"
               % (before5, after5))
    out.append("(the goal: at most 1 %%): %s." % ("met" if after5 <= 1.0 else "not met"))
    if any(mode == "browser" for _, mode in runs):
        real5 = num("browser", 5, "cpu_rpcd_percent") + num("browser", 5, "cpu_uhttpd_percent")
        out.append("With 5 real pages in chromium: %.2f %% (%s)." % (real5, "met" if real5 <= 1.0 else "not met"))
    heard = max(num(mode, pages, "heard_delay_max_ms") for pages, mode in runs)
    out.append("The slowest find reached OpenWrt's `ubus subscribe` on OpenWrt's ubusd %.1f ms after it was"
               % heard)
    out.append("on the line (the goal: within 1 s): %s." % ("met" if heard <= 1000.0 else "not met"))
    walls = [num(mode, pages, "search_seconds") for pages, mode in runs]
    took = "%.0f s" % min(walls) if min(walls) == max(walls) else "%.0f to %.0f s" % (min(walls), max(walls))
    out.append("The search took %s in every run, before and after (the service's record of it, in" % took)
    out.append("whole seconds; the CPU is taken over what the pages saw of it: %s s)."
               % " / ".join(f(mode, pages, "wall_seconds") for pages, mode in runs))
    out.append("A poll reply shows a row about half a poll period after its find; a subscriber hears it")
    out.append("at once: what the subscriber's delay has beyond a few milliseconds is the search's own")
    out.append("quiet wait after each transaction (the line is drained for 33.8 ms before the row is")
    out.append("stored, see \"Secondary search of a full bus\").")
    out.append("")
    out.append("Failed calls (the page polls again):")
    out.append("")
    for pages, mode in runs:
        out.append("- %d %s: %s" % (pages, mode, f(mode, pages, "failures")))
    if any("devices.found [5]" in f(mode, pages, "failures") for pages, mode in runs):
        out.append("")
        out.append("Status 5 (no data) is rpcd's answer when it has read nothing of the plugin's")
        out.append("output: it closed the pipe first (the plugin then says \"cannot write the reply\").")
        out.append("Seen only with several plugin calls at once; with ten at once OpenWrt's rpcd of")
        out.append("this prefix also crashed (SIGSEGV) in a separate trial. Polling the service's own")
        out.append("`found` starts no plugin process during a search.")
    out.append(END)
    return "\n".join(out) + "\n"


def main():
    figs = load(sys.argv[1])
    path = sys.argv[2]
    try:
        text = open(path).read()
    except OSError:
        text = ""
    new = section(figs)
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        tail = rest.split(END, 1)[1].lstrip("\n")
        text = head + new + ("\n" + tail if tail else "")
    else:
        text = text.rstrip("\n") + "\n\n" + new
    with open(path, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
