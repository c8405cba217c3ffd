"""tessvik-probe (host build) against virtual printers on ptys.

    python3 tests/probe/host_tests.py <host build dir>

Ends with "N passed, M failed"; exit 1 when anything failed."""

import fcntl
import grp
import os
import pty
import re
import select
import shutil
import socket
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (STATUS_QUERY, NotRun, Printer, Result, Suite, check, equal, run, without_requests,  # noqa: E402
                     only_requests)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "usb_testbed"))
from client import TestBed  # noqa: E402

TIOCGEXCL = 0x80045440
TIOCEXCL = 0x540C
TIOCNXCL = 0x540D


def flocked(path):
    """Whether a process holds an flock on the node (as /proc/locks lists it, so looking takes no lock)."""
    st = os.stat(path)
    node = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    with open("/proc/locks") as locks:
        return any(f[1] == "FLOCK" and f[5] == node for f in (line.split() for line in locks) if len(f) > 5)


def exclusive(slave):
    """Whether the tty is claimed: a holder's TIOCEXCL still set, or its flock (the claim on a pty)."""
    fd = os.open(slave, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        if struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0\0\0\0"))[0] != 0:
            return True
    finally:
        os.close(fd)
    return flocked(slave)


def unanswered_listener():
    """A loopback port whose connects get no answer: its accept queue is full, so SYNs are dropped, as for a
    printer that is off. The listener first, then the connections that fill it."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    held = [listener]
    for _ in range(3):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(listener.getsockname())
        held.append(filler)
    time.sleep(0.2)
    return held


def descriptor_faults(trace):
    """From strace -f output: a close of a descriptor while another thread is inside a call on it, and a close
    that fails with EBADF (closed twice)."""
    inside = {}  # thread -> (call, descriptor) not yet finished
    faults = []
    for line in trace.splitlines():
        thread, _, call = line.partition(" ")
        call = call.strip()
        started = re.match(r"(\w+)\((\d*).*<unfinished \.\.\.>$", call)
        closing = re.match(r"close\((\d+)", call)
        if closing:
            for other, (name, fd) in inside.items():
                if other != thread and fd == closing.group(1) and name != "close":
                    faults.append(f"closed under {name}({fd}) of thread {other}: {line}")
            if "EBADF" in call:
                faults.append(f"closed twice: {line}")
        if started:
            inside[thread] = (started.group(1), started.group(2))
        elif re.match(r"<\.\.\. \w+ resumed>", call) or "+++ exited" in call:
            inside.pop(thread, None)
    return faults


def on_own_terminal(probe, args, timeout=20):
    """Runs the probe with a new pty as its controlling terminal and standard streams, as in a person's terminal;
    an argument None is the pty's own name. Returns (exit code, what the terminal showed, whether its modes were the
    same after). A probe that has not ended in `timeout` is killed, and the exit code is then None."""
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execv(probe, [probe, *[os.ttyname(0) if a is None else a for a in args]])
        finally:
            os._exit(127)
    try:
        before = termios.tcgetattr(master)
        shown = b""
        end = time.monotonic() + timeout
        code = None
        while time.monotonic() < end:
            if select.select([master], [], [], 0.1)[0]:
                try:
                    shown += os.read(master, 4096)
                except OSError:  # EIO: the probe's side of the terminal is closed
                    pass
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                code = os.waitstatus_to_exitcode(status)
                break
        if code is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        while select.select([master], [], [], 0)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        return code, shown.decode(errors="replace"), termios.tcgetattr(master) == before
    finally:
        os.close(master)


def reset_line(slave):
    """Raw 9600 8N1 without flow control, as the virtual printer starts."""
    fd = os.open(slave, os.O_RDWR | os.O_NOCTTY)
    try:
        attrs = termios.tcgetattr(fd)
        attrs[0] &= ~(termios.IXON | termios.IXOFF)
        attrs[2] &= ~termios.CRTSCTS & ~termios.CSTOPB
        attrs[4] = attrs[5] = termios.B9600
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
    finally:
        os.close(fd)


def main():
    if len(sys.argv) != 2:
        print("usage: host_tests.py <host build dir>")
        return 2
    build = os.path.abspath(sys.argv[1])
    probe = os.path.join(build, "probe", "tessvik-probe")
    printer_bin = os.path.join(build, "tools", "virtual_printer", "virtual_printer")
    suite = Suite()
    for needed in (probe, printer_bin):
        if not os.access(needed, os.X_OK):
            print(f"FAIL set-up: {needed} is missing")
            print("0 passed, 1 failed")
            return 1

    # Short paths: the library takes serial names of at most 31 characters.
    work = tempfile.mkdtemp(prefix="tvp.", dir="/tmp")
    os.chmod(work, 0o755)
    printers = []
    ptys_held = []

    def printer(name, *options):
        p = Printer(printer_bin, os.path.join(work, name), *options)
        printers.append(p)
        return p

    def tp(*args, **kw):
        return run([probe, *args], **kw)

    try:
        well = printer("well")
        paper_out = printer("pout", "--scenario", "paper-out")
        silent = printer("mute", "--silent")
        fast = printer("fast", "--rate", "38400", "--rate-mismatch", "noise")
        missing = os.path.join(work, "gone")

        def info_text():
            r = tp("info", well.link)
            equal(r.code, 0, f"exit code ({r})")
            for line in ("serial number  VP2026-0001\n", "firmware       VPFW 1.04\n",
                         "status         12 12 12 12  drawer closed, online"):
                check(line in r.out, f"{line!r} in {r.out!r}")
            equal(r.err, "", "stderr")
        suite.case("info: a working printer, text", info_text)

        def info_json():
            well.clear_record()
            r = tp("info", well.link, "--json")
            equal(r.code, 0, f"exit code ({r})")
            doc = r.doc()
            equal(doc["command"], "info", "command")
            equal(doc["ok"], True, "ok")
            equal(doc["failure"], None, "failure")
            equal(doc["port"]["kind"], "serial", "port kind")
            equal(doc["identity"]["serial_number"]["text"], "VP2026-0001", "serial number")
            equal(doc["identity"]["serial_number"]["raw_text"], "_VP2026-0001", "the reply as the host gets it")
            equal(doc["identity"]["serial_number"]["bytes"], "5F 56 50 32 30 32 36 2D 30 30 30 31", "serial bytes")
            equal(doc["identity"]["firmware_version"]["text"], "VPFW 1.04", "firmware")
            equal(doc["status"]["bytes"], "12 12 12 12", "status bytes")
            equal([w["word"] for w in doc["status"]["words"]], ["drawer closed", "online"], "words")
            check(doc["time_ms"]["total"] < 2000, f"info took {doc['time_ms']}")
            check(only_requests(well.record()), "info sent something besides DLE EOT and GS I")
            check(not exclusive(well.slave), "the port is still claimed after the probe ended")
        suite.case("info: JSON document, only requests sent, port given up", info_json)

        def status_scenarios():
            # scenario, exit code, the failure's cause holds, the status said in plain words
            cases = [("well", 0, None, "drawer closed, online"),
                     ("drawer-open", 0, None, "drawer open, online"),
                     ("paper-near-end", 0, None, "drawer closed, online, paper near end: have a new roll ready"),
                     ("offline", 1, "offline", "drawer closed, offline"),
                     ("cover-open", 1, "cover open: close the cover", "drawer closed, online, cover open: close the cover"),
                     ("paper-out", 1, "offline because the paper is out, paper out: load a roll",
                      "drawer closed, offline because the paper is out, paper out: load a roll")]
            for scenario, code, word, said in cases:
                well.control(f"scenario={scenario}\n")
                r = tp("info", well.link, "--json")
                equal(r.code, code, f"{scenario}: exit code ({r})")
                doc = r.doc()
                equal(doc["status"]["said"], said, f"{scenario}: said")
                if word:
                    check(word in doc["failure"]["cause"], f"{scenario}: cause {doc['failure']}")
                    equal(doc["failure"]["what"], f"{well.link} reports a problem", f"{scenario}: what")
                else:
                    equal(doc["failure"], None, f"{scenario}: failure")
            well.control("")
        suite.case("info: status scenarios and their exit codes", status_scenarios)

        def paper_out_text():
            r = tp("info", paper_out.link)
            equal(r.code, 1, f"exit code ({r})")
            line = r.one_failure_line()
            check("reports a problem" in line and "paper out: load a roll" in line, line)
        suite.case("info: paper out is one failure line, exit 1", paper_out_text)

        def silent_printer():
            r = tp("info", silent.link)
            equal(r.code, 1, f"exit code ({r})")
            line = r.one_failure_line()
            check(f"no answer from {silent.link}" in line and "wrong rate" in line, line)
            check("serial number  (no answer)" in r.out, r.out)
            doc = tp("info", silent.link, "--json").doc()
            equal(doc["status"]["answered"], False, "answered")
        suite.case("info: a silent printer", silent_printer)

        def chatty_device():
            # A device that sends text of its own where the identity replies are due (a console's prompt): the
            # text is no serial number or firmware version, and info says the reply was not in the printer's
            # framing (5F, text, 00), showing what came.
            chatter = "READY> ok\r\n".encode().hex()
            chatty = printer("chatty", "--serial-reply", chatter, "--firmware-reply", chatter)
            r = tp("info", chatty.link, "--json")
            equal(r.code, 0, f"exit code ({r})")
            for key in ("serial_number", "firmware_version"):
                got = r.doc()["identity"][key]
                equal((got["framed"], got["text"], got["raw_text"]), (False, None, "READY> ok\\x0D\\x0A"), key)
            text = tp("info", chatty.link)
            for label in ("serial number  ", "firmware       "):
                check(f"{label}(a reply not in the printer's framing, so no identity: \"READY> ok\\x0D\\x0A\")"
                      in text.out, text.out)
        suite.case("info: a device that sends text of its own has no serial number", chatty_device)

        def missing_port():
            r = tp("info", missing)
            equal(r.code, 1, f"exit code ({r})")
            equal(r.out, "", "stdout")
            line = r.one_failure_line()
            check(f"cannot open {missing}" in line and "No such file" in line, line)
            doc = tp("info", missing, "--json").doc()
            equal(doc["failure"]["system_error"]["kind"], "not-found", "kind")
            equal(doc["failure"]["system_error"]["code"], 2, "errno")
        suite.case("info: a missing port", missing_port)

        def held_port():
            # root is never kept out by TIOCEXCL: the second opener runs as nobody.
            if shutil.which("setpriv") is None:
                raise AssertionError("setpriv is missing (util-linux)")
            os.chmod(well.slave, 0o666)
            holder = subprocess.Popen([probe, "watch", well.link, "--interval", "100", "--for", "20"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 10
                while not exclusive(well.slave) and time.monotonic() < deadline:
                    time.sleep(0.05)
                check(exclusive(well.slave), "the holder did not claim the port")
                r = run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", probe, "info", well.link,
                         "--json"])
                equal(r.code, 1, f"exit code ({r})")
                doc = r.doc()
                equal(doc["failure"]["system_error"]["kind"], "in-use", f"kind ({doc['failure']})")
                check("another program holds the port" in doc["failure"]["cause"], doc["failure"]["cause"])
            finally:
                holder.send_signal(signal.SIGINT)
                holder.wait(10)
            check(not exclusive(well.slave), "the holder kept its claim after Ctrl-C")
        suite.case("info: a port another process holds (EBUSY)", held_port)

        def killed_holder():
            # A holder that ended without closing the port (killed) leaves no claim behind: the next open, by root or
            # by another user, gets the port, and nothing says another program holds it.
            if shutil.which("setpriv") is None:
                raise AssertionError("setpriv is missing (util-linux)")
            os.chmod(well.slave, 0o666)
            nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            for who, launcher in (("root", []), ("nobody", nobody)):
                holder = subprocess.Popen([probe, "watch", well.link, "--interval", "100", "--for", "20"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    deadline = time.monotonic() + 10
                    while not exclusive(well.slave) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    check(exclusive(well.slave), f"{who}: the holder did not claim the port")
                finally:
                    holder.kill()
                    holder.wait(10)
                check(not exclusive(well.slave), f"{who}: a claim outlived the killed holder")
                r = run(launcher + [probe, "info", well.link, "--json"])
                equal(r.code, 0, f"{who}: info after the holder was killed ({r})")
        suite.case("info: the port of a holder that was killed (SIGKILL) opens, for root and another user",
                   killed_holder)

        def held_port_as_root():
            # The kernel lets root past TIOCEXCL; the library must not: the
            # holder keeps its claim and its replies.
            if os.geteuid() != 0:
                raise AssertionError("this case runs as root (support people do)")
            well.control("")
            holder = os.open(well.slave, os.O_RDWR | os.O_NOCTTY)
            try:
                fcntl.ioctl(holder, TIOCEXCL)
                claimed = lambda: struct.unpack("i", fcntl.ioctl(holder, TIOCGEXCL, b"\0\0\0\0"))[0]
                attrs = termios.tcgetattr(holder)
                attrs[3] &= ~(termios.ICANON | termios.ECHO | termios.ISIG)
                attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 0, 10
                termios.tcsetattr(holder, termios.TCSANOW, attrs)
                well.clear_record()
                for command in (["info", well.link, "--json"], ["test-page", well.link, "--json"]):
                    r = tp(*command)
                    equal(r.code, 1, f"{command[0]}: exit code ({r})")
                    failure = r.doc()["failure"]
                    equal(failure["system_error"]["kind"], "in-use", f"{command[0]}: kind ({failure})")
                    equal(failure["system_error"]["code"], 16, f"{command[0]}: EBUSY")
                    equal(claimed(), 1, f"{command[0]}: the holder's claim after the probe")
                equal(well.record(), b"", "the probe sent nothing to a held port")
                os.write(holder, bytes([0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04]))
                reply = b""
                deadline = time.monotonic() + 5
                while len(reply) < 4 and time.monotonic() < deadline:
                    reply += os.read(holder, 4 - len(reply))
                equal(reply.hex(" "), "12 12 12 12", "the holder's reply")
                equal(claimed(), 1, "the holder's claim at the end")
            finally:
                # The claim belongs to the tty, which outlives the descriptor: a
                # holder gives it up itself, as the library does on close.
                fcntl.ioctl(holder, TIOCNXCL)
                os.close(holder)
            check(not exclusive(well.slave), "the claim ends when its holder gives it up")
        suite.case("info, test-page as root: a port another process holds stays its own", held_port_as_root)

        def rates():
            r = tp("info", fast.link, "--json")
            equal(r.code, 1, f"no --baud ({r})")
            check("garbled answer" in r.doc()["failure"]["what"], r.doc()["failure"])
            r = tp("info", fast.link, "--baud", "38400", "--json")
            equal(r.code, 0, f"--baud 38400 ({r})")
            equal(r.doc()["settings"], {"baud": 38400}, "settings")
            equal(r.doc()["identity"]["serial_number"]["text"], "VP2026-0001", "identity at the set rate")
            r = tp("info", fast.link, "--baud", "56000", "--json")
            equal(r.doc()["settings"]["baud"], 19200, "the library's replacement rate")
        suite.case("info: --baud against a printer with a fixed rate", rates)

        def serial_options():
            # print leaves the line as the options set it (info and watch put it back: next case), so an empty
            # job shows what the setters did.
            def set_by_print(*options):
                r = tp("print", well.link, "-", *options, stdin=b"")
                equal(r.code, 0, f"print {' '.join(options)} ({r})")
                return well.settings()
            check(set_by_print("--baud", "19200", "--stop-bits", "2", "--flow", "hardware").startswith(
                "speed=19200 csize=8 parenb=0 parodd=0 cstopb=1 crtscts=1"), well.settings())
            equal(set_by_print("--baud", "9600", "--flow", "xon/xoff"),
                  "speed=9600 csize=8 parenb=0 parodd=0 cstopb=0 crtscts=0 ixon=1 ixoff=1", "settings after xon/xoff")
            # "none" names no mode of the library: the flags stay as they were.
            check("ixon=1" in set_by_print("--baud", "9600", "--flow", "none"), well.settings())
            # Neither of the library's modes turns flow control off: put the line back by hand.
            reset_line(well.slave)

        suite.case("serial options reach the line through the library's setters", serial_options)

        def settings_put_back():
            # info and watch leave a line as they found it, whatever their options set meanwhile: after info,
            # after a watch that ends by its time, after a watch that fails (no answer), and a terminal's own
            # cooked mode after info on it. --json says what was applied.
            options = ["--baud", "19200", "--stop-bits", "2", "--flow", "hardware"]
            applied = {"baud": 19200, "stop_bits": "2", "flow": "hardware"}
            for args, p, code in ((["info", well.link], well, 0), (["watch", well.link, "--for", "1.5"], well, 0),
                                  (["watch", silent.link, "--for", "5"], silent, 1)):
                what = " ".join(args[:1] + args[2:])
                fd = os.open(p.slave, os.O_RDWR | os.O_NOCTTY)
                try:
                    attrs = termios.tcgetattr(fd)
                    attrs[4] = attrs[5] = termios.B4800
                    termios.tcsetattr(fd, termios.TCSANOW, attrs)
                finally:
                    os.close(fd)
                before = p.settings()
                proc = subprocess.Popen([probe, *args, *options, "--json"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                try:
                    during = None
                    while proc.poll() is None and during is None:
                        now = p.settings()
                        during = now if now.startswith("speed=19200") else None
                        time.sleep(0.05)
                    out, err = proc.communicate(timeout=30)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                r = Result(proc.returncode, out.decode(), err.decode())
                equal(r.code, code, f"{what}: exit code ({r})")
                if args[0] == "watch":  # info may end between two looks: its settings are the document's
                    check(during and "cstopb=1" in during and "crtscts=1" in during,
                          f"{what}: set meanwhile: {during}")
                doc = r.doc()
                equal(doc["settings"], applied, f"{what}: what was applied")
                equal(doc["settings_put_back"], True, f"{what}: said put back")
                equal(p.settings(), before, f"{what}: the line as it was found")
            reset_line(well.slave)
            reset_line(silent.slave)

            terminal = os.openpty()
            try:
                attrs = termios.tcgetattr(terminal[1])
                attrs[3] |= termios.ICANON | termios.ECHO | termios.ISIG
                attrs[1] |= termios.OPOST | termios.ONLCR
                termios.tcsetattr(terminal[1], termios.TCSANOW, attrs)
                before = termios.tcgetattr(terminal[1])
                r = tp("info", os.ttyname(terminal[1]))
                equal(r.code, 1, f"info on a terminal: nothing answers ({r})")
                equal(termios.tcgetattr(terminal[1]), before, "the terminal's modes after info on it")
            finally:
                os.close(terminal[0])
                os.close(terminal[1])
        suite.case("info and watch put back the line settings they found, a terminal's too", settings_put_back)

        def own_terminal_refused():
            # The terminal the probe runs in, as /dev/tty or by its own name, is no printer port: refused in one
            # line before anything is opened (which would make it raw: lines without their carriage return), so
            # the line reaches the person whole and the terminal keeps its modes.
            job = os.path.join(work, "own-terminal.bin")
            with open(job, "wb") as f:
                f.write(b"x\n")
            for port in ("/dev/tty", None):
                for args, code, said in ((["info", port], 2, "refusing to use "),
                                         (["watch", port, "--for", "2"], 2, "refusing to use "),
                                         (["test-page", port], 2, "refusing to use "),
                                         (["print", port, job], 2, "refusing to use "),
                                         (["scan", port], 1, "not tried: it is the terminal tessvik-probe runs in")):
                    what = " ".join(a or "<its own name>" for a in args[:2])
                    got, shown, same = on_own_terminal(probe, args)
                    equal(got, code, f"{what}: exit code ({shown!r})")
                    check(said in shown and "terminal tessvik-probe runs in" in shown, f"{what}: {shown!r}")
                    check(shown.endswith("\r\n") and "\n" not in shown.replace("\r\n", ""),
                          f"{what}: a line without its carriage return (the terminal made raw): {shown!r}")
                    check(same, f"{what}: the terminal's modes changed")
        suite.case("info, watch, test-page, print and scan refuse the terminal the probe runs in", own_terminal_refused)

        def scan():
            slow = printer("slow", "--rate", "115200")
            fast.clear_record()
            before = fast.settings()
            r = tp("scan", well.link, fast.link, slow.link, silent.link, missing, "--json")
            equal(r.code, 0, f"exit code ({r})")
            doc = r.doc()
            at = {p["port"]: p["printer_at"] for p in doc["ports"]}
            equal(at, {well.link: 9600, fast.link: 38400, slow.link: 115200, silent.link: None, missing: None},
                  "rates found")
            equal(doc["found"], 3, "found")
            equal(doc["exchanges"], 20, "one exchange per rate on each port that opens")
            ports = {p["port"]: p for p in doc["ports"]}
            equal(ports[missing]["failure"]["system_error"]["kind"], "not-found", "missing port")
            noise = [t for t in ports[fast.link]["rates"] if t["bytes"] and not t["plausible"]]
            check(len(noise) == 4, f"noise at the four wrong rates: {ports[fast.link]['rates']}")
            for p in (fast, slow):
                check(only_requests(p.record()), "scan sent something besides status requests")
                check(STATUS_QUERY_ONLY(p.record()), "scan sent identity requests")
            equal(fast.settings(), before, "the scan put the line back as it was")
            text = tp("scan", fast.link, silent.link)
            check(f"{fast.link}  printer at 38400 baud" in text.out, text.out)
            check(f"{silent.link}  no printer answered" in text.out, text.out)
            r = tp("scan", silent.link)
            equal(r.code, 1, f"nothing found ({r})")
            check("no printer answered on 1 serial port" in r.one_failure_line(), r.err)
        suite.case("scan: printers at different rates, a silent one, a missing one", scan)

        def scan_input_left_waiting():
            # A port whose input queue still holds bytes from before (a slow printer's late answers to a program
            # that has ended), with nothing answering now: each rate throws away what waits before its question,
            # so no rate takes the old bytes for an answer.
            for left in (b"\x12" * 64, b"\x12\x12\x12\x12", b"_VP2026-0001\x00" + b"\x12" * 8):
                master, slave = os.openpty()
                try:
                    attrs = termios.tcgetattr(slave)
                    attrs[3] &= ~(termios.ICANON | termios.ECHO)
                    termios.tcsetattr(slave, termios.TCSANOW, attrs)
                    os.write(master, left)
                    r = tp("scan", os.ttyname(slave), "--json", timeout=30)
                    equal(r.code, 1, f"{left!r} waiting: nothing found ({r})")
                    port = r.doc()["ports"][0]
                    equal(([t["bytes"] for t in port["rates"]], port["printer_at"]), ([""] * 5, None),
                          f"{left!r} waiting: what each rate read, the rate found")
                finally:
                    os.close(master)
                    os.close(slave)
        suite.case("scan: bytes left waiting in the port are no answer", scan_input_left_waiting)

        def scan_side_by_side():
            # Printers at each rate, silent ones between them, a port named twice: all held at once while the
            # scan runs, the results in the order given, each port's rates one after another at the rate the
            # line then had, and every line left with the settings it had, not the ones the scan set last.
            rates = [9600, 19200, 38400, 57600, 115200]
            at_rate = [printer(f"r{rate}", "--rate", str(rate)) for rate in rates]
            mute = [printer(f"q{i}", "--silent") for i in range(3)]
            order = [at_rate[4], mute[0], at_rate[0], at_rate[3], mute[1], at_rate[1], mute[2], at_rate[2]]
            for i, p in enumerate(order):
                fd = os.open(p.slave, os.O_RDWR | os.O_NOCTTY)
                try:
                    attrs = termios.tcgetattr(fd)
                    attrs[4] = attrs[5] = (termios.B1200, termios.B2400, termios.B4800)[i % 3]
                    attrs[2] = attrs[2] | termios.CSTOPB if i % 2 else attrs[2] & ~termios.CSTOPB
                    termios.tcsetattr(fd, termios.TCSANOW, attrs)
                finally:
                    os.close(fd)
                p.clear_record()
            before = [p.settings() for p in order]
            links = [p.link for p in order]
            proc = subprocess.Popen([probe, "scan", *links, order[2].link, "--json"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                held_together = False
                while proc.poll() is None and not held_together:
                    held_together = all(exclusive(p.slave) for p in order)
                    time.sleep(0.01)
                out, err = proc.communicate(timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            check(held_together, "the ports were never all held at the same time")
            r = Result(proc.returncode, out.decode(), err.decode())
            equal(r.code, 0, f"exit code ({r})")
            doc = r.doc()
            equal([p["port"] for p in doc["ports"]], links + [order[2].link], "ports in the order given")
            expected_at = [rates[at_rate.index(p)] if p in at_rate else None for p in order]
            equal([p["printer_at"] for p in doc["ports"]], expected_at + [9600], "each port's rate")
            for entry in doc["ports"]:
                equal([t["rate"] for t in entry["rates"]], rates, f"{entry['port']}: the rates in turn")
            equal(doc["found"], 5, "found (the port named twice counts once)")
            equal(doc["ports"][-1]["same_port_as"], order[2].link, "the second name of a port says which it is")
            equal(doc["exchanges"], 40, "one exchange per rate on each port, the one named twice tried once")
            for p in order:
                equal(p.record(), STATUS_QUERY * 5, f"{p.link}: one status request per rate and nothing else")
            equal([p.settings() for p in order], before, "every line put back as it was found")
            check(not any(exclusive(p.slave) for p in order), "a port still claimed after the scan")

            text = tp("scan", *links)
            lines = [line for line in text.out.split("\n") if line.startswith("  ")]
            equal([line.split()[0] for line in lines], links, f"text lines in the order given ({text.out!r})")
            for line, at in zip(lines, expected_at):
                check(f"printer at {at} baud" in line if at else "no printer answered" in line, line)
            for p in at_rate + mute:
                p.stop()
        suite.case("scan: ports side by side, results in order, rates in turn, lines left as found",
                   scan_side_by_side)

        def port_that_vanishes():
            # A device that goes away while the probe uses it (a USB adapter pulled): here a pty whose master
            # closes after the first request. Its failing read or write is said as such, never as silence.
            def vanishing_port():
                master, slave = os.openpty()

                def first_request_then_gone():
                    try:
                        os.read(master, 64)
                    finally:
                        os.close(master)
                threading.Thread(target=first_request_then_gone, daemon=True).start()
                return slave, os.ttyname(slave)

            # command, the port's own line holds (text), the failure line holds, the failure's code (JSON)
            cases = [("scan", "gone: the device went away during the scan", "went away", None),
                     ("info", "status         no answer: the device is gone", "lost ", "device-gone")]
            for command, said, failure, code in cases:
                for as_json in (False, True):
                    slave, name = vanishing_port()
                    try:
                        r = tp(command, name, *(["--json"] if as_json else []), timeout=20)
                    finally:
                        os.close(slave)
                    equal(r.code, 1, f"{command}: exit code ({r})")
                    if as_json:
                        doc = r.doc()
                        if code:
                            equal(doc["failure"]["code"], code, f"{command}: failure code")
                        else:
                            tried = doc["ports"][0]["rates"]
                            check(tried and tried[-1].get("failed") in ("read", "write"), f"{command}: {tried}")
                            equal(tried[-1]["system_error"]["kind"] is not None, True, "system error")
                        continue
                    check(said in r.out, f"{command}: {said!r} in {r.out!r}")
                    line = r.one_failure_line()
                    check(failure in line, f"{command}: {failure!r} in {line!r}")
                    check("null-modem" not in line and "wrong rate" not in line, f"{command}: said as silence: {line}")
        suite.case("scan and info: a port whose device goes away is said to be gone, not silent", port_that_vanishes)

        def scan_summary_of_untried():
            # The closing line counts the ports a printer was asked on; none of a held port or one not tried.
            held = os.openpty()
            fcntl.ioctl(held[1], TIOCEXCL)  # another program's claim (root is kept out by the library too)
            held_name = os.ttyname(held[1])
            too_long = "/tmp/" + "n" * 40  # longer than the library takes
            try:
                # ports, the port lines hold, the failure line holds, and must not hold
                cases = [([held_name], ["another program holds the port"], "no serial port could be tried", "null-modem"),
                         ([too_long], ["not tried: "], "no serial port could be tried (1 ", "null-modem"),
                         ([held_name, too_long], ["another program holds the port", "not tried: "],
                          "no serial port could be tried (2 ", "null-modem"),
                         ([held_name, silent.link], ["another program holds the port", "no printer answered"],
                          "no printer answered on 1 serial port(s) tried (1 could not be tried)", "could be tried:")]
                for ports, lines, failure, never in cases:
                    r = tp("scan", *ports, timeout=30)
                    equal(r.code, 1, f"{ports}: exit code ({r})")
                    for said in lines:
                        check(said in r.out, f"{ports}: {said!r} in {r.out!r}")
                    line = r.one_failure_line()
                    check(failure in line, f"{ports}: {failure!r} in {line!r}")
                    check(never not in line, f"{ports}: {never!r} in {line!r}")
            finally:
                fcntl.ioctl(held[1], TIOCNXCL)
                os.close(held[0])
                os.close(held[1])
        suite.case("scan: the closing line counts only the ports tried, says when none could be", scan_summary_of_untried)

        def scan_one_port_under_two_names():
            # The same port named twice, or once by its link and once by its node: tried once, counted once,
            # never taken for another program holding it.
            twice = printer("twice")
            alias = os.path.join(work, "alias")
            os.symlink(twice.slave, alias)
            try:
                # names given, the ones that are the same port as the first
                cases = [([twice.link, twice.link], [twice.link]),
                         ([twice.link, twice.slave], [twice.slave]),
                         ([twice.link, twice.slave, alias], [twice.slave, alias])]
                for names, others in cases:
                    twice.clear_record()
                    r = tp("scan", *names, "--json", timeout=30)
                    equal(r.code, 0, f"{names}: exit code ({r})")
                    doc = r.doc()
                    equal(doc["found"], 1, f"{names}: found")
                    equal(doc["exchanges"], 5, f"{names}: one exchange per rate, once")
                    equal([p.get("same_port_as") for p in doc["ports"]], [None] + [twice.link] * len(others),
                          f"{names}: which names were the same port")
                    equal([p["printer_at"] for p in doc["ports"]], [9600] * len(names), f"{names}: rates")
                    equal(twice.record(), STATUS_QUERY * 5, f"{names}: the port was asked once at each rate")
                    text = tp("scan", *names, timeout=30)
                    check("1 printer(s) found" in text.out, f"{names}: {text.out!r}")
                    check("holds the port" not in text.out, f"{names}: {text.out!r}")
                    for other in others:
                        check(f"  {other}  the same port as {twice.link}" in text.out, f"{names}: {text.out!r}")
            finally:
                os.unlink(alias)
                twice.stop()
        suite.case("scan: one port under two names is tried once and counted once", scan_one_port_under_two_names)

        def ports_left_alone():
            # Serial ports other programs use (a scale, a customer display), with a line discipline of their own:
            # list only looks whether each opens, scan puts back what it found; neither changes any field of
            # termios. list finds ports in /dev: here a /dev of its own (a private mount namespace) holds the
            # ptys as ttyUSB0 and ttyUSB1.
            if os.geteuid() != 0 or shutil.which("unshare") is None:
                raise AssertionError("this case runs as root with unshare (util-linux)")
            # In a chroot whose root is no mount point the kernel refuses a private mount namespace
            # (EINVAL); without one the binds would reach the machine's own /dev: not run there.
            if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                              capture_output=True).returncode != 0:
                raise NotRun("no private mount namespace can be made here (tests/README.md, Running the suites: not in a "
                             "chroot whose root is no mount point)")
            cooked = os.openpty()
            attrs = termios.tcgetattr(cooked[1])
            attrs[0] = termios.ICRNL | termios.IXON | termios.BRKINT | termios.IMAXBEL
            attrs[1] = termios.OPOST | termios.ONLCR
            attrs[3] = (termios.ISIG | termios.ICANON | termios.ECHO | termios.ECHOE | termios.ECHOK |
                        termios.IEXTEN | termios.ECHOCTL | termios.ECHOKE)
            attrs[4] = attrs[5] = termios.B4800
            attrs[6][termios.VINTR] = b"\x07"
            termios.tcsetattr(cooked[1], termios.TCSANOW, attrs)
            claimed = os.openpty()  # held by its program (TIOCEXCL): busy, also for root
            fcntl.ioctl(claimed[1], TIOCEXCL)
            dev = os.path.join(work, "dev")
            os.makedirs(dev, exist_ok=True)
            mounts = []
            for name, (_, slave) in (("ttyUSB0", cooked), ("ttyUSB1", claimed)):
                open(os.path.join(dev, name), "w").close()
                mounts.append(f"mount --bind {os.ttyname(slave)} {dev}/{name}")
            script = " && ".join(mounts + [f"mount --rbind {dev} /dev", 'exec "$@"'])

            def fields(fd):
                iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
                cc = [c if isinstance(c, int) else c[0] for c in cc]  # VMIN, VTIME come as numbers once raw
                return {"iflag": iflag, "oflag": oflag, "cflag": cflag, "lflag": lflag, "ispeed": ispeed,
                        "ospeed": ospeed, "cc": cc}

            try:
                for args in (["list", "--json"], ["scan", "/dev/ttyUSB0", "--json"]):
                    before = [fields(cooked[1]), fields(claimed[1])]
                    r = run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", probe,
                             *args], timeout=60)
                    doc = r.doc()
                    if args[0] == "list":
                        ports = {p["name"]: p for p in doc["ports"]}
                        equal(sorted(ports), ["/dev/ttyUSB0", "/dev/ttyUSB1"], f"ports ({r})")
                        equal(ports["/dev/ttyUSB0"]["opens"], True, "the port in use opens")
                        equal(ports["/dev/ttyUSB1"]["failure"]["system_error"]["kind"], "in-use", "the claimed port")
                    else:
                        equal(doc["exchanges"], 5, f"scan ({r})")
                    for what, fd, was in (("ttyUSB0", cooked[1], before[0]), ("ttyUSB1", claimed[1], before[1])):
                        now = fields(fd)
                        changed = {k: (was[k], now[k]) for k in was if was[k] != now[k]}
                        equal(changed, {}, f"{args[0]}: termios of {what} (before, after)")
                    check(not exclusive(os.ttyname(cooked[1])), f"{args[0]}: a claim left on the port in use")
                    equal(struct.unpack("i", fcntl.ioctl(claimed[1], TIOCGEXCL, b"\0\0\0\0"))[0], 1,
                          f"{args[0]}: the other program's claim")
            finally:
                fcntl.ioctl(claimed[1], TIOCNXCL)
                for fd in cooked + claimed:
                    os.close(fd)
        suite.case("list and scan: a port in use keeps all of its termios, a claimed one its claim", ports_left_alone)

        def print_job():
            well.clear_record()
            job = bytes((i * 7 + 32) % 256 for i in range(100 * 1024))
            job = job.replace(b"\x10", b"A").replace(b"\x1d", b"B")
            path = os.path.join(work, "job.bin")
            with open(path, "wb") as f:
                f.write(job)
            r = tp("print", well.link, path)
            equal(r.code, 0, f"exit code ({r})")
            check(f"writing {len(job)} bytes as one job" in r.out, f"progress line: {r.out!r}")
            check(f"wrote {len(job)} bytes to {well.link} as one job" in r.out, r.out)
            equal(without_requests(well.record_when(lambda r: len(without_requests(r)) >= len(job))), job,
                  "bytes the printer received")
            well.clear_record()
            r = tp("print", well.link, "-", "--json", stdin=b"\x1b@hello\n")
            equal(r.code, 0, f"stdin ({r})")
            doc = r.doc()
            equal((doc["written"], doc["bytes"]), (True, 8), "written, bytes")
            equal(without_requests(well.record_when(lambda r: b"hello" in r)), b"\x1b@hello\n", "stdin job")
            # A FIFO whose writer comes a second after the probe opened it: the writer's job, whole.
            pipe = os.path.join(work, "job.fifo")
            os.mkfifo(pipe)
            well.clear_record()
            writer = subprocess.Popen(["sh", "-c", 'sleep 1; printf "\\033@fifo\\n" > "$0"', pipe])
            r = tp("print", well.link, pipe, "--json")
            writer.wait(10)
            equal((r.code, r.doc()["bytes"]), (0, 7), f"a FIFO with a writer ({r})")
            equal(without_requests(well.record_when(lambda r: b"fifo" in r)), b"\x1b@fifo\n", "the FIFO's job")
            r = tp("print", missing, path)
            equal(r.code, 1, f"missing port ({r})")
            r = tp("print", well.link, os.path.join(work, "no-such-job"))
            equal(r.code, 1, f"missing file ({r})")
        suite.case("print: a file and standard input as one job", print_job)

        def print_confirmation():
            # How each job was confirmed, said in text and JSON, and the printer's status after it: a port takes a
            # job whatever the printer's state, so only the status says the paper is out.
            job = b"receipt line\n" * 3
            net = printer("net-ok", "--tcp", "0")
            net_mute = printer("net-mute", "--tcp", "0", "--status", "-,-,-,-")
            # Answers no status request, but sends an answer-shaped byte of its own every 20 ms: one lands where
            # the answer after the job is due, which the library cannot tell from an answer.
            net_chatty = printer("net-chatty", "--tcp", "0", "--status", "-,-,-,-", "--unsolicited-ms", "20")
            anything = object()  # its "status" is its own bytes: not judged
            # The first connection closes inside the job (the open's 30 bytes of identity and status requests, the
            # write's 12-byte status request, 8 of the job): it goes again whole on a new one.
            drops = iter(range(2))

            def net_drop():  # the drop comes once a printer: a printer each run
                return printer(f"net-drop{next(drops)}", "--tcp", "0", "--tcp-drop", "50").address
            rows = [
                (well.link, "port", "taken by the port; nothing more is known", "drawer closed, online", False),
                (paper_out.link, "port", "taken by the port",
                 "drawer closed, offline because the paper is out, paper out: load a roll",
                 False),
                (silent.link, "port", "taken by the port", None, False),
                (net.address, "answer", "the printer answered the status request sent after the job",
                 "drawer closed, online", False),
                (net_mute.address, "network-stack",
                 "the printer's network stack took every byte and the connection was still up 250 ms after", None,
                 False),
                (net_drop, "answer", "the printer answered", "drawer closed, online", True),
                (net_chatty.address, "network-stack",
                 "taken by the printer's network stack (it acknowledged every byte); a byte came where the answer "
                 "was due, but this printer also sends bytes on its own", anything, False),
            ]
            for given, by, said, status, again in rows:
                if status is anything:
                    port = given
                    r = tp("print", port, "-", "--json", stdin=job)
                    equal((r.code, r.doc()["confirmed_by"], r.doc()["answer_unsure"]), (0, by, True),
                          f"{port}: exit code, confirmed by, answer unsure ({r})")
                    text = tp("print", port, "-", stdin=job)
                    check(f"confirmed      {said}" in text.out and "answered the status request" not in text.out,
                          f"{port}: {text.out!r}")
                    continue
                port = given() if callable(given) else given
                r = tp("print", port, "-", "--json", stdin=job)
                equal(r.code, 0, f"{port}: exit code ({r})")
                doc = r.doc()
                equal((doc["written"], doc["confirmed_by"], doc["sent_again_whole"], doc["answer_unsure"]),
                      (True, by, again, False), f"{port}: written, confirmed by, sent again whole, answer unsure")
                equal(doc["status_after"]["answered"], status is not None, f"{port}: status after answered")
                if status:
                    equal(doc["status_after"]["said"], status, f"{port}: status after")
                text = tp("print", given() if callable(given) else port, "-", stdin=job)
                check(f"confirmed      {said}" in text.out, f"{port}: {text.out!r}")
                after = [line for line in text.out.split("\n") if line.startswith("status after   ")]
                check(len(after) == 1 and after[0].endswith(status or "no answer"), f"{port}: {text.out!r}")
                check(("may have printed its start twice" in text.out) == again, f"{port}: {text.out!r}")
        suite.case("print: how the job was confirmed and the status after it", print_confirmation)

        def test_page():
            well.clear_record()
            r = tp("test-page", well.link, "--json")
            equal(r.code, 0, f"exit code ({r})")
            page = without_requests(well.record_when(lambda r: r.endswith(b"\x1dV\x01")))
            equal(len(page), r.doc()["bytes"], "page size")
            check(page.startswith(b"\x1b@") and page.endswith(b"\x1dV\x01"), "page frame")
            version = run([probe, "--version"]).out.split()[1]
            for text in (b"tessvik-probe test page", f"version {version}".encode(), f"port:      {well.link}".encode(),
                         b"serial no: VP2026-0001", b"firmware:  VPFW 1.04", b"12 12 12 12  drawer closed, online",
                         b"123456789012345678901234567890123456789012345678"):
                check(text in page, f"{text!r} on the page")
            r = tp("test-page", silent.link)
            equal(r.code, 1, f"silent printer ({r})")
        suite.case("test-page: the page and its cut", test_page)

        def watch_changes():
            # --json: JSON Lines, each record on its line as it happens (read here while the watch still runs),
            # times in ISO 8601 with their offset, the document last with a failure code that names no port.
            proc = subprocess.Popen([probe, "watch", well.link, "--interval", "200", "--for", "3", "--json"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                records = []
                for _ in range(2):
                    line = proc.stdout.readline()
                    check(line.endswith(b"\n"), f"a whole line while the watch runs: {line!r}")
                    records.append(__import__("json").loads(line))
                check(proc.poll() is None, "the first records came before the end")
                well.control("scenario=paper-out\n")
                out, err = proc.communicate(timeout=20)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            well.control("")
            equal(proc.returncode, 1, f"last status paper out ({out!r} {err!r})")
            records += [__import__("json").loads(line) for line in out.decode().split("\n") if line]
            equal([r.get("event") for r in records], ["start", "status", "status", "end"], f"records {records}")
            start, first, second, end = records
            equal(start["identity"]["serial_number"]["text"], "VP2026-0001", "start: identity")
            equal(first["bytes"], "12 12 12 12", "first")
            equal(second["bytes"], "1A 32 12 72", "second")
            iso = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$"
            for record in records:
                check(re.match(iso, record["time"]), f"ISO 8601 with offset: {record['time']!r}")
            check(end["polls"] >= 6, f"polls {end['polls']}")
            equal(end["changes"], 2, "changes counted")
            equal(end["stopped_by"], "time", "stopped by")
            equal(end["failure"]["code"], "printer-problem", "failure code")
            check(well.link not in end["failure"]["code"], end["failure"])
            r = tp("watch", silent.link, "--for", "4", "--json")
            silent_records = [__import__("json").loads(line) for line in r.out.split("\n") if line]
            equal([x["event"] for x in silent_records], ["start", "status", "end"], f"silent: records ({r})")
            equal(silent_records[-1]["failure"]["code"], "no-answer", f"silent: failure code ({r})")
            r = tp("watch", missing, "--json")
            equal(__import__("json").loads(r.out)["failure"]["code"], "cannot-open", f"missing: failure code ({r})")
        suite.case("watch: a line only when the status changes", watch_changes)

        def watch_interrupt():
            proc = subprocess.Popen([probe, "watch", well.link, "--interval", "100"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(1.0)
            check(exclusive(well.slave), "watch holds the port")
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=10)
            equal(proc.returncode, 130, f"exit code ({out!r} {err!r})")
            check(b"port closed" in out, out)
            lines = [line for line in out.decode().split("\n") if line[:2] == "20"]
            equal(len(lines), 1, f"one status line: {out!r}")
            check(not exclusive(well.slave), "the port is still claimed after Ctrl-C")
        suite.case("watch: Ctrl-C ends it with the port closed", watch_interrupt)

        def usb():
            # The USB printers udev shows (a umockdev test bed), each row of
            # the table a printer or a device and what list must say of it.
            nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            with TestBed(work) as bed:
                bed.plug("1-3", "0471", "0055")
                node, _ = bed.plug("1-1.2", "0471", "0055", well.link)
                node_other, _ = bed.plug("1-4", "0471", "0077")
                bed.plug("1-5", "fff0", "0055")          # another vendor's printer
                bed.device("1-6", "0471", "0055")        # the printer's IDs, but a keyboard
                for i in range(1, 13):                   # twelve printers of one product
                    bed.plug(f"2-{i}", "0471", "00ab")
                env = bed.env()
                r = run([probe, "list", "--json"], env=env)
                equal(r.code, 0, f"list ({r})")
                usb = r.doc()["usb"]
                equal([p["product_id"] for p in usb], ["0055", "0077", "00AB"], "products")
                instances = usb[0]["instances"]
                equal([(i["location"], i["opens"]) for i in instances], [("1-1.2", True), ("1-3", True)], "instances")
                # The lookup's Windows-form path names no file here: the node is what opens.
                equal((instances[0]["device_path"], instances[0]["node"]), (node, node), "device path and node")
                check(all("USB#" not in (i["device_path"] or "") for p in usb for i in p["instances"]),
                      "no Windows device path on Linux")
                equal([i["location"] for i in usb[2]["instances"]], [f"2-{i}" for i in range(1, 13)],
                      "every instance, past the ten the host is given, in port order")
                # The twelfth is not among the ten getUSBDevices gives, and opens by its location all the same
                # (nothing answers on its node: no answer, but no failure to open).
                r = run([probe, "info", "usb:00AB@2-12", "--json"], env=env)
                equal(r.doc()["failure"]["what"], "no answer from usb:00AB@2-12", f"the twelfth printer ({r})")
                r = run([probe, "list", "0077"], env=env)
                equal(r.code, 0, f"list 0077 ({r})")
                check(f"usb:0077@1-4  {node_other}" in r.out, r.out)
                r = run([probe, "list", "0099"], env=env)
                equal(r.code, 1, f"list of a product not present ({r})")
                r = run([probe, "info", "usb:0055@1-1.2", "--json"], env=env)
                equal(r.code, 0, f"info usb ({r})")
                equal(r.doc()["identity"]["serial_number"]["text"], "VP2026-0001", "USB identity")

                # Unplugged, then plugged back into its port as another lpN.
                bed.unplug("1-3")
                r = run([probe, "info", "usb:0055@1-3"], env=env)
                equal(r.code, 1, f"unplugged ({r})")
                check("installed at: 1-1.2" in r.one_failure_line(), r.err)
                again, _ = bed.plug("1-3", "0471", "0055")
                r = run([probe, "list", "0055", "--json"], env=env)
                nodes = {i["location"]: i["node"] for i in r.doc()["usb"][0]["instances"]}
                check(nodes["1-3"] == again and again not in (node,), f"replugged: {nodes}")

                # A node the user may not open: the reason and the fix, as that user.
                bed.deny("1-3")
                r = run(nobody + [probe, "list", "0055", "--json"], env=env)
                equal(r.code, 0, f"list as a user outside group lp ({r})")
                denied = {i["location"]: i for i in r.doc()["usb"][0]["instances"]}
                equal(denied["1-1.2"]["opens"], True, "the other printer")
                equal(denied["1-3"]["opens"], False, "the locked node")
                equal(denied["1-3"]["failure"]["system_error"]["kind"], "access-denied", "kind")
                check("add the user to group lp (sudo usermod -aG lp USER" in denied["1-3"]["failure"]["cause"],
                      denied["1-3"]["failure"])
                r = run(nobody + [probe, "list", "0055"], env=env)
                check(f"location 1-3  does not open: permission denied: this user may not open {again}: "
                      "add the user to group lp" in r.out, r.out)
                r = run(nobody + [probe, "info", "usb:0055@1-3"], env=env)
                equal(r.code, 1, f"info as a user outside group lp ({r})")
                check("add the user to group lp" in r.one_failure_line(), r.err)
        suite.case("list and info: USB printers through udev", usb)

        def network():
            net = printer("net", "--tcp", "0", "--scenario", "paper-near-end")
            net.clear_record()
            r = tp("info", net.address, "--json")
            equal(r.code, 0, f"exit code ({r})")
            doc = r.doc()
            equal(doc["identity"]["serial_number"]["text"], "VP2026-0001", "serial over TCP")
            equal(doc["status"]["bytes"], "12 12 12 1E", "status over TCP")
            check(only_requests(net.record()), "only requests went over the connection")
            r = tp("test-page", net.address)
            equal(r.code, 0, f"test page over TCP ({r})")
            check(b"tessvik-probe test page" in net.record_when(lambda r: r.endswith(b"\x1dV\x01")),
                  "the page went over the connection")
            port = net.address.rsplit(":", 1)[1]
            net.stop()
            r = tp("info", f"tcp:127.0.0.1:{port}")
            equal(r.code, 1, f"nothing listening ({r})")
            line = r.one_failure_line()
            check(f"cannot connect to tcp:127.0.0.1:{port}" in line and "Connection refused" in line, line)
            r = tp("info", net.address, "--baud", "9600")
            equal(r.code, 2, f"serial options on a network printer ({r})")
        suite.case("info and test-page: a network printer, tcp:HOST:PORT", network)

        def printers_as_they_are():
            # A network printer that answers 300 ms late: its status, named as late with the delay measured.
            late = printer("late-net", "--tcp", "0", "--scenario", "drawer-open")
            late.control("status-delay-ms=300")
            r = tp("info", late.address, "--json")
            doc = r.doc()
            equal(doc["status"]["bytes"], "16 12 12 12", f"a late network printer's status ({r})")
            check(300 <= doc["status"].get("answered_after_ms", 0) < 1000, f"the delay measured ({doc['status']})")
            r = tp("info", late.address)
            check("answering late: " in r.out and " ms after the request" in r.out, r.out)
            # One that closes connections idle for 500 ms: every poll of a watch shows its status.
            idle = printer("idle-net", "--tcp", "0", "--close-idle-ms", "500", "--scenario", "drawer-open")
            r = tp("watch", idle.address, "--interval", "800", "--for", "4", "--json")
            records = [__import__("json").loads(line) for line in r.out.split("\n") if line]
            statuses = [x.get("bytes") for x in records if x.get("event") == "status"]
            equal(statuses, ["16 12 12 12"], f"watch across idle closes: one status, never no answer ({r})")
            check(records[-1]["polls"] >= 3, f"polls ({records[-1]})")
            r = tp("info", idle.address, "--json")
            equal(r.code, 0, f"info after the printer closed idle connections ({r})")
            # A slow serial printer: its identity, and named as slow with the delay, not the rate or cable.
            slow_pty = printer("slow-pty", "--status-delay-ms", "300")
            r = tp("info", slow_pty.link)
            equal(r.code, 1, f"a slow serial printer ({r})")
            line = r.one_failure_line()
            check("answers " in line and " ms after the request" in line and "wrong rate" not in line, line)
            check("serial number  VP2026-0001" in r.out, r.out)
        suite.case("info and watch: printers that answer late, answer slowly, close idle connections",
                   printers_as_they_are)

        def network_print():
            # A receipt of a few KiB (no DLE or GS in it) to printers that go away.
            job = bytes(0x20 + (i * 7) % 90 for i in range(5103))
            path = os.path.join(work, "receipt.bin")
            with open(path, "wb") as f:
                f.write(job)
            status = b"\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04"
            identity = status + b"\x1dID" + status + b"\x1dIA"
            once = printer("gone1", "--tcp", "0", "--tcp-vanish", "once")
            r = tp("print", once.address, path, "--json")
            equal(r.code, 0, f"gone after the status exchange once ({r})")
            equal(r.doc()["written"], True, "written")
            equal(r.doc()["sent_again_whole"], True, "said to have gone again whole")
            # the request that confirms it, then the status poll after the job
            want = identity + status + status + job + status + status
            equal(once.record_when(lambda rec: len(rec) >= len(want)), want, "the job whole on the new connection")
            always = printer("goneN", "--tcp", "0", "--tcp-vanish", "always")
            r = tp("print", always.address, path)
            equal(r.code, 1, f"gone after the status exchange every time ({r})")
            line = r.one_failure_line()
            check("was not written" in line and "did not confirm" in line and "--flow" not in line, line)
            check(job[:100] not in always.record(), "nothing of the job arrived")
            cut = printer("cut", "--tcp", "0", "--tcp-drop", str(len(identity) + 12 + 2000))
            r = tp("print", cut.address, path, "--json")
            equal(r.code, 0, f"cut off after 2,000 bytes ({r})")
            equal(r.doc()["sent_again_whole"], True, "said to have gone again whole")
            # the request that confirms it, then the status poll after the job
            want = identity + status + job[:2000] + status + job + status + status
            equal(cut.record_when(lambda rec: len(rec) >= len(want)), want, "the cut-off start, then the job whole")
            # Cut off near the end: the printer has read the whole job and the
            # request after it, and closes in order without answering.
            late = printer("late", "--tcp", "0", "--tcp-drop", str(len(identity) + 12 + 5000))
            r = tp("print", late.address, path, "--json")
            equal(r.code, 0, f"cut off after 5,000 bytes ({r})")
            want = identity + status + job[:5000] + status + job + status + status  # and the poll after it
            equal(late.record_when(lambda rec: len(rec) >= len(want)), want, "the cut-off start, then the job whole")
            # Cut off 28 bytes into a job larger than the printer's receive
            # buffer: the reset empties the send queue, and must not read as
            # every byte acknowledged.
            big = bytes(0x20 + (i * 13) % 90 for i in range(19850))
            big_path = os.path.join(work, "big.bin")
            with open(big_path, "wb") as f:
                f.write(big)
            early = printer("early", "--tcp", "0", "--tcp-drop", str(len(identity) + 12 + 28))
            r = tp("print", early.address, big_path, "--json")
            equal(r.code, 0, f"cut off 28 bytes into a 19,850-byte job ({r})")
            want = identity + status + big[:28] + status + big + status + status  # and the poll after it
            equal(early.record_when(lambda rec: len(rec) >= len(want)), want, "the cut-off start, then the job whole")
            r = tp("info", "tcp:nowhere.invalid:9100")
            equal(r.code, 1, f"a name that does not resolve ({r})")
            check("does not resolve" in r.one_failure_line(), r.err)
        suite.case("print: a network printer that goes away; a name that does not resolve", network_print)

        # ------------------------------------------------ edges: what the probe must refuse
        plain = os.path.join(work, "plain.bin")
        with open(plain, "wb") as f:
            f.write(b"not a printer\n")
        folder = os.path.join(work, "folder")
        os.mkdir(folder)
        fifo = os.path.join(work, "fifo")
        os.mkfifo(fifo)
        secret = os.path.join(work, "secret.bin")
        with open(secret, "wb") as f:
            f.write(b"\x1b@secret\n")
        os.chmod(secret, 0o600)
        huge = os.path.join(work, "huge.bin")
        with open(huge, "wb") as f:
            f.truncate(64 * 1024 * 1024 + 1)  # sparse: no disk used
        zero_first = printer("zero", "--status", "00,12,12,12")
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        # Device nodes a user may not open: the advice names the group the node really has.
        locked = {}
        for name, group, mode in (("plugdev", "plugdev", 0o660), ("rootonly", "root", 0o600)):
            pair = os.openpty()
            os.chown(os.ttyname(pair[1]), 0, grp.getgrnam(group).gr_gid)
            os.chmod(os.ttyname(pair[1]), mode)
            locked[name] = os.path.join(work, name)
            os.symlink(os.ttyname(pair[1]), locked[name])
            ptys_held.extend(pair)

        def fingerprint(path):
            st = os.stat(path)
            with open(path, "rb") as f:
                return f.read(), st.st_size, st.st_mtime_ns

        def unchanged(path):
            before = fingerprint(path)
            return lambda: equal(fingerprint(path), before, f"{path} afterwards")

        def nothing_sent():
            well.clear_record()
            return lambda: equal(well.record(), b"", "bytes the printer received")

        # command, fixture, exit code, what the single failure line holds, what must be true afterwards
        edges = [
            (["print", well.link, folder], "FILE a directory", 1, "it is a directory", nothing_sent),
            (["print", well.link, os.path.join(work, "gone.bin")], "FILE missing", 1, "no such file", nothing_sent),
            (nobody + [probe, "print", well.link, secret], "FILE unreadable (mode 600, run as nobody)", 1,
             "Permission denied", nothing_sent),
            (["print", well.link, huge], "FILE of 64 MiB + 1 (sparse)", 1, "67108865 bytes: a job may have at most 64 MiB",
             nothing_sent),
            (["print", well.link, "/dev/zero"], "FILE endless (/dev/zero)", 1,
             "more than 64 MiB: a job may have at most 64 MiB", nothing_sent),
            (["info", plain], "PORT a regular file", 2, "it is a regular file", lambda: unchanged(plain)),
            (["test-page", plain], "PORT a regular file", 2, "it is a regular file", lambda: unchanged(plain)),
            (["watch", plain, "--for", "1"], "PORT a regular file", 2, "it is a regular file", lambda: unchanged(plain)),
            (["print", plain, well.link], "PORT a regular file, FILE a device: swapped", 2,
             "PORT and FILE are swapped", lambda: unchanged(plain)),
            (["print", plain, secret], "PORT a regular file", 2, "it is a regular file", lambda: unchanged(plain)),
            (["info", folder], "PORT a directory", 2, "it is a directory", lambda: lambda: equal(os.listdir(folder), [], "folder")),
            (["info", fifo], "PORT a FIFO", 2, "it is a FIFO", lambda: lambda: None),
            (["print", well.link, fifo], "FILE a FIFO no program writes to", 1,
             "it is a FIFO (named pipe) that no program opened for writing within 5 s", nothing_sent),
            (nobody + [probe, "info", locked["plugdev"]], "PORT a node of group plugdev, 0660, run as nobody", 1,
             f"this user may not open {locked['plugdev']}: add the user to group plugdev (sudo usermod -aG plugdev "
             "USER", lambda: lambda: None),
            (nobody + [probe, "test-page", locked["rootonly"]], "PORT a node of root, 0600, run as nobody", 1,
             "it belongs to root, group root, mode 0600: no group the user could join may open it",
             lambda: lambda: None),
            (["scan", plain], "scan PORT a regular file", 1, "no serial port could be tried", lambda: unchanged(plain)),
            (["info", "ttyS0"], "PORT a relative name", 2, "did you mean /dev/ttyS0?", lambda: lambda: None),
            (["print", "job.bin", well.link], "print FILE PORT, FILE relative", 2, "the port comes first", nothing_sent),
            (["info", zero_first.link], "a printer whose status starts with 0", 1,
             f"{zero_first.link} answered with a 0 byte first", lambda: lambda: None),
            (["frobnicate", well.link], "an unknown command", 2, "unknown command 'frobnicate'", nothing_sent),
            (["watch", well.link, "--for", "nan"], "--for nan", 2, "--for takes seconds, more than 0 and at most 86400",
             nothing_sent),
            (["watch", well.link, "--for", "inf"], "--for inf", 2, "--for takes seconds", nothing_sent),
            (["watch", well.link, "--for", "86401"], "--for beyond a day", 2, "at most 86400 (a day)", nothing_sent),
            (["print", "/dev/null", plain], "PORT /dev/null", 2, "it is a memory device", lambda: unchanged(plain)),
            (["info", "/dev/zero"], "PORT /dev/zero", 2, "it is a memory device", lambda: lambda: None),
            (["test-page", "/dev/full"], "PORT /dev/full", 2, "it is a memory device", lambda: lambda: None),
            (["watch", "/dev/urandom", "--for", "1"], "PORT /dev/urandom", 2, "it is a memory device",
             lambda: lambda: None),
            (["list", "zzzz"], "list PRODUCT_ID not hex", 2, "a USB product ID is 4 hex digits", nothing_sent),
            (["list", "-1"], "list PRODUCT_ID negative", 2, "a USB product ID is 4 hex digits", nothing_sent),
            (["list", "0" * 100000], "list PRODUCT_ID of 100 kB", 2, "not 100000 characters", nothing_sent),
            (["info", "usb:zzzz@Port_#0001.Hub_#0002"], "usb:PRODUCT not hex", 2, "a USB product ID is 4 hex digits",
             nothing_sent),
            (["watch", well.link, "--interval", "-0"], "--interval -0", 2, "--interval takes milliseconds",
             nothing_sent),
            (["info", well.link, "--baud", "+9600"], "--baud +9600", 2, "--baud takes a rate in baud", nothing_sent),
        ]

        def edge_cases():
            for args, fixture, code, words, afterwards in edges:
                command = args if args[0] == "setpriv" else [probe, *args]
                for json_mode in (False, True):
                    after = afterwards()
                    r = run(command + (["--json"] if json_mode else []), timeout=20)
                    what = f"{' '.join(args[-3:])} ({fixture}){' --json' if json_mode else ''}"
                    equal(r.code, code, f"{what}: exit code ({r})")
                    if json_mode:
                        doc = r.doc()
                        equal((doc["ok"], doc["exit_code"]), (False, code), f"{what}: ok, exit_code")
                        cause = doc["failure"]["what"] + ": " + doc["failure"]["cause"]
                        check(words in cause, f"{what}: {words!r} in {cause!r}")
                        equal(r.err, "", f"{what}: stderr")
                    else:
                        line = r.one_failure_line()
                        check(words in line, f"{what}: {words!r} in {line!r}")
                        check("wrong rate" not in line, f"{what}: {line!r}")
                    after()
        suite.case("edges: FILE and PORT the probe must refuse, one line or one document each", edge_cases)

        # ------------------------------------------------ Ctrl-C and SIGTERM
        def stuck_pty():
            """A serial line whose far end nobody reads: a long job blocks in its write."""
            master, slave = os.openpty()
            attrs = termios.tcgetattr(slave)
            attrs[4] = attrs[5] = termios.B9600
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            link = os.path.join(work, "stuck")
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(os.ttyname(slave), link)
            return master, slave, link

        job = os.path.join(work, "long.bin")
        with open(job, "wb") as f:
            f.write(b"\x1b@" + b"receipt line\n" * 80000)
        slow = printer("slowreply", "--reply-delay-ms", "300")

        def speed(fd):
            return termios.tcgetattr(fd)[4]

        def interrupts():
            # command, stdin, what it is doing when the signal comes, signal, exit code, checks afterwards
            rows = [
                (["print", well.link, "-"], subprocess.PIPE, "reading standard input", signal.SIGINT, 130, "well"),
                (["print", well.link, "-", "--json"], subprocess.PIPE, "reading standard input", signal.SIGTERM, 143,
                 "well"),
                (["watch", well.link, "--interval", "100"], None, "between polls", signal.SIGINT, 130, "well"),
                (["watch", silent.link, "--interval", "0"], None, "polling a silent printer", signal.SIGTERM, 143,
                 "mute"),
                (["info", slow.link], None, "waiting for slow replies to the open's requests", signal.SIGINT, 130,
                 "slow"),
                (["print", "STUCK", job, "--baud", "19200"], None, "writing a job nobody takes", signal.SIGINT, 130,
                 "stuck"),
                (["print", "STUCK", job, "--baud", "19200", "--json"], None, "writing a job nobody takes",
                 signal.SIGTERM, 143, "stuck"),
                (["scan", fast.link, slow.link, well.link], None, "scanning", signal.SIGINT, 130, "fast"),
                # A call of the library still holds the port when the grace time ends: nothing is closed under it.
                (["info", silent.link], None, "inside the open's identity query to a silent printer", signal.SIGINT,
                 130, "mute-open"),
                (["info", "HOLE", "--json"], None, "inside a connect nobody answers", signal.SIGTERM, 143, "hole"),
                (["watch", "NET", "--interval", "100"], None, "watching a network printer", signal.SIGTERM, 143,
                 "net"),
                # The other signals that end a process by default: as SIGTERM, exit 128 + n.
                (["watch", well.link, "--interval", "100"], None, "between polls", signal.SIGHUP, 129, "well"),
                (["print", "STUCK", job, "--baud", "19200"], None, "writing a job nobody takes", signal.SIGQUIT, 131,
                 "stuck"),
                (["watch", silent.link, "--interval", "0", "--json"], None, "polling a silent printer",
                 signal.SIGUSR1, 138, "mute"),
                (["watch", well.link, "--interval", "100"], None, "between polls", signal.SIGUSR2, 140, "well"),
                (["print", "STUCK", job, "--baud", "19200", "--json"], None, "writing a job nobody takes",
                 signal.SIGALRM, 142, "stuck"),
            ]
            net = printer("net-int", "--tcp", "0")
            hole = unanswered_listener()
            for args, stdin, doing, sig, code, fixture in rows:
                what = f"{' '.join(args)} while {doing}, {sig.name}"
                stuck = None
                if fixture == "stuck":
                    stuck = stuck_pty()
                    args = [stuck[2] if a == "STUCK" else a for a in args]
                    watched = stuck[2]
                elif fixture in ("net", "hole"):
                    address = net.address if fixture == "net" else f"tcp:127.0.0.1:{hole[0].getsockname()[1]}"
                    args = [address if a in ("NET", "HOLE") else a for a in args]
                    watched = None
                else:
                    watched = {"well": well, "mute": silent, "mute-open": silent, "slow": slow, "fast": fast}[
                        fixture].link
                before = fast.settings()
                well.clear_record()
                proc = subprocess.Popen([probe, *args], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    if fixture == "stuck":
                        # Past the open (status, serial and firmware requests), into the write.
                        deadline = time.monotonic() + 10
                        while time.monotonic() < deadline and speed(stuck[1]) != termios.B19200:
                            time.sleep(0.05)
                        time.sleep(2.5)
                    else:
                        time.sleep({"slow": 0.6, "mute-open": 0.2, "hole": 0.5, "fast": 0.3}.get(fixture, 1.0))
                    check(proc.poll() is None, f"{what}: still running when the signal comes ({proc.poll()})")
                    if fixture in ("well", "mute", "mute-open", "stuck") and "-" not in args:
                        check(exclusive(os.path.realpath(watched)), f"{what}: the port is held")
                    sent = time.monotonic()
                    proc.send_signal(sig)
                    try:
                        # wait, not communicate: that would close standard input (an end of the job) at once.
                        proc.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        raise AssertionError(f"{what}: still running 5 s after the signal")
                    took = time.monotonic() - sent
                    out, err = proc.communicate()
                    check(took < 1.0, f"{what}: gone {took:.2f} s after the signal")
                    equal(proc.returncode, code, f"{what}: exit code ({out!r} {err!r})")
                    if "--json" in args:
                        doc = Result(proc.returncode, out.decode(), err.decode()).doc()
                        equal(doc["exit_code"], code, f"{what}: the document's exit code")
                    else:
                        check(b"interrupted by" in err, f"{what}: says so ({err!r})")
                    if watched:
                        check(not exclusive(os.path.realpath(watched)), f"{what}: the port is still claimed")
                    if "-" in args:
                        equal(well.record(), b"", f"{what}: nothing went to the printer")
                    if stuck:
                        equal(speed(stuck[1]), termios.B9600, f"{what}: the rate put back")
                    if fixture == "fast":
                        equal(fast.settings(), before, f"{what}: the scan put the line back")
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    if stuck:
                        os.close(stuck[0])
                        os.close(stuck[1])
            for sock in hole:
                sock.close()
        suite.case("Ctrl-C and SIGTERM: gone within 1 s, port given up, settings put back", interrupts)

        def interrupts_traced():
            # What the handler thread does with the port while the command's thread may still use it, seen in the
            # system calls: no descriptor closed while another thread is inside a call on it, none closed twice,
            # no claim left. A blocked call of the library holds the port (the open, a write nobody takes, a
            # connect); a command blocked outside the library (its output to a terminal stopped with Ctrl-S) does
            # not, and the handler thread closes the port itself.
            if shutil.which("strace") is None:
                raise AssertionError("strace is missing (scripts/install_deps.sh installs it)")
            hole = unanswered_listener()
            rows = [
                (["info", silent.link], "inside the open's identity query to a silent printer", 0.2, silent.slave,
                 False),
                (["print", "STUCK", job], "inside a write nobody takes", 2.5, None, False),
                (["info", f"tcp:127.0.0.1:{hole[0].getsockname()[1]}"], "inside a connect nobody answers", 0.5, None,
                 False),
                (["watch", well.link, "--interval", "100"], "writing to a terminal stopped with Ctrl-S", 1.0,
                 well.slave, True),
            ]
            trace = os.path.join(work, "interrupt.trace")
            try:
                for args, doing, delay, slave, stopped in rows:
                    what = f"{' '.join(args)} while {doing}"
                    stuck = stuck_pty() if "STUCK" in args else None
                    if stuck:
                        args = [stuck[2] if a == "STUCK" else a for a in args]
                        slave = os.ttyname(stuck[1])
                    term = os.openpty() if stopped else None
                    if term:
                        os.write(term[0], b"\x13")  # Ctrl-S: output to it waits until Ctrl-Q
                    tracer = subprocess.Popen(
                        ["strace", "-f", "-qq", "-o", trace, "-e", "trace=openat,close,read,write,poll,ppoll,ioctl,"
                         "connect,setsockopt", probe, *args],
                        stdout=term[1] if term else subprocess.PIPE, stderr=subprocess.PIPE)
                    try:
                        time.sleep(delay)
                        children = subprocess.run(["pgrep", "-P", str(tracer.pid)], capture_output=True, text=True)
                        check(children.stdout.split(), f"{what}: the probe runs")
                        os.kill(int(children.stdout.split()[0]), signal.SIGINT)
                        _, err = tracer.communicate(timeout=10)
                        equal(tracer.returncode, 130, f"{what}: exit code ({err!r})")
                        with open(trace) as f:
                            equal(descriptor_faults(f.read()), [], f"{what}: descriptors")
                        if slave:
                            check(not exclusive(slave), f"{what}: the port is still claimed")
                        if stopped:
                            check(b"port closed" in err, f"{what}: the handler thread closed the port ({err!r})")
                    finally:
                        if tracer.poll() is None:
                            tracer.kill()
                            tracer.wait()
                        for fd in (term or ()) + (stuck[:2] if stuck else ()):
                            os.close(fd)
            finally:
                for sock in hole:
                    sock.close()
        suite.case("Ctrl-C while a call may use the port: no descriptor closed under it or twice, no claim left",
                   interrupts_traced)

        def port_goes_away():
            # The adapter pulled during a job: the pty's far end goes, the library's reopen fails and its next
            # write meets a handle that is not open.
            master, slave, link = stuck_pty()
            os.close(slave)
            proc = subprocess.Popen([probe, "print", link, job, "--baud", "19200"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                time.sleep(2.5)
                check(proc.poll() is None, f"still running when the port goes ({proc.poll()})")
                os.close(master)
                out, err = proc.communicate(timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            equal(proc.returncode, 1, f"exit code ({err!r})")
            line = Result(1, "", err.decode("utf-8", "replace")).one_failure_line()
            check("the port went away during the job: the device was unplugged" in line, f"says so ({line!r})")
            check("[system error " in line, f"keeps the code ({line!r})")
        suite.case("print: the port goes away during a job", port_goes_away)

        def lost_output():
            # Output nobody can take is a failure (exit 1, one line on stderr), and the port is given up as always.
            rows = [
                (["info", well.link], "closed", 1),
                (["--json", "info", well.link], "/dev/full", 1),
                (["list"], "/dev/full", 1),
                (["--help"], "/dev/full", 1),
                (["--json", "info", "/dev/null"], "/dev/full", 2),  # a refused PORT keeps its exit code
                # Its first line is lost before any poll: that is the failure, not a --for that ran out.
                (["watch", well.link, "--interval", "100"], "/dev/full", 1),
                (["watch", well.link, "--interval", "100", "--for", "5"], "/dev/full", 1),
            ]
            for args, target, code in rows:
                what = f"{' '.join(args)} with standard output {target}"
                well.clear_record()
                if target == "closed":
                    r = run(["sh", "-c", 'exec "$@" >&-', "sh", probe, *args], timeout=20)
                else:
                    with open(target, "w") as full:
                        p = subprocess.run([probe, *args], stdout=full, stderr=subprocess.PIPE, timeout=20)
                    r = Result(p.returncode, "", p.stderr.decode("utf-8", "replace"))
                equal(r.code, code, f"{what}: exit code ({r})")
                check(r.one_failure_line().startswith("tessvik-probe: cannot write the output: "),
                      f"{what}: says so, and nothing else ({r.err!r})")
                check(b"status" not in well.record() and b"\n" not in well.record(),
                      f"{what}: no text went to the printer ({well.record()!r})")
                check(not exclusive(well.slave), f"{what}: the port is still claimed")
            # A reader that goes away (| head -c1): no SIGPIPE death with the port claimed; the watch ends at its
            # next line, as any watch ends.
            proc = subprocess.Popen([probe, "watch", well.link, "--interval", "100", "--for", "2"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            proc.stdout.read(1)
            proc.stdout.close()
            err = proc.stderr.read()
            proc.wait(timeout=10)
            equal(proc.returncode, 1, f"watch | head -c1: exit code ({err!r})")
            check(b"cannot write the output: Broken pipe" in err, f"watch | head -c1: says so ({err!r})")
            check(not exclusive(well.slave), "watch | head -c1: the port is still claimed")
        suite.case("output nobody can take: exit 1, port given up", lost_output)

        def watch_for():
            start = time.monotonic()
            r = tp("watch", silent.link, "--interval", "0", "--for", "1.5", "--json")
            took = time.monotonic() - start
            equal(r.code, 1, f"a silent printer ({r})")
            equal(r.doc()["stopped_by"], "time", "stopped by")
            check(1.5 <= took < 2.5, f"watch --for 1.5 took {took:.2f} s")
            # A slow printer: the open alone takes longer than --for.
            start = time.monotonic()
            r = tp("watch", slow.link, "--for", "0.5")
            took = time.monotonic() - start
            equal(r.code, 1, f"a slow printer ({r})")
            check(took < 1.5, f"watch --for 0.5 of a slow printer took {took:.2f} s")
            check(not exclusive(slow.slave), "the port is still claimed")
        suite.case("watch --for ends on time whatever the printer does", watch_for)

        def usage():
            for args in (["info"], ["info", "COM3"], ["watch", well.link, "--for", "-1"], ["scan", "/dev/usb/lp0"],
                         ["print", well.link], ["nonsense"]):
                r = tp(*args)
                equal(r.code, 2, f"{args} ({r})")
                check(r.err.strip() != "", f"{args}: says why")
            # Names with control characters: the message stays one line.
            for args, code in ((["print", well.link, plain, "ex\ntra", "\x1b[31m"], 2),
                               (["print", well.link, "no\nfile"], 1),
                               (["info", "/dev/x\x1b[31mred"], 1)):
                r = tp(*args)
                equal(r.code, code, f"{args!r} ({r})")
                equal(r.err.count("\n"), 1, f"{args!r}: one line")
                check("\x1b" not in r.err, f"{args!r}: no escape byte")
            r = tp("--version")
            check(r.code == 0 and r.out.startswith("tessvik-probe "), repr(r))
        suite.case("usage errors exit 2", usage)
    finally:
        for p in printers:
            p.stop()
        for fd in ptys_held:
            os.close(fd)
        shutil.rmtree(work, ignore_errors=True)
    return suite.finish()


def STATUS_QUERY_ONLY(record):
    from harness import STATUS_QUERY
    return record.replace(STATUS_QUERY, b"") == b""


if __name__ == "__main__":
    sys.exit(main())
