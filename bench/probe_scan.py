"""Item 9: tessvik-probe scan of 8 serial ports at 5 rates, beside its floor.

    python3 bench/probe_scan.py <host build dir> [rounds]

Eight virtual printers on ptys: five answer at one rate each (9600 ...
115200, nothing at the others), three never answer. The floor is the 40
exchanges the scan must make (5 rates x 8 ports), each the least a status
exchange is: set the rate, drop pending input, write the 12-byte request,
wait 50 ms, read up to 4 bytes within the library's serial timeouts (50 ms
+ 10 ms a byte in all, 50 ms between bytes), made directly on the same ports
in the same run. Prints the result lines of bench/run.sh's table
(item, figure, measured, target, verdict, tab-separated)."""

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
        for i in range(3):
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

        scans, floors, found = [], [], None
        for _ in range(rounds):
            start = time.monotonic()
            r = subprocess.run([probe, "scan", *links, "--json"], capture_output=True, timeout=120)
            scans.append((time.monotonic() - start) * 1000)
            doc = json.loads(r.stdout)
            found = (doc["found"], doc["exchanges"])

            start = time.monotonic()
            answered = 0
            for link in links:
                fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
                try:
                    for rate in RATES:
                        answered += len(exchange(fd, rate)) == 4
                finally:
                    os.close(fd)
            floors.append((time.monotonic() - start) * 1000)
            if answered != 5:
                raise SystemExit(f"floor: {answered} exchanges answered, 5 expected")

        scan, floor = statistics.median(scans), statistics.median(floors)
        ratio = scan / floor
        print(f"9\ttessvik-probe scan, 8 ports x 5 rates (5 printers at one rate each, 3 silent): median / max "
              f"({rounds} scans, process start included)\t{scan:.0f} / {max(scans):.0f} ms\t\t")
        print(f"9\tfloor: the 40 status exchanges made directly on the same ports: median / max\t"
              f"{floor:.0f} / {max(floors):.0f} ms\t\t")
        print(f"9\tprinters found / exchanges the scan made\t{found[0]} / {found[1]}\t5 / 40\t"
              f"{'met' if found == (5, 40) else 'MISSED'}")
        print(f"9\t**scan / floor**, medians\t**{ratio:.3f}**\t<= 1.10\t{'met' if ratio <= 1.10 else 'MISSED'}")
    finally:
        for p in printers:
            p.stop()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
