#!/usr/bin/python3
"""Replays the unit costs of a one-thread sweep's timeline through a model
of the parallel sweep's scheduling, for a number of workers and a window of
parts: what the schedule alone loses, whatever else runs on the machine.

The timeline comes from a one-thread run, e.g.
    PATTERNSWEEP_SWEEP_TIMELINE=/tmp/t1.txt patternsweep --threads 1 --grid RUN.toml BARS.csv
Each preparation (P), part (R) and handing on of a part (C) keeps its
measured time. The model follows sweep/parallel_sweep.cc: a worker takes a
part of a prepared pair, earliest first, within the window of parts (once
every part left lies within the windows, the part whose index took longest
when last done), else a preparation of the earliest pair not prepared whose
parts start within the window of parts (the preparation first while fewer
parts are ready than there are workers), within the window of pairs; the
calling thread hands the parts on in sweep order, and the window of parts
moves as it does. Printed: the model's span, the ideal (all work spread
evenly) and their ratio.

    bench/sweep_schedule_model.py TIMELINE THREADS [WINDOW_PARTS [CALLER_SCALE]]

WINDOW_PARTS defaults to the tool's, 8 x (THREADS + 2); CALLER_SCALE
multiplies the handing-on times (the calling thread slowed by the others).
"""
import collections
import heapq
import sys


def load(path):
    prepare = {}
    run = collections.defaultdict(dict)
    hand = collections.defaultdict(dict)
    for line in open(path):
        _, kind, pair, part, start, end = line.split()
        pair, part, ms = int(pair), int(part), (int(end) - int(start)) / 1e6
        if kind == "P":
            prepare[pair] = ms
        elif kind == "R":
            run[pair][part] = ms
        elif kind == "C":
            hand[pair][part] = ms
    return prepare, run, hand


def model(prepare, run, hand, threads, window_parts, caller_scale):
    pairs = len(prepare)
    parts = [len(run[p]) for p in range(pairs)]
    first_part = [0]
    for p in range(pairs):
        first_part.append(first_part[-1] + parts[p])
    window_pairs = 2 * (threads + 2)
    state = {"free_sets": window_pairs, "pairs_written": 0, "parts_written": 0}
    prepared = ["none"] * pairs
    handed_out = [0] * pairs
    done = [[False] * parts[p] for p in range(pairs)]
    parts_done = [0] * pairs
    handed = [[False] * parts[p] for p in range(pairs)]
    part_cost = [0.0] * max(parts + [0])   # the last part done of each index

    def fits(p, k):
        return first_part[p] + k < state["parts_written"] + window_parts

    def hand_out(p, k):
        handed[p][k] = True
        handed_out[p] += 1
        return (p, False, k)

    def pick_part(end):
        last_parts = end == pairs and first_part[pairs] <= state["parts_written"] + window_parts
        longest = None
        for p in range(state["pairs_written"], end):
            if prepared[p] != "done" or handed_out[p] == parts[p]:
                continue
            if not last_parts:
                if not fits(p, handed_out[p]):
                    return None
                return hand_out(p, handed_out[p])
            for k in range(parts[p]):
                if not handed[p][k] and (longest is None or
                                         part_cost[k] > part_cost[longest[1]]):
                    longest = (p, k)
        return hand_out(*longest) if longest else None

    def pick_preparation(end):
        if state["free_sets"] == 0:
            return None
        for p in range(state["pairs_written"], end):
            if prepared[p] != "none":
                continue
            if parts[p] > 0 and not fits(p, 0):
                return None
            prepared[p] = "running"
            state["free_sets"] -= 1
            return (p, True, -1)
        return None

    def pick():
        end = min(pairs, state["pairs_written"] + window_pairs)
        ready = sum(parts[p] - handed_out[p] for p in range(state["pairs_written"], end)
                    if prepared[p] == "done")
        if ready < threads:
            return pick_preparation(end) or pick_part(end)
        return pick_part(end) or pick_preparation(end)

    now = 0.0
    work = 0.0
    events = []   # (time, order, what, data)
    order = 0
    idle = threads
    caller = {"pair": 0, "part": 0, "busy": False}

    def push(t, what, data):
        nonlocal order
        order += 1
        heapq.heappush(events, (t, order, what, data))

    def dispatch():
        nonlocal idle, work
        while idle > 0:
            unit = pick()
            if unit is None:
                return
            p, prepares, k = unit
            cost = (prepare[p] if prepares else 0.0) + (run[p][k] if k >= 0 else 0.0)
            work += cost
            idle -= 1
            push(now + cost, "unit", unit)

    def hand_on():
        p, k = caller["pair"], caller["part"]
        if caller["busy"] or p >= pairs or prepared[p] != "done":
            return
        if k == parts[p]:   # a pair without parts
            state["pairs_written"] = p + 1
            caller["pair"], caller["part"] = p + 1, 0
            hand_on()
            return
        if not done[p][k]:
            return
        caller["busy"] = True
        push(now + hand[p][k] * caller_scale, "handed", (p, k))

    dispatch()
    while events:
        now, _, what, data = heapq.heappop(events)
        if what == "unit":
            p, prepares, k = data
            idle += 1
            if prepares:
                prepared[p] = "done"
                if parts[p] == 0:
                    state["free_sets"] += 1
            if k >= 0:
                part_cost[k] = run[p][k]
                done[p][k] = True
                parts_done[p] += 1
                if parts_done[p] == parts[p]:
                    state["free_sets"] += 1
        else:
            p, k = data
            caller["busy"] = False
            state["parts_written"] += 1
            caller["part"] = k + 1
            if k + 1 == parts[p]:
                state["pairs_written"] = p + 1
                caller["pair"], caller["part"] = p + 1, 0
        hand_on()
        dispatch()
        hand_on()
    return now, work / threads


def main():
    prepare, run, hand = load(sys.argv[1])
    threads = int(sys.argv[2])
    window_parts = int(sys.argv[3]) if len(sys.argv) > 3 else 8 * (threads + 2)
    caller_scale = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0
    span, ideal = model(prepare, run, hand, threads, window_parts, caller_scale)
    print(f"{threads} workers, window of {window_parts} parts, handing on x{caller_scale:g}: "
          f"span {span:.1f} ms, ideal {ideal:.1f} ms, {ideal / span:.3f} of the ideal")


main()
