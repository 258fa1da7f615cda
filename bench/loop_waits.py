#!/usr/bin/python3
"""Where the engine's event loop waits, from a scheduler trace of one run of bench_driver.

Record a run (bench/run prints the driver's command line; any run of bench/bench_driver will do),
then read the trace back with `perf script` into a text file and give it to one of the reports:

  blocked   the loop's waits other than poll(): each with the stack it went to sleep with and the
            thread that woke it (a lock or a join the loop waited for).
              perf record --call-graph dwarf,16384 -e sched:sched_switch -e sched:sched_wakeup \\
                  -o t.data -- bench_driver ...
              perf script -i t.data -F comm,tid,time,event,trace,ip,sym > t.txt
  runnable  the time the loop spent runnable but not running, and what ran on its processor
            meanwhile (a trace of every processor: another program, or the engine's own threads).
              perf record -a -e sched:sched_switch -e sched:sched_wakeup -o t.data -- bench_driver ...
              perf script -i t.data -F comm,tid,cpu,time,event,trace > t.txt
  timers    how late the kernel's timers fired, by the function they run (a late timer wakes a
            sleeping loop late, however idle the processors are).
              perf record -a -e timer:hrtimer_start -e timer:hrtimer_expire_entry -o t.data -- ...
              perf script -i t.data -F comm,tid,cpu,time,event,trace > t.txt

The loop is the thread named bench_driver (the engine's threads are named for their role).
usage: loop_waits.py blocked|runnable|timers <perf script output> [--least MS]
"""

import argparse
import re
from collections import Counter, defaultdict

HEAD = re.compile(r"^\s*(\S.*?)\s+(\d+)\s+(?:\[(\d+)\]\s+)?([\d.]+):\s+(\S+):\s+(.*)$")


def events(path):
    """(comm, tid, cpu, time, event, fields, frames) of each record, in order."""
    record = None
    with open(path, encoding="utf-8", errors="replace") as text:
        for line in text:
            match = HEAD.match(line)
            if match:
                if record:
                    yield record
                comm, tid, cpu, when, event, fields = match.groups()
                record = (comm, int(tid), cpu, float(when), event, fields, [])
            elif record and line.strip():
                record[6].append(line.split(None, 1)[-1].strip())
    if record:
        yield record


def field(fields, name):
    match = re.search(r"(?:^|\s)" + name + r"=(\S+)", fields)
    return match.group(1) if match else None


def loop_thread(records):
    for comm, tid, *_ in records:
        if comm == "bench_driver":
            return tid
    raise SystemExit("no thread named bench_driver in the trace")


def blocked(records, least):
    loop = loop_thread(records)
    asleep = None
    waits = []
    for comm, tid, _, when, event, fields, frames in records:
        if event == "sched:sched_switch" and tid == loop:
            state = field(fields, "prev_state")
            # Preempted (R) is not a wait for anyone: see the runnable report.
            asleep = None if state.startswith("R") else (when, state, frames)
        elif event == "sched:sched_wakeup" and asleep and int(field(fields, "pid")) == loop:
            waits.append((when - asleep[0], asleep, comm))
            asleep = None
    start = records[0][3]
    print(f"the loop's waits of {least} ms or more, other than poll(), longest first:")
    for length, (since, state, frames), waker in sorted(waits, key=lambda w: -w[0]):
        if length * 1000 < least:
            break
        if any("do_sys_poll" in frame for frame in frames):
            continue
        print(f"{length * 1000:7.1f} ms from {(since - start) * 1000:6.0f} ms, {state}, woken by {waker}:")
        for frame in frames[:30]:
            print("    " + frame[:100])


def runnable(records, least):
    loop = loop_thread(records)
    last = {}
    spans = []  # (cpu, start, end, comm) of whatever ran
    ready = None  # (since, cpu) while the loop is runnable
    waits = []
    for comm, tid, cpu, when, event, fields, _ in records:
        if event == "sched:sched_switch":
            if cpu in last:
                spans.append((cpu, last[cpu][0], when, last[cpu][1]))
            last[cpu] = (when, re.search(r"next_comm=(.*?) next_pid=", fields).group(1))
            if int(field(fields, "prev_pid")) == loop and field(fields, "prev_state").startswith("R"):
                ready = (when, cpu)
            if int(field(fields, "next_pid")) == loop and ready:
                waits.append((when - ready[0], ready[0], when, cpu))
                ready = None
        elif event == "sched:sched_wakeup" and int(field(fields, "pid")) == loop:
            target = field(fields, "target_cpu")
            ready = (when, target.zfill(3) if target else cpu)
    print(f"runnable but not running: {sum(w[0] for w in waits) * 1000:.0f} ms in {len(waits)} waits")
    others = Counter()
    for length, since, until, cpu in waits:
        if length * 1000 < least:
            continue
        for span_cpu, start, end, comm in spans:
            if span_cpu == cpu and end > since and start < until:
                others[re.sub(r"[/:]?\d+$", "", comm)] += (min(end, until) - max(start, since)) * 1000
    print(f"what ran on the loop's processor during its waits of {least} ms or more:")
    for comm, ms in others.most_common(10):
        print(f"  {ms:8.1f} ms  {comm}")


def timers(records, least):
    armed = {}
    late = defaultdict(list)
    interrupted = Counter()
    for comm, _, _, _, event, fields, _ in records:
        if event == "timer:hrtimer_start":
            armed[field(fields, "hrtimer")] = (int(field(fields, "expires")), field(fields, "function"))
        elif event == "timer:hrtimer_expire_entry":
            programmed = armed.pop(field(fields, "hrtimer"), None)
            if programmed:
                ms = (int(field(fields, "now")) - programmed[0]) / 1e6
                late[programmed[1]].append(ms)
                if ms >= least:
                    interrupted[re.sub(r"[/:]?\d+$", "", comm)] += 1
    for function, values in sorted(late.items(), key=lambda item: -len(item[1])):
        values.sort()
        n = len(values)
        print(f"{function:28} n={n:6} p50={values[n // 2]:7.3f} p99={values[int(0.99 * (n - 1))]:7.3f}"
              f" longest={values[-1]:7.3f} ms")
    print(f"timers {least} ms or more late, by the task they interrupted: " +
          ", ".join(f"{comm} {count}" for comm, count in interrupted.most_common(8)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("report", choices=["blocked", "runnable", "timers"])
    parser.add_argument("trace", help="perf script output")
    parser.add_argument("--least", type=float, default=3.0, help="ms: shorter waits (or lateness) are left out")
    arguments = parser.parse_args()
    records = list(events(arguments.trace))
    {"blocked": blocked, "runnable": runnable, "timers": timers}[arguments.report](records, arguments.least)


if __name__ == "__main__":
    main()
