#!/usr/bin/env python3
"""Page-like clients of the web stack during one secondary search, and what
they cost and see: run by bench/pages inside tools/sandbox, with ubusd,
rpcd, uhttpd, mbus-sim and zido_dava already running.

    pages_clients.py MODE PAGES PORT TRANSCRIPT SUBSCRIBER_OUT PIDS OUT

MODE before: each page polls as the web page does today: raru_verive.scan
status and the plugin's raru_verive.devices found, each about twice a
second (the next poll of a kind only after the reply to the last, and no
sooner than 500 ms after it was sent), and the plugin once more at the end.
MODE after: each page polls raru_verive.scan found with "after" (one call a
poll, the rows it lacks) and asks the plugin's found once at the end, with
"after" set to what it has.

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


def page_before(page, stop, done):
    conn_status, conn_found = page.connect(), page.connect()

    def status():
        r = page.call(conn_status, "raru_verive.scan", "status")
        last = (r or {}).get("last_scan") or {}
        if r is not None and r.get("scan_type") == 0 and last.get("outcome") not in (None, "running"):
            done.set()

    def found():
        r = page.call(conn_found, "raru_verive.devices", "found")
        if r:
            page.note_rows(r.get("devices"))

    threads = [threading.Thread(target=paced, args=(status, stop)),
               threading.Thread(target=paced, args=(found, stop))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    found()  # once more at the end, as the page does


def page_after(page, stop, done):
    conn = page.connect()
    state = {"after": 0, "started": None, "keys": 0}

    def poll():
        r = page.call(conn, "raru_verive.scan", "found", {"after": state["after"]})
        if r is None or "devices" not in r:
            return
        last = r.get("last_scan") or {}
        if r.get("after") != state["after"] or last.get("started") != state["started"]:
            state["started"] = last.get("started")
            state["keys"] = 0
        page.note_rows(r["devices"])
        state["keys"] += len(r["devices"])
        if r["devices"]:
            state["after"] = r["devices"][-1]["id"]
        if r.get("scan_type") == 0 and last.get("outcome") not in (None, "running"):
            done.set()

    paced(poll, stop)
    # The plugin once at the end, for what the page may lack.
    page.call(conn, "raru_verive.devices", "found", {"after": state["after"]})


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

    pages = [Page(port, i) for i in range(pages_n)]
    for p in pages:
        p.login()
    starter = pages[0].connect()
    before = {name: cpu_ticks(pid, name == "rpcd") for name, pid in pids.items()}
    started = time.monotonic()
    r = pages[0].call(starter, "raru_verive.scan", "start_secondary", {"mask": "FFFFFFFFFFFFFFFF"})
    if not r or r.get("error") != 0:
        print("pages: the search did not start: %r" % r, file=sys.stderr)
        return 1
    stop, done = threading.Event(), threading.Event()
    body = page_before if mode == "before" else page_after
    threads = [threading.Thread(target=body, args=(p, stop, done)) for p in pages]
    for t in threads:
        t.start()
    done.wait(3600)
    ended = time.monotonic()
    stop.set()
    for t in threads:
        t.join()
    after = {name: cpu_ticks(pid, name == "rpcd") for name, pid in pids.items()}
    time.sleep(0.2)
    stop_tail.set()
    for t in tails:
        t.join()

    wall = ended - started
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
            if secondary in on_line:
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
