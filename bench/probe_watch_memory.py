"""Item 9: tessvik-probe watch's memory while the status keeps changing.

    python3 bench/probe_watch_memory.py <host build dir> [changes]

One virtual printer on a pty whose status is switched between well and paper
out after every poll the watch makes (--interval 0, --json into a pipe read
to its end); the watch's resident set (VmRSS) is read after 20 changes and
after the last. Prints the result lines of bench/run.sh's table."""

import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "probe"))
from harness import Printer  # noqa: E402


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    build = os.path.abspath(sys.argv[1])
    changes = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    probe = os.path.join(build, "probe", "tessvik-probe")
    printer_bin = os.path.join(build, "tools", "virtual_printer", "virtual_printer")
    work = tempfile.mkdtemp(prefix="tvbw.", dir="/tmp")
    printer = Printer(printer_bin, os.path.join(work, "p"))
    try:
        proc = subprocess.Popen([probe, "watch", printer.link, "--interval", "0", "--json"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        seen = []
        lock = threading.Condition()

        def read():
            for line in proc.stdout:
                with lock:
                    seen.append(len(line))
                    lock.notify_all()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        samples = {}
        for n in range(1, changes + 1):
            with lock:
                lock.wait_for(lambda: len(seen) >= n + 1, timeout=10)  # the start record, then n changes
            if len(seen) < n + 1:
                raise SystemExit(f"change {n} not seen")
            if n in (20, changes):
                samples[n] = rss_kib(proc.pid)
            printer.control("scenario=paper-out\n" if n % 2 else "scenario=well\n")
        proc.send_signal(2)
        proc.wait(10)
        grown = samples[changes] - samples[20]
        print(f"9\ttessvik-probe watch --json, VmRSS after 20 / {changes} status changes\t"
              f"{samples[20]} / {samples[changes]} KiB\t\t")
        print(f"9\t**watch: growth over {changes - 20} status changes**\t**{grown} KiB**\tflat (< 64 KiB)\t"
              f"{'met' if grown < 64 else 'MISSED'}")
    finally:
        printer.stop()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
