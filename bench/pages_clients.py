#!/usr/bin/env python3
"""Page-like clients of the web stack during one secondary search, and what
they cost and see: run by bench/pages inside tools/sandbox, with ubusd,
rpcd, uhttpd, mbus-sim and zido_dava already running.

    pages_clients.py MODE PAGES PORT TRANSCRIPT SUBSCRIBER_OUT PIDS OUT

MODE before: each page polls as the web page did before the service's
found: rounds of raru_verive.scan status and the plugin's
raru_verive.devices found sent together, the next round only after both
replies and no sooner than 500 ms after the last was sent, and the plugin
once more at the end.
MODE after: each page polls as the page's follow.js does now: rounds of one
call, raru_verive.scan found with "after" the highest key of the rows it
holds (its rows start over when the reply's "after" is not the key sent or
its last_scan is of another scan; rows the service does not hold,
"not_listed", from the plugin's found with "after"), and at the end the
plugin's found once with "after".

In both, as the page does, the first page asks status and the plugin's
found (the whole table, for the keys of the search before) before it starts
the search, and each other page, opened before the search, takes the search
up as the page's Refresh does: status and the plugin's found (the whole
table) together, then follows it.

The first page starts the search (start_secondary over POST /ubus). PIDS is
a file of "name pid" lines (rpcd, uhttpd, ubusd, zido_dava): their CPU time
(utime + stime, and for rpcd also that of its plugin processes, which it
waits for) over the search is recorded. The delay from a meter's find on
the bus (the end of its answer to the read, from the simulator's
transcript) to its row in a page's poll reply and to the subscriber's line
(SUBSCRIBER_OUT: the output of `ubus subscribe raru_verive.scan`) is
recorded too. Writes "key value" lines to OUT. Figures only.
"""
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

POLL_S = 0.5
MIN_GAP_S = 0.1
BYTE_S = 11.0 / 2400          # one byte on the line at 2400 baud
TICK = os.sysconf("SC_CLK_TCK")
SESSION0 = "0" * 32


class Page:
    """One browser tab: its own session and keep-alive connections."""

    def __init__(self, port, index):
        self.port = port
        self.index = index
        self.sid = None
        self.seen = {}          # secondary address -> when its row was first seen
        self.taken_up = 0.0     # when it followed the search (rows found before came all at once)
        self.calls = 0
        self.errors = 0
        self.error_kinds = {}
        self.lock = threading.Lock()

    def call(self, conn, obj, method, args=None):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call",
                           "params": [self.sid or SESSION0, obj, method, args or {}]})
        conn.request("POST", "/ubus", body, {"Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
        with self.lock:
            self.calls += 1
        result = reply.get("result")
        if not result or result[0] != 0:
            with self.lock:
                self.errors += 1
                key = "%s.%s %s" % (obj, method, json.dumps(reply.get("error") or result))
                self.error_kinds[key] = self.error_kinds.get(key, 0) + 1
            return None
        data = result[1] if len(result) > 1 else {}
        if isinstance(data, dict) and "error" in data and obj == "raru_verive.devices":
            with self.lock:
                self.errors += 1
                key = "%s.%s %s" % (obj, method, data["error"])
                self.error_kinds[key] = self.error_kinds.get(key, 0) + 1
        return data

    def connect(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)

    def login(self):
        conn = self.connect()
        r = self.call(conn, "session", "login", {"username": "admin", "password": "admin"})
        self.sid = r["ubus_rpc_session"]
        conn.close()

    def note_rows(self, devices):
        now = time.monotonic()
        with self.lock:
            for d in devices or []:
                self.seen.setdefault(d.get("secondary_address", ""), now)


def paced(loop_body, stop):
    """Runs loop_body about every POLL_S, never before its reply, until stop."""
    while not stop.is_set():
        sent = time.monotonic()
        loop_body()
        time.sleep(max(MIN_GAP_S, POLL_S - (time.monotonic() - sent)))


def together(*calls):
    """Runs the calls at once (each on its own connection), as the page's
    Promise.all does, and returns their results in order."""
    results = [None] * len(calls)

    def run(i):
        results[i] = calls[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(1, len(calls))]
    for t in threads:
        t.start()
    run(0)
    for t in threads:
        t.join()
    return results


def ended(r):
    last = (r or {}).get("last_scan") or {}
    return r is not None and r.get("scan_type") == 0 and last.get("outcome") not in (None, "running")


def page_before(page, conns, stop, done):
    conn_status, conn_found = conns

    def status():
        r = page.call(conn_status, "raru_verive.scan", "status")
        if ended(r):
            done.set()

    def found():
        r = page.call(conn_found, "raru_verive.devices", "found")
        if r:
            page.note_rows(r.get("devices"))

    paced(lambda: together(status, found), stop)
    found()  # once more at the end, as the page did


def scan_of(last):
    last = last or {}
    return json.dumps([last.get(k) for k in ("type", "started", "mask", "addr_start", "addr_stop")]) \
        if last.get("started") else ""


class Held:
    """The rows a page holds, as follow.js keeps them."""

    def __init__(self, rows, last_scan):
        self.ids = [d["id"] for d in rows or []]
        self.scan = scan_of(last_scan)

    def after(self):
        return max(self.ids) if self.ids else 0

    def take(self, page, data, sent):
        """The reply of a found asked with `sent`; False: ask again from 0."""
        scan = scan_of(data.get("last_scan"))
        if scan and self.scan and scan != self.scan:
            self.scan = scan
            self.ids = []
            if sent > 0 and data.get("after") == sent:
                return False
        if scan:
            self.scan = scan
        if data.get("error"):
            return True
        rows = data.get("devices") or []
        if sent > 0 and data.get("after") == sent:
            self.ids += [d["id"] for d in rows if d["id"] > sent]
        else:
            self.ids = [d["id"] for d in rows]
        page.note_rows(rows)
        return True


def found_after(page, conn, held, obj):
    sent = held.after()
    r = page.call(conn, obj, "found", {"after": sent})
    if r is not None and isinstance(r.get("devices"), list) and not held.take(page, r, sent):
        r = page.call(conn, obj, "found", {"after": 0})
        if r is not None and isinstance(r.get("devices"), list):
            held.take(page, r, 0)
    return r


def page_after(page, conns, stop, done, held):
    conn = conns[0]

    def poll():
        r = found_after(page, conn, held, "raru_verive.scan")
        if r is None:
            return
        if isinstance(r.get("devices"), list) and r.get("not_listed", 0) > 0:
            found_after(page, conn, held, "raru_verive.devices")
        if ended(r):
            done.set()

    paced(poll, stop)
    # The plugin once at the end, for what the page may lack.
    found_after(page, conn, held, "raru_verive.devices")


def refresh(page, conns):
    """Status and the plugin's whole table together, as the page's Refresh."""
    _, found = together(lambda: page.call(conns[0], "raru_verive.scan", "status"),
                        lambda: page.call(conns[1], "raru_verive.devices", "found"))
    found = found or {}
    page.note_rows(found.get("devices"))
    return Held(found.get("devices"), found.get("last_scan"))


def cpu_ticks(pid, with_children):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields after the name: state is [0]; utime [11], stime [12], cutime [13], cstime [14].
    ticks = int(fields[11]) + int(fields[12])
    if with_children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks


def tail_lines(path, into, stop):
    """Appends (line, time first seen) of a growing file until stop."""
    done = 0
    while not stop.is_set():
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            text = ""
        complete = text.split("\n")[:-1]
        now = time.monotonic()
        for line in complete[done:]:
            into.append((line, now))
        done = len(complete)
        time.sleep(0.002)


def finds_on_the_line(transcript):
    """secondary address -> the transcript time (s) at which its answer to a
    read had reached the master, and the clock offset (seen - written) of the
    earliest-seen line, the transcript's own clock being the simulator's."""
    answer = re.compile(r"^(\d+\.\d+) TX 68 (..) .. 68 (..) (..) 72 (..) (..) (..) (..) (..) (..) (..) (..)")
    found = {}
    for line, _ in transcript:
        m = answer.match(line)
        if not m:
            continue
        length = int(m.group(2), 16) + 6
        ident = m.group(8) + m.group(7) + m.group(6) + m.group(5)
        secondary = ident + m.group(9) + m.group(10) + m.group(11) + m.group(12)
        found.setdefault(secondary, float(m.group(1)) / 1000.0 + length * BYTE_S)
    offset = min(seen - float(line.split(" ", 1)[0]) / 1000.0
                 for line, seen in transcript if re.match(r"^\d+\.\d+ ", line))
    return found, offset


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def client_pages(mode, pages_n, port, pids):
    """Page-like clients (MODE before or after) during the search."""
    pages = [Page(port, i) for i in range(pages_n)]
    for p in pages:
        p.login()
    conns = [(p.connect(), p.connect()) for p in pages]
    # The first page: status and the table before its start (on a fresh
    # gateway there is none yet: no failure), then the start.
    pages[0].call(conns[0][0], "raru_verive.scan", "status")
    pages[0].call(conns[0][1], "raru_verive.devices", "found")
    pages[0].errors, pages[0].error_kinds, pages[0].calls = 0, {}, 0
    before = {name: cpu_ticks(pid, name == "rpcd") for name, pid in pids.items()}
    started = time.monotonic()
    r = pages[0].call(conns[0][0], "raru_verive.scan", "start_secondary", {"mask": "FFFFFFFFFFFFFFFF"})
    if not r or r.get("error") != 0:
        raise SystemExit("pages: the search did not start: %r" % r)
    stop, done = threading.Event(), threading.Event()

    def follow(i):
        # The first page follows from no rows; the others take it up.
        held = Held([], None) if i == 0 else refresh(pages[i], conns[i])
        if mode == "before":
            page_before(pages[i], conns[i], stop, done)
        else:
            page_after(pages[i], conns[i], stop, done, held)

    threads = [threading.Thread(target=follow, args=(i,)) for i in range(pages_n)]
    for t in threads:
        t.start()
    done.wait(3600)
    ended_at = time.monotonic()
    stop.set()
    for t in threads:
        t.join()
    after = {name: cpu_ticks(pid, name == "rpcd") for name, pid in pids.items()}
    return pages, before, after, started, ended_at


def browser_pages(pages_n, port, pids):
    """Real pages (bench/pages_browser.mjs in headless chromium) during the
    search: their rows' first showing, in this clock."""
    driver = subprocess.Popen(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages_browser.mjs"),
                               str(pages_n), "http://127.0.0.1:%d/raru_verive/" % port],
                              stdout=subprocess.PIPE, text=True)
    lines = {}
    before = after = None
    started = ended_at = 0.0
    for line in driver.stdout:
        key, _, value = line.rstrip("\n").partition(" ")
        if key == "ready":
            before = {name: cpu_ticks(pid, name == "rpcd") for name, pid in pids.items()}
            started = time.monotonic()
        elif key == "ended":
            after = {name: cpu_ticks(pid, name == "rpcd") for name, pid in pids.items()}
            ended_at = time.monotonic()
        else:
            lines[key] = value
    if driver.wait() != 0 or before is None or after is None or "seen" not in lines:
        raise SystemExit("pages: the browser's pages failed")
    wall_to_mono = time.time() - time.monotonic()
    pages = []
    taken = json.loads(lines.get("taken", "[]"))
    for i, first in enumerate(json.loads(lines["seen"])):
        p = Page(port, i)
        p.seen = {a: ms / 1000.0 - wall_to_mono for a, ms in first.items()}
        # Rows found before a tab took the search up came with its Refresh.
        p.taken_up = taken[i] / 1000.0 - wall_to_mono if i < len(taken) else 0.0
        pages.append(p)
    pages[0].calls = int(lines.get("calls", "0"))
    for text in json.loads(lines.get("alerts", "[]")):
        pages[0].errors += 1
        pages[0].error_kinds["page alert: " + text] = 1
    return pages, before, after, started, ended_at


def main():
    mode, pages_n, port, transcript_path, subscriber_path, pids_path, out_path = sys.argv[1:8]
    pages_n, port = int(pages_n), int(port)
    pids = dict(line.split() for line in open(pids_path) if line.strip())
    pids = {k: int(v) for k, v in pids.items()}
    stop_tail = threading.Event()
    transcript, heard = [], []
    tails = [threading.Thread(target=tail_lines, args=(transcript_path, transcript, stop_tail)),
             threading.Thread(target=tail_lines, args=(subscriber_path, heard, stop_tail))]
    for t in tails:
        t.start()

    if mode == "browser":
        pages, before, after, started, ended_at = browser_pages(pages_n, port, pids)
    else:
        pages, before, after, started, ended_at = client_pages(mode, pages_n, port, pids)
    time.sleep(0.2)
    stop_tail.set()
    for t in tails:
        t.join()

    wall = ended_at - started
    figs = {"wall_seconds": "%.1f" % wall}
    for name in pids:
        figs["cpu_%s_percent" % name] = "%.3f" % (100.0 * (after[name] - before[name]) / TICK / wall)
    figs["calls_per_second"] = "%.1f" % (sum(p.calls for p in pages) / wall)
    figs["errors"] = sum(p.errors for p in pages)
    kinds = {}
    for p in pages:
        for k, n in p.error_kinds.items():
            kinds[k] = kinds.get(k, 0) + n
    figs["failures"] = "; ".join("%d x %s" % (n, k) for k, n in sorted(kinds.items())) or "none"

    on_line, offset = finds_on_the_line(transcript)
    figs["finds"] = len(on_line)
    poll_delays, heard_delays = [], []
    for p in pages:
        for secondary, seen in p.seen.items():
            if secondary in on_line and on_line[secondary] + offset >= p.taken_up:
                poll_delays.append(seen - (on_line[secondary] + offset))
    first_heard = {}
    for line, seen in heard:
        m = re.search(r'"found": \{.*"secondary_address":"([0-9A-F]{16})"', line)
        if m:
            first_heard.setdefault(m.group(1), seen)
    for secondary, seen in first_heard.items():
        if secondary in on_line:
            heard_delays.append(seen - (on_line[secondary] + offset))
    figs["rows_seen"] = min(len(p.seen) for p in pages)
    figs["rows_heard"] = len(first_heard)
    for key, values in (("poll", poll_delays), ("heard", heard_delays)):
        ms = [1000.0 * v for v in values]
        figs["%s_delay_median_ms" % key] = "%.1f" % (statistics.median(ms) if ms else float("nan"))
        figs["%s_delay_p95_ms" % key] = "%.1f" % percentile(ms, 95)
        figs["%s_delay_max_ms" % key] = "%.1f" % (max(ms) if ms else float("nan"))
    with open(out_path, "w") as f:
        for k, v in figs.items():
            f.write("%s %s\n" % (k, v))
    return 0


if __name__ == "__main__":
    sys.exit(main())
