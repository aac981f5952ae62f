#!/usr/bin/python3
"""Summarises a sweep's per-thread timeline, the file that
PATTERNSWEEP_SWEEP_TIMELINE=FILE makes the tool write (one line an event,
"thread kind pair part start_ns end_ns"; see sweep/parallel_sweep.cc).

For every worker: its share of the sweep's span spent preparing pairs (P),
running parts (R) and waiting for a unit (W); for the calling thread, its
waits for preparations (p) and parts (w) and its handing of runs to the
consumers (C). Then what the workers waited behind: how many of their waits
fell while the calling thread itself waited for a part, or handed runs on;
and the sweep's tail: from the end of the first worker's last unit to the
end of the last unit, and how many workers were busy in it on average.

    bench/sweep_timeline.py FILE
"""
import collections
import sys


def main():
    events = []
    with open(sys.argv[1]) as f:
        for line in f:
            t, kind, pair, part, start, end = line.split()
            events.append((int(t), kind, int(pair), int(part), int(start), int(end)))
    if not events:
        print("no events")
        return
    writer = max(e[0] for e in events)
    begin = min(e[4] for e in events)
    finish = max(e[5] for e in events)
    span = finish - begin
    total = collections.defaultdict(lambda: collections.Counter())
    for t, kind, _, _, start, end in events:
        total[t][kind] += end - start
    print(f"span {span / 1e6:.1f} ms, {writer} workers")
    for t in sorted(total):
        name = "caller" if t == writer else f"worker {t}"
        parts = " ".join(f"{k} {v / span:5.1%}" for k, v in sorted(total[t].items()))
        print(f"{name:>9}: {parts}")
    workers = [t for t in total if t != writer]
    busy = sum(total[t]["P"] + total[t]["R"] for t in workers)
    print(f"workers busy: {busy / (span * len(workers)):.1%} of their span")
    # Worker waits by what the caller did meanwhile.
    caller = sorted((e[4], e[5], e[1]) for e in events if e[0] == writer)
    waits = [(e[4], e[5]) for e in events if e[0] != writer and e[1] == "W"]
    overlap = collections.Counter()
    for ws, we in waits:
        for cs, ce, kind in caller:
            if ce <= ws or cs >= we:
                continue
            overlap[kind] += min(ce, we) - max(cs, ws)
    waited = sum(we - ws for ws, we in waits)
    if waited:
        print("worker waits overlapping the caller's:",
              " ".join(f"{k} {v / waited:5.1%}" for k, v in sorted(overlap.items())))
    # The tail: workers run out of units one by one.
    last_end = {t: max(e[5] for e in events if e[0] == t and e[1] in "PR")
                for t in workers if any(e[0] == t and e[1] in "PR" for e in events)}
    if last_end:
        tail_start, tail_end = min(last_end.values()), max(last_end.values())
        if tail_end > tail_start:
            in_tail = sum(min(e[5], tail_end) - max(e[4], tail_start) for e in events
                          if e[0] != writer and e[1] in "PR" and e[5] > tail_start)
            print(f"tail: {(tail_end - tail_start) / 1e6:.1f} ms, "
                  f"{in_tail / (tail_end - tail_start):.1f} workers busy in it on average")
    # Unit times.
    for kind in "PR":
        d = sorted(e[5] - e[4] for e in events if e[1] == kind)
        if d:
            print(f"{kind}: {len(d)} units, median {d[len(d) // 2] / 1e6:.2f} ms, "
                  f"max {d[-1] / 1e6:.2f} ms, sum {sum(d) / 1e6:.1f} ms")
    c = sorted(e[5] - e[4] for e in events if e[1] == "C")
    if c:
        print(f"C: {len(c)} parts handed on, median {c[len(c) // 2] / 1e6:.2f} ms, "
              f"sum {sum(c) / 1e6:.1f} ms")


main()
