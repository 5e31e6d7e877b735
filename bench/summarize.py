#!/usr/bin/python3
"""summarize.py HOST_JSON [GUEST_LOG...] - one Markdown table from the host
benchmark's JSON (ruvo_bench --benchmark_format=json) and the "result" lines of
guest_bench.sh runs, each guest log reported on its own. Medians over repeated
runs; ratios are ruvo / bare."""
import json
import re
import statistics
import sys

rows = []


def row(name, ruvo, bare, ratio, target):
    rows.append((name, ruvo, bare, ratio, target))


def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b else "-"


def host(path):
    runs = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        base, _, arg = b["name"].partition("/")
        ns = b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        for counter in ("per_frame", "per_msg"):
            if counter in b:
                ns = b[counter] * 1e9
        runs[(base, b.get("label", arg))] = ns
    labels = sorted({label for _, label in runs})
    pairs = [("parseFrame", "BM_parseFrame", "BM_bareHexDecode", "ns", "<= 3x"),
             ("formatFrame", "BM_formatFrame", "BM_bareSnprintf", "ns", "<= 3x"),
             ("formatFrame vs hex loop", "BM_formatFrame", "BM_bareHexEncode", "ns", ""),
             ("PrintSink, batch of 64", "BM_printSinkBatch", "BM_bareLinesBatch", "ns/frame", ""),
             ("decode, batch of 64", "BM_decodeMessages", "BM_bareCopyMessages", "ns/msg", "< 20 ns"),
             ("decode, unchanged drop counter, real clock", "BM_decodeUnchangedCounter", "BM_bareCopyMessages",
              "ns/msg", "< 20 ns")]
    for title, ours, bare, unit, target in pairs:
        for label in labels:
            a, b = runs.get((ours, label)), runs.get((bare, label))
            if a is None:
                continue
            row(f"host: {title} ({label})", f"{a:.1f} {unit}", f"{b:.1f} {unit}" if b else "-",
                ratio(a, b), target)


def parse(line):
    words = line.split()
    return words[1], dict(w.split("=", 1) for w in words[2:] if "=" in w)


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def guest(path):
    results = []
    name = path
    for line in open(path):
        if line.startswith("info "):
            info = dict(w.split("=", 1) for w in line.split()[1:])
            name = f"{info.get('guest', '?')} {info.get('cpus', '?')} CPU"
        elif line.startswith("result "):
            results.append(parse(line))
        elif line.startswith("unavailable "):
            row(f"{name}: not measured", line.split(" ", 1)[1].strip(), "-", "-", "")

    def pick(kind, prog=None):
        return [r for k, r in results if k == kind and (prog is None or r.get("prog") == prog)]

    def num(r, key):
        try:
            return float(r[key])
        except (KeyError, ValueError):
            return None

    # receive
    recv = {}
    for prog in ("ruvo-candump", "bare-recv"):
        runs = pick("recv", prog)
        if not runs:
            continue
        cpu = med([(num(r, "user_us") + num(r, "sys_us")) * 1e3 / num(r, "frames") for r in runs if num(r, "frames")])
        wall = med([(num(r, "last_ns") - num(r, "send_start_ns")) / 1e6 for r in runs])
        send_rate = med([num(r, "frames") / num(r, "send_wall_ns") * 1e9 for r in runs if num(r, "send_wall_ns")])
        frames = [int(num(r, "frames") or 0) for r in runs]
        drops = [int(num(r, "drops") or 0) for r in runs]
        recv[prog] = (cpu, wall, frames, drops, send_rate)
    if recv:
        a, b = recv.get("ruvo-candump"), recv.get("bare-recv")
        fmt = lambda x: f"{'/'.join(map(str, x[2]))} rx, {'/'.join(map(str, x[3]))} dropped" if x else "-"
        row(f"{name}: receive, frames / drops per run", fmt(a), fmt(b), "-", "0 drops")
        row(f"{name}: receive, CPU per frame", f"{a[0] / 1e3:.2f} us" if a else "-",
            f"{b[0] / 1e3:.2f} us" if b else "-", ratio(a and a[0], b and b[0]), "<= 1.5x")
        row(f"{name}: receive, wall (sender start to last frame)", f"{a[1]:.0f} ms" if a else "-",
            f"{b[1]:.0f} ms" if b else "-", ratio(a and a[1], b and b[1]), "")
        row(f"{name}: receive, sender's rate", f"{a[4]:,.0f} frames/s" if a else "-",
            f"{b[4]:,.0f} frames/s" if b else "-", "-", "")
    # send
    rates = {p: med([num(r, "frames") / num(r, "wall_ns") * 1e9 for r in pick("send", p)])
             for p in ("ruvo-cansend", "bare-send")}
    if rates["ruvo-cansend"]:
        a, b = rates["ruvo-cansend"], rates["bare-send"]
        row(f"{name}: send -n, frames/s", f"{a:,.0f}", f"{b:,.0f}" if b else "-", ratio(a, b), ">= 0.9x")
    # start-up
    start = {p: med([num(r, "wall_ns") / 1e6 for r in pick("start", p)]) for p in ("ruvo-cansend", "bare-send")}
    if start["ruvo-cansend"]:
        a, b = start["ruvo-cansend"], start["bare-send"]
        row(f"{name}: start-up, one frame (median wall)", f"{a:.2f} ms", f"{b:.2f} ms" if b else "-",
            ratio(a, b), "<= 1.3x")
    # pacing
    pace, grid = pick("pace"), pick("pacegrid")
    if pace and grid:
        n = num(pace[0], "frames")
        end = num(pace[0], "end_after_first_ns") / 1e6
        g = grid[0]
        row(f"{name}: pacing -i 1 -n {n:.0f}, exit after 1st frame vs {n:.0f} ms", f"{end:.1f} ms",
            f"(wall {num(pace[0], 'wall_ns') / 1e6:.1f} ms)", f"{(end / n - 1) * 100:+.1f} %", "within 2 %")
        row(f"{name}: pacing, deviation from grid (median / p99 / max)",
            f"{g['median_us']} / {g['p99_us']} / {g['max_us']} us", "-",
            f"drift {g['drift_us']} us", "no drift")
    # memory
    mem = {p: med([num(r, "maxrss_kb") for r in pick("mem", p)]) for p in ("ruvo-cansend", "ruvo-candump")}
    bare_rss = med([num(r, "maxrss_kb") for r in pick("send", "bare-send")])
    recv_rss = med([num(r, "maxrss_kb") for r in pick("recv", "bare-recv")])
    for prog, bare in (("ruvo-cansend", bare_rss), ("ruvo-candump", recv_rss)):
        if mem[prog]:
            row(f"{name}: peak RSS, {prog}", f"{mem[prog] / 1024:.1f} MiB",
                f"{bare / 1024:.1f} MiB" if bare else "-", ratio(mem[prog], bare), "< 8 MiB")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if sys.argv[1] != "-":
        host(sys.argv[1])
    for path in sys.argv[2:]:
        guest(path)
    widths = [max(len(str(r[i])) for r in rows + [("measurement", "ruvo", "bare", "ratio", "target")])
              for i in range(5)]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
    print(line(("measurement", "ruvo", "bare", "ratio", "target")))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


main()
