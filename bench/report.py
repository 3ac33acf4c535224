#!/usr/bin/env python3
"""Turns the "key value" figures of bench/run into bench/RESULTS.md.

Scan costs are set against two references at 2400 baud, 11 bits per byte:
  - the least time the protocol allows: the request on the wire, the answer
    window (a slave may start answering up to 330 bit times + 50 ms after the
    request; only when that has passed is an address known to be silent or
    single), and the answer on the wire;
  - the time the configuration imposes: the receiver polls in 100 ms steps
    and gives up at the first step at which the silence has lasted the
    response timeout; every transaction ends with a 2 ms pause.
"""
import math
import sys

BAUD = 2400
BIT_MS = 1000.0 / BAUD
BYTE_MS = 11 * BIT_MS
PING_MS = 5 * BYTE_MS           # SND_NKE, 10 40 A CS 16
SELECT_MS = 17 * BYTE_MS        # SND_UD with CI 52h and the 8-byte mask
WINDOW_MS = 330 * BIT_MS + 50   # latest start of an answer after the request
EARLIEST_MS = 11 * BIT_MS       # earliest start of an answer
ACK_MS = BYTE_MS                # E5
RSP_UD_MS = 27 * BYTE_MS        # the simulator's RSP_UD: fixed header, no records
READ_MS = PING_MS + EARLIEST_MS + RSP_UD_MS  # REQ_UD2 to 253 and its answer
POLL_MS = 100
PAUSE_MS = 2
QUIET_AFTER_MS = 33 * BIT_MS + 20  # the drain after every transaction
SIM_DELAY_MS = 5                # answer delay of the meters of the full bus


def poll_wait(timeout_ms):
    """How long a receive with no answer lasts under the receiver's polling."""
    return max(POLL_MS, math.ceil(timeout_ms / POLL_MS) * POLL_MS)


def load(path):
    figs = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            if key:
                figs[key] = value
    return figs


def num(figs, key):
    try:
        return float(figs[key])
    except (KeyError, ValueError):
        return float("nan")


def kb(value):
    return "%.1f kB" % (value / 1000.0)


def main():
    figs = load(sys.argv[1])
    out_path = sys.argv[2]
    lines = []
    w = lines.append

    w("# Benchmark results")
    w("")
    w("Figures of one run of `bench/run` (builds in `build/` and `build-minsize/`, measures")
    w("inside `tools/sandbox`). Nothing here passes or fails; rerun the command to refresh.")
    w("")
    w("| machine | |")
    w("|---|---|")
    for key, label in [("machine_cpu", "CPU"), ("machine_cores", "cores"),
                       ("machine_memory_gib", "memory (GiB)"), ("machine_kernel", "kernel"),
                       ("machine_os", "system"), ("machine_compiler", "compiler"),
                       ("machine_sqlite", "SQLite"), ("run_date", "date"),
                       ("run_commit", "commit")]:
        w("| %s | %s |" % (label, figs.get(key, "?")))
    w("")
    w("Command: `bench/run`")
    w("")

    # Scan cost.
    w("## Scan cost on a paced bus at 2400 baud")
    w("")
    w("`mbus-sim` paces every byte at 11 bits per byte and answers a request only after")
    w("the request's own time on the wire. The service runs with the default even parity")
    w("(a pseudo-terminal drops the parity flag, which the service accepts) and the")
    w("response timeout shown.")
    w("Protocol bound: request on the wire + answer window (%.1f ms: 330 bit times + 50 ms)"
      % WINDOW_MS)
    w("+ answer on the wire; configured bound: what the receiver's 100 ms polling, the")
    w("timeout, the drain's quiet %.1f ms after every transaction (33 bit times + 20 ms)"
      % QUIET_AFTER_MS)
    w("and the 2 ms pause impose. Ratio = measured / bound.")
    w("")
    w("| work | timeout | measured per item | protocol bound | ratio | configured bound | ratio |")
    w("|---|---|---|---|---|---|---|")

    def row(label, timeout_s, seconds, items, bound_ms, imposed_ms, note=""):
        per = seconds * 1000.0 / items if items else float("nan")
        w("| %s | %d s | %.1f ms | %.1f ms%s | %.2f | %.1f ms | %.2f |"
          % (label, timeout_s, per, bound_ms, note, per / bound_ms, imposed_ms, per / imposed_ms))

    empty_bound = PING_MS + WINDOW_MS
    for t in (0, 1):
        key = "primary_empty_t%d_" % t
        row("primary, empty address (%d addresses)" % num(figs, key + "addresses"), t,
            num(figs, key + "scan_seconds"), num(figs, key + "addresses"), empty_bound,
            poll_wait(t * 1000) + QUIET_AFTER_MS + PAUSE_MS)
    full_answer = PING_MS + SIM_DELAY_MS + ACK_MS
    row("primary, one meter per address (%d addresses)" % num(figs, "primary_full_t0_addresses"), 0,
        num(figs, "primary_full_t0_scan_seconds"), num(figs, "primary_full_t0_addresses"),
        empty_bound, full_answer + poll_wait(0) + QUIET_AFTER_MS + PAUSE_MS, " (window)")
    w("| ... same, bound without waiting out the window | | | %.1f ms | %.2f | | |"
      % (PING_MS + EARLIEST_MS + ACK_MS,
         num(figs, "primary_full_t0_scan_seconds") * 1000.0 / num(figs, "primary_full_t0_addresses")
         / (PING_MS + EARLIEST_MS + ACK_MS)))
    probe_bound = SELECT_MS + WINDOW_MS
    for t in (0, 1):
        key = "secondary_empty_t%d_" % t
        row("secondary, silent probe (%d probes)" % num(figs, key + "probes"), t,
            num(figs, key + "scan_seconds"), num(figs, key + "probes"), probe_bound,
            poll_wait(t * 1000) + QUIET_AFTER_MS + PAUSE_MS)
    probes = num(figs, "secondary_demo_t0_probes")
    found = num(figs, "secondary_demo_t0_found")
    demo_seconds = num(figs, "secondary_demo_t0_scan_seconds")
    demo_bound = probes * probe_bound + found * READ_MS
    w("| secondary, the demo bus (%d probes, %d meters read) | 0 s | %.1f ms per probe | %.1f ms | %.2f | | |"
      % (probes, found, demo_seconds * 1000.0 / probes, demo_bound / probes,
         demo_seconds * 1000.0 / demo_bound))
    w("")
    w("With a timeout of 0 s the service gives up on an address after its first 100 ms poll,")
    w("which starts when the request is written, not when it has left the wire: faster than")
    w("the protocol's window (ratio below 1), at the price that a meter answering late in")
    w("the window is missed (a 17-byte selection alone takes %.0f ms at 2400 baud). With" % SELECT_MS)
    w("1 s it waits about the timeout per silent item, several times the protocol's bound.")
    w("A whole primary scan (251 addresses) costs about 251 x the per-address figure.")
    w("")

    # The search of a full bus.
    if "search_random_probes" in figs:
        w("## Secondary search of a full bus (250 meters at primary 0, 2400 baud, paced)")
        w("")
        w("`bench/search` runs one search under FFFFFFFFFFFFFFFF through the service, response")
        w("timeout 0 s, on 250 meters whose acknowledgements queue back to back: random idents,")
        w("and five deliveries of 50 consecutive serial numbers (clustered). Least probes: what a")
        w("digit-by-digit search of that bus needs at the least (`bench/search_bus.py`: ten per")
        w("ident position it visits, one visit at the start and one under each digit that more")
        w("than one meter shares). Configured bound: what the pacing and the configured waits")
        w("allow: per silent probe the receiver's 100 ms poll, the drain's quiet %.1f ms after"
          % QUIET_AFTER_MS)
        w("the transaction and the 2 ms pause; per collision the selection and its queued")
        w("acknowledgements on the wire and the 100 ms of listening for more; per meter the")
        w("selection, its acknowledgement, 100 ms of listening, REQ_UD2 and RSP_UD on the wire.")
        w("Protocol bound: per probe the selection + the answer window (%.1f ms), per meter"
          % WINDOW_MS)
        w("REQ_UD2 + RSP_UD. Line busy: every byte either way at 11 bits.")
        w("")
        bounds = {}
        w("| bus | found | probes sent | least probes | reads | repeats | wall time | configured bound | ratio | protocol bound | ratio | line busy |")
        w("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for kind in ("random", "clustered"):
            k = "search_%s_" % kind
            probes, reads = num(figs, k + "probes"), num(figs, k + "reads")
            collisions = num(figs, k + "least_collisions")
            answers = num(figs, k + "collision_answers")
            silent = probes - reads - collisions
            per_silent = POLL_MS + QUIET_AFTER_MS + PAUSE_MS
            per_read = SELECT_MS + ACK_MS + POLL_MS + PING_MS + RSP_UD_MS + QUIET_AFTER_MS + PAUSE_MS
            per_collision = SELECT_MS + POLL_MS + QUIET_AFTER_MS + PAUSE_MS
            configured = (silent * per_silent + reads * per_read + collisions * per_collision
                          + answers * ACK_MS) / 1000.0
            protocol = (probes * (SELECT_MS + WINDOW_MS) + reads * READ_MS) / 1000.0
            busy = (num(figs, k + "bytes_sent") + num(figs, k + "bytes_answered")) * BYTE_MS / 1000.0
            wall = num(figs, k + "scan_seconds")
            bounds[kind] = configured
            w("| %s | %d of %d | %d | %d | %d | %d | %.1f s | %.1f s | %.2f | %.1f s | %.2f | %.1f s |"
              % (kind, num(figs, k + "found"), num(figs, k + "meters"), probes,
                 num(figs, k + "least_probes"), reads, num(figs, k + "repeats"), wall, configured,
                 wall / configured, protocol, wall / protocol, busy))
        w("")
        extra = [num(figs, "search_%s_probes" % k) - num(figs, "search_%s_least_probes" % k)
                 for k in ("random", "clustered")]
        if extra == [0, 0]:
            w("Both searches send exactly the probes their bus needs: no answer is read by the")
            w("wrong probe, so no collision is false and no probe is repeated.")
        else:
            w("The searches send %d and %d probes more than their bus needs (repeats of late"
              % tuple(extra))
            w("answers, collisions probed again).")
        w("What the wall time has beyond the configured bound is the work of each transaction")
        w("and of the processes around it, %.1f ms per probe on average. Below the protocol's"
          % (1000.0 * sum(num(figs, "search_%s_scan_seconds" % k) - bounds[k]
                          for k in ("random", "clustered"))
             / sum(num(figs, "search_%s_probes" % k) for k in ("random", "clustered"))))
        w("bound (ratio under 1) because a timeout of 0 s gives up on a silent probe after 100 ms,")
        w("before the answer window has closed; a real installation's timeout of 1 s or more")
        w("costs about that per silent probe instead.")
        w("")

    # Transaction overhead.
    w("## Overhead of one transaction (unpaced simulator)")
    w("")
    w("`com_connect` + `com_disconnect` as the scans call them around every ping or probe")
    w("(link lock, serial-filter file, open, speed, two termios updates, close, 2 ms pause),")
    w("%d rounds, with no bus time (the simulator answers at once, unpaced)."
      % num(figs, "tx_open_close_count"))
    w("")
    w("| step | median | p10 | p90 |")
    w("|---|---|---|---|")
    for key, label in [("tx_open_only", "open (lock, filter, open, speed, termios x2)"),
                       ("tx_close_with_pause", "close incl. the 2 ms pause"),
                       ("tx_open_close", "open + close"),
                       ("tx_ping_transaction", "open + ping + answer + close")]:
        w("| %s | %.0f us | %.0f us | %.0f us |" % (label, num(figs, key + "_median_us"),
                                                  num(figs, key + "_p10_us"),
                                                  num(figs, key + "_p90_us")))
    beyond = num(figs, "tx_open_close_median_us") - PAUSE_MS * 1000
    w("")
    w("Beyond the 2 ms pause a transaction costs about %.0f us of the machine's time, %.1f %% of"
      % (beyond, 100.0 * (beyond + PAUSE_MS * 1000) / 1000.0 / empty_bound))
    w("the protocol's least time for one empty address (%.1f ms) including the pause." % empty_bound)
    w("")

    # The service.
    w("## The service at rest and during a scan")
    w("")
    w("| figure | at rest | during a primary scan |")
    w("|---|---|---|")
    w("| CPU time per second of wall time (main loop turns every 1 ms) | %.2f %% | %.2f %% |"
      % (100 * num(figs, "rest_cpu_per_wall"), 100 * num(figs, "scan_cpu_per_wall")))
    w("| resident memory | %d kB | %d kB |" % (num(figs, "rest_rss_kb"), num(figs, "scan_rss_kb")))
    w("| `status` calls answered per second (one client, back to back) | %.0f | %.0f |"
      % (num(figs, "rest_status_per_second"), num(figs, "scan_status_per_second")))
    w("| mean round trip of one `status` call | %.0f us | %.0f us |"
      % (num(figs, "rest_status_mean_us"), num(figs, "scan_status_mean_us")))
    w("")
    w("Start-up, from exec to `raru_verive.scan` visible on the bus (%d rounds): median %.2f ms,"
      % (num(figs, "startup_rounds"), num(figs, "startup_median_ms")))
    w("min %.2f ms, max %.2f ms." % (num(figs, "startup_min_ms"), num(figs, "startup_max_ms")))
    w("")

    # Footprint.
    w("## Footprint")
    w("")
    if "owrt_zido_dava_stripped" in figs:
        w("### What ships on OpenWrt")
        w("")
        w("MinSizeRel (`-Os`) against OpenWrt's own libubox, libubus and libuci, without tests")
        w("(`-DOPENWRT_LIBS=ON -DBUILD_TESTING=OFF`, as the package builds it), x86-64, gcc 12,")
        w("stripped. text + data are `size`'s Berkeley figures (text: code, read-only data,")
        w("dynamic-linking tables; data: writable sections).")
        w("")
        w("| binary | on disk | text + data | text | data | bss | gzip -9 | needs |")
        w("|---|---|---|---|---|---|---|---|")
        for key, label in [("owrt_zido_dava", "zido_dava"), ("owrt_mbus_scan", "mbus-scan")]:
            w("| %s | %d B (%.1f KiB) | %d B (%.1f KiB) | %d | %d | %d | %d B | `%s` |"
              % (label, num(figs, key + "_stripped"), num(figs, key + "_stripped") / 1024,
                 num(figs, key + "_text") + num(figs, key + "_data"),
                 (num(figs, key + "_text") + num(figs, key + "_data")) / 1024,
                 num(figs, key + "_text"), num(figs, key + "_data"), num(figs, key + "_bss"),
                 num(figs, key + "_gzip"), figs.get(key + "_needed", "?").strip()))
        w("")
        sections = [k[len("owrt_zido_dava_section"):] for k in figs
                    if k.startswith("owrt_zido_dava_section")]
        w("Where the bytes of `zido_dava` go (sections, bytes): "
          + ", ".join("`%s` %d" % (sec, num(figs, "owrt_zido_dava_section" + sec))
                      for sec in sorted(sections, key=lambda x: -num(figs, "owrt_zido_dava_section" + x)))
          + ".")
        w("")
        if "gw_zido_dava_stripped" in figs:
            w("On the gateway's kind of machine: the same MinSizeRel build for mips-linux-musl")
            w("(MIPS32r2 without an FPU, big-endian, as OpenWrt builds ath79), with %s, against"
              % figs.get("gw_compiler", "?").strip())
            w("OpenWrt's libubox, libubus and libuci built for it from `%s`, stripped; linked"
              % figs.get("gw_snapshots", "?").strip())
            w("dynamically against musl (loader `%s`)." % figs.get("gw_zido_dava_interp", "?").strip())
            w("")
            w("| binary | on disk | text + data | text | data | bss | gzip -9 | needs |")
            w("|---|---|---|---|---|---|---|---|")
            for key, label in [("owrt_zido_dava", "zido_dava, x86-64"), ("gw_zido_dava", "zido_dava, mips-musl"),
                               ("owrt_mbus_scan", "mbus-scan, x86-64"), ("gw_mbus_scan", "mbus-scan, mips-musl")]:
                w("| %s | %d B (%.1f KiB) | %d B (%.1f KiB) | %d | %d | %d | %d B | `%s` |"
                  % (label, num(figs, key + "_stripped"), num(figs, key + "_stripped") / 1024,
                     num(figs, key + "_text") + num(figs, key + "_data"),
                     (num(figs, key + "_text") + num(figs, key + "_data")) / 1024,
                     num(figs, key + "_text"), num(figs, key + "_data"), num(figs, key + "_bss"),
                     num(figs, key + "_gzip"), figs.get(key + "_needed", "?").strip()))
            w("")
            gw_sections = [k[len("gw_zido_dava_section"):] for k in figs if k.startswith("gw_zido_dava_section")]
            w("Where the bytes of the mips-musl `zido_dava` go: "
              + ", ".join("`%s` %d" % (sec, num(figs, "gw_zido_dava_section" + sec))
                          for sec in sorted(gw_sections, key=lambda x: -num(figs, "gw_zido_dava_section" + x))[:12])
              + ". OpenWrt's libraries for mips-musl, stripped: libubox.so %d B, libubus.so %d B,"
              % (num(figs, "gw_libubox_stripped"), num(figs, "gw_libubus_stripped"))
              + " libuci.so %d B." % num(figs, "gw_libuci_stripped"))
            w("")
        w("Goal: at most 48 KiB (49,152 B) on disk and 36 KiB (36,864 B) of text + data.")
        w("Steps, measured once on this machine (on disk / text + data): the service with the")
        w("fault switches (a 1,792-byte table, the reader of `PLATFORM_FAULTS`, a check in")
        w("every M-Bus library call) and without section garbage collection, 52,272 / 39,533 B;")
        w("without the switches, with `-ffunction-sections -fdata-sections -Wl,--gc-sections")
        w("-Wl,--as-needed -Wl,-O1`, 48,144 / 37,246 B; without unwind tables")
        w("(`-fno-asynchronous-unwind-tables -fno-unwind-tables`: nothing in the service throws")
        w("or cancels a thread; 4,240 B of `.eh_frame` and its index), the figures above. What")
        w("is left is code and its strings; the two baud-rate tables (config and M-Bus library)")
        w("are 160 B together.")
        w("")
        w("### The stand-in build")
        w("")
    w("`zido_dava` needs: `%s` (no C++ runtime)." % figs.get("zido_dava_needed", "?").strip()
      if "libstdc++" not in figs.get("zido_dava_needed", "") else
      "`zido_dava` needs: `%s`." % figs.get("zido_dava_needed", "?").strip())
    w("The stand-in libraries are linked statically into it; below they are also built as")
    w("`-Os` shared objects to compare with the OpenWrt figures (x86-64, gcc 12, `-Os`,")
    w("stripped / gzip -9).")
    w("")
    w("| binary | stripped | gzip -9 | OpenWrt anchor (stripped / gzip) |")
    w("|---|---|---|---|")
    anchors = {"ubusd": "35.8 / 14.8 kB", "ubus_cli": "27.1 / 7.1 kB",
               "libubox": "64.6 / 30.0 kB", "libubus": "31.3 / 12.7 kB",
               "libuci": "43.7 / 18.7 kB", "libblobmsg_json": "14.4 / 4.3 kB"}
    for key, label in [("zido_dava_o2", "zido_dava (-O2, as tools/demo and tools/check build it)"),
                       ("zido_dava_minsize", "zido_dava (-Os, MinSizeRel)"),
                       ("ubusd_minsize", "ubusd (-Os)"), ("ubus_cli_minsize", "ubus CLI (-Os)"),
                       ("so_libubox", "libubox.so"), ("so_libubus", "libubus.so"),
                       ("so_libuci", "libuci.so"), ("so_libblobmsg_json", "libblobmsg_json.so"),
                       ("so_libmbus", "libmbus.so (M-Bus master)"),
                       ("so_libplatform_fault", "fault switches (test builds only)")]:
        anchor = anchors.get(key.replace("_minsize", "").replace("so_", ""), "")
        w("| %s | %s | %s | %s |" % (label, kb(num(figs, key + "_stripped")),
                                     kb(num(figs, key + "_gzip")), anchor))
    w("")
    w("The stand-in `ubusd` is written in C++ (it needs `%s`);"
      % figs.get("ubusd_needed", "?").strip())
    w("on a gateway the real ones are used. OpenWrt's package index lists ubusd at 12 kB,")
    w("libubus at 11 kB, libubox at 23 kB and libuci at 14-17 kB (compressed packages, 22.03);")
    w("a C++ runtime (`libstdcpp6`) would add about 430 kB compressed, which `zido_dava` does")
    w("not need.")
    w("")

    text = "\n".join(lines) + "\n"
    # The section bench/pages writes stays until that script is run again.
    try:
        kept = open(out_path).read()
    except OSError:
        kept = ""
    if "<!-- pages: begin -->" in kept and "<!-- pages: end -->" in kept:
        section = kept.split("<!-- pages: begin -->", 1)[1].split("<!-- pages: end -->", 1)[0]
        text += "\n<!-- pages: begin -->" + section + "<!-- pages: end -->\n"
    with open(out_path, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
