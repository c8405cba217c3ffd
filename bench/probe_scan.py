"""Item 9: tessvik-probe scan of many serial ports at 5 rates, beside one silent port's scan.

    python3 bench/probe_scan.py <host build dir> [rounds]

Sixteen virtual printers on ptys: five answer at one rate each (9600 ...
115200, nothing at the others), eleven never answer. The scan tries each
port side by side with the others, each port at its five rates in turn; its
target is any number of ports up to 16 within 1.5 times the scan of one
silent port (the longest a single port takes: five exchanges that all wait
their full time). Measured, one after another in each round: one silent
port, 2 answering + 4 silent, 5 answering + 3 silent, 5 answering + 11
silent. Beside them, the floor of one port: its 5 status exchanges, each the
least one is (set the rate, drop pending input, write the 12-byte request,
wait 50 ms, read up to 4 bytes within the library's serial timeouts: 50 ms
+ 10 ms a byte in all, 50 ms between bytes), made directly on the same port.
Prints the result lines of bench/run.sh's table (item, figure, measured,
target, verdict, tab-separated)."""

import json
import os
import select
import statistics
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "probe"))
from harness import STATUS_QUERY, Printer  # noqa: E402

RATES = [9600, 19200, 38400, 57600, 115200]
SPEEDS = {9600: termios.B9600, 19200: termios.B19200, 38400: termios.B38400, 57600: termios.B57600,
          115200: termios.B115200}


def exchange(fd, rate):
    """One status exchange at `rate`, the floor's way. Returns the bytes read."""
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = SPEEDS[rate]
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    termios.tcflush(fd, termios.TCIFLUSH)
    os.write(fd, STATUS_QUERY)
    time.sleep(0.050)
    got = b""
    total = time.monotonic() + 0.050 + 0.010 * 4
    while len(got) < 4:
        deadline = total if not got else min(total, time.monotonic() + 0.050)
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        got += os.read(fd, 4 - len(got))
    return got


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    probe = os.path.join(build, "probe", "tessvik-probe")
    printer_bin = os.path.join(build, "tools", "virtual_printer", "virtual_printer")
    work = tempfile.mkdtemp(prefix="tvbs.", dir="/tmp")
    printers = []
    try:
        for i, rate in enumerate(RATES):
            printers.append(Printer(printer_bin, os.path.join(work, f"p{i}"), "--rate", str(rate)))
        for i in range(11):
            printers.append(Printer(printer_bin, os.path.join(work, f"s{i}"), "--silent"))
        links = [p.link for p in printers]

        # info on a working serial printer: the library's open with its identity
        # query and one poll, and what the process adds around them.
        infos, parts = [], []
        well = printers[0]
        for _ in range(rounds):
            start = time.monotonic()
            r = subprocess.run([probe, "info", well.link, "--json"], capture_output=True, timeout=60)
            infos.append((time.monotonic() - start) * 1000)
            t = json.loads(r.stdout)["time_ms"]
            parts.append((t["open_and_identity"], t["poll"]))
        info = statistics.median(infos)
        opened = statistics.median(p[0] for p in parts)
        polled = statistics.median(p[1] for p in parts)
        print(f"9\ttessvik-probe info on a working serial printer, wall: median ({rounds} runs)	{info:.0f} ms		")
        print(f"9\tof which the library's open with its identity query / one poll, medians	"
              f"{opened:.0f} / {polled:.0f} ms		")
        print(f"9\tinfo wall - (open + identity + poll): process start, output, close	"
              f"{info - opened - polled:.0f} ms		")

        answering, silent = links[:5], links[5:]
        cases = [("1 silent port", silent[:1], 0),
                 ("6 ports (2 answering, 4 silent)", answering[:2] + silent[:4], 2),
                 ("8 ports (5 answering, 3 silent)", answering + silent[:3], 5),
                 ("16 ports (5 answering, 11 silent)", answering + silent, 5)]
        times = {name: [] for name, _, _ in cases}
        floors = []
        for _ in range(rounds):
            for name, ports, expected in cases:
                start = time.monotonic()
                r = subprocess.run([probe, "scan", *ports, "--json"], capture_output=True, timeout=120)
                times[name].append((time.monotonic() - start) * 1000)
                doc = json.loads(r.stdout)
                if (doc["found"], doc["exchanges"]) != (expected, 5 * len(ports)):
                    raise SystemExit(f"{name}: found {doc['found']}, {doc['exchanges']} exchanges; "
                                     f"{expected}, {5 * len(ports)} expected")
            start = time.monotonic()
            fd = os.open(silent[0], os.O_RDWR | os.O_NOCTTY)
            try:
                for rate in RATES:
                    exchange(fd, rate)
            finally:
                os.close(fd)
            floors.append((time.monotonic() - start) * 1000)

        one = statistics.median(times[cases[0][0]])
        print(f"9\tfloor of one port: its 5 status exchanges made directly on it: median / max\t"
              f"{statistics.median(floors):.0f} / {max(floors):.0f} ms\t\t")
        for name, ports, _ in cases:
            median = statistics.median(times[name])
            print(f"9\ttessvik-probe scan, {name} x 5 rates: median / max ({rounds} scans, process start "
                  f"included)\t{median:.0f} / {max(times[name]):.0f} ms\t\t")
        for name, ports, _ in cases[1:]:
            ratio = statistics.median(times[name]) / one
            print(f"9\t**scan of {name} / scan of 1 silent port**, medians\t**{ratio:.2f}**\t<= 1.5\t"
                  f"{'met' if ratio <= 1.5 else 'MISSED'}")
    finally:
        for p in printers:
            p.stop()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
