"""tessvik-probe.exe under Wine against virtual printers behind dosdevices.

Run by run_tests.sh, which makes the Wine prefix:
    windows_tests.py <tessvik-probe.exe> <virtual_printer> <work dir>

Ports (dosdevices links written here):
  COM5   a working printer (9600, answers at any rate)
  COM6   a printer at 38400 only, noise at other rates
  COM9   a printer at 115200 only
  COM12  a working printer, opened as \\\\.\\COM12
  COM10  a silent printer
  COM13  a printer whose status reply starts with a 0 byte (not in SERIALCOMM)
  COM7   points at nothing: a missing port
  COM8   a plain file, held open by a second probe for the held-port case
  LPT3   a working printer
  USB    two instances of product 0055 (one to a printer, one unplugged)
HARDWARE\\DEVICEMAP\\SERIALCOMM and PARALLEL PORTS list them, as Windows would."""

import json
import os
import pty
import re
import select
import signal
import subprocess
import termios
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "probe"))
from harness import STATUS_QUERY, Printer, Suite, check, equal, run, without_requests, only_requests  # noqa: E402

WINE64 = "/usr/lib/wine/wine64"
GUID = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}"


def winpath(path):
    return "Z:" + path.replace("/", "\\")


def main():
    exe, printer_bin, work = sys.argv[1:4]
    prefix = os.environ["WINEPREFIX"]
    dosdevices = os.path.join(prefix, "dosdevices")
    suite = Suite()
    printers = []
    keeper = None

    def printer(name, *options):
        p = Printer(printer_bin, os.path.join(work, "printer-" + name), *options)
        printers.append(p)
        return p

    def port(dos_name, target):
        link = os.path.join(dosdevices, dos_name)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)

    def tp(*args, **kw):
        return run([WINE64, exe, *args], timeout=kw.pop("timeout", 120), **kw)

    try:
        com5 = printer("com5")
        com6 = printer("com6", "--rate", "38400", "--rate-mismatch", "noise")
        com9 = printer("com9", "--rate", "115200")
        com12 = printer("com12")
        com10 = printer("com10", "--silent")
        com13 = printer("com13", "--status", "00,12,12,12")
        # A parallel port gets no timeouts from the library: under Wine its reads
        # wait for the full count, so this printer answers GS I with 50 bytes.
        lpt3 = printer("lpt3", "--serial-text", "VP-LPT-" + "0" * 41, "--firmware-text", "VPFW-LPT " + "1" * 39)
        usb_a = printer("usb-a")
        for name, p in (("com5", com5), ("com6", com6), ("com9", com9), ("com12", com12), ("com10", com10),
                        ("com13", com13), ("lpt3", lpt3)):
            port(name, p.link)
        port("com7", os.path.join(work, "absent"))
        held_file = os.path.join(work, "held-port")
        open(held_file, "w").close()
        port("com8", held_file)
        usb_paths = {}
        for instance, target in (("5&abc&0&1", usb_a.link), ("5&abc&0&2", os.path.join(work, "absent-usb"))):
            tail = f"USB#Vid_0471&Pid_0055#{instance}#{GUID}"
            usb_paths[instance] = "\\\\.\\" + tail
            port(tail.lower(), target)

        # The registry the way Windows has it: USB instances, then the ports.
        key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_0471&Pid_0055"
        reg = ["REGEDIT4", "",
               f"[{key}\\5&abc&0&1]", '"LocationInformation"="Port_#0001.Hub_#0002"', "",
               f"[{key}\\5&abc&0&1\\Device Parameters]",
               f'"SymbolicName"="\\\\??\\\\USB#Vid_0471&Pid_0055#5&abc&0&1#{GUID}"', "",
               f"[{key}\\5&abc&0&2]", '"LocationInformation"="Port_#0003.Hub_#0002"', "",
               "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]"]
        for i, com in enumerate(("COM5", "COM6", "COM9", "COM12", "COM10", "COM7")):
            reg.append(f'"\\\\Device\\\\Serial{i}"="{com}"')
        reg += ["", "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\PARALLEL PORTS]",
                '"\\\\Device\\\\Parallel0"="\\\\DosDevices\\\\LPT3"', ""]
        # Wine's mount manager rebuilds the volatile DEVICEMAP keys whenever its
        # services start again, which they do once no Wine program runs: one
        # waiting cmd keeps them up for the whole run.
        keeper = subprocess.Popen([WINE64, "cmd"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        reg_file = os.path.join(work, "ports.reg")
        with open(reg_file, "w") as f:
            f.write("\r\n".join(reg))
        setup = run([WINE64, "regedit", "/S", winpath(reg_file)], timeout=120)
        if setup.code != 0:
            print(f"FAIL set-up: regedit: {setup}")
            print(f"{suite.passed} passed, {suite.failed + 1} failed")
            return 1

        def static_check():
            r = run(["x86_64-w64-mingw32-objdump", "-p", exe])
            dlls = sorted(line.split()[-1].upper() for line in r.out.split("\n") if "DLL Name:" in line)
            check(set(dlls) <= {"KERNEL32.DLL", "ADVAPI32.DLL", "MSVCRT.DLL", "WS2_32.DLL"}, f"imports {dlls}")
            check("file format pei-x86-64" in r.out, "a 64-bit program")
            check("(Windows CUI)" in r.out or "Subsystem\t\t00000003" in r.out, "a console program")
        suite.case("the exe: 64-bit console program importing system DLLs only", static_check)

        def list_all():
            r = tp("list", "--json")
            equal(r.code, 0, f"exit code ({r})")
            doc = r.doc()
            equal([p["product_id"] for p in doc["usb"]], ["0055"], "products")
            instances = doc["usb"][0]["instances"]
            equal([(i["location"], i["device_path"], i["opens"]) for i in instances],
                  [("Port_#0001.Hub_#0002", usb_paths["5&abc&0&1"], True),
                   ("Port_#0003.Hub_#0002", f"\\\\.\\USB#Vid_0471&Pid_0055#5&abc&0&2#{GUID}", False)],
                  "instances")
            equal(instances[1]["failure"]["system_error"]["kind"], "not-found", "unplugged instance")
            ports = {p["name"]: p for p in doc["ports"]}
            for name in ("COM5", "COM6", "COM9", "COM12", "COM10"):
                check(name in ports and ports[name]["opens"] and ports[name]["kind"] == "serial", f"{name}: {ports}")
            equal(ports["COM7"]["opens"], False, "COM7 opens")
            equal(ports["LPT3"]["kind"], "parallel", "LPT3")
            equal(ports["COM5"]["source"], "HARDWARE\\DEVICEMAP\\SERIALCOMM\\\\Device\\Serial0", "source")
            text = tp("list")
            check("  location Port_#0001.Hub_#0002  opens now" in text.out, text.out)
            check("usb:0055@Port_#0001.Hub_#0002" in text.out, text.out)
            r = tp("list", "0077")
            equal(r.code, 1, f"a product not installed ({r})")
        suite.case("list: USB instances from the registry, ports from SERIALCOMM", list_all)

        def info_forms():
            for given, p, serial in (("COM5", com5, "_VP2026-0001"), ("COM12", com12, "_VP2026-0001"),
                                     ("\\\\.\\COM12", com12, "_VP2026-0001"), ("LPT3", lpt3, "_VP-LPT-" + "0" * 41),
                                     ("usb:0055@Port_#0001.Hub_#0002", usb_a, "_VP2026-0001")):
                p.clear_record()
                r = tp("info", given, "--json")
                equal(r.code, 0, f"{given}: exit code ({r})")
                doc = r.doc()
                equal(doc["identity"]["serial_number"]["raw_text"], serial, f"{given}: serial as the host gets it")
                equal(doc["identity"]["serial_number"]["text"], serial[1:], f"{given}: serial without its header")
                equal(doc["status"]["bytes"], "12 12 12 12", f"{given}: status")
                check(p.record() and only_requests(p.record()), f"{given}: requests only reached the printer")
            r = tp("info", "COM5")
            check("serial number  VP2026-0001\n" in r.out and "status         12 12 12 12  drawer closed, online"
                  in r.out, r.out)
        suite.case("info: COM5, COM12, \\\\.\\COM12, LPT3, usb:0055@location", info_forms)

        def problems():
            com5.control("scenario=paper-out\n")
            r = tp("info", "COM5")
            com5.control("")
            equal(r.code, 1, f"paper out ({r})")
            line = r.one_failure_line()
            check("COM5 reports a problem" in line and "paper out: load a roll" in line, line)
            r = tp("info", "COM10", "--json")
            equal(r.code, 1, f"silent ({r})")
            equal(r.doc()["failure"]["what"], "no answer from COM10", "silent")
            r = tp("info", "COM7")
            equal(r.code, 1, f"missing ({r})")
            line = r.one_failure_line()
            check("cannot open COM7: the port does not exist" in line and "[system error 2" in line, line)
            r = tp("info", "usb:0055@Port_#0003.Hub_#0002")
            check("installed but not plugged in" in r.one_failure_line(), r.err)
            r = tp("info", "usb:0099@Port_#0001.Hub_#0002")
            check("USB product 0099 is not installed" in r.one_failure_line(), r.err)
        suite.case("info: paper out, a silent printer, a missing port, USB not plugged or not installed", problems)

        def held():
            holder = subprocess.Popen([WINE64, exe, "watch", "COM8", "--interval", "200", "--for", "20"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    line = holder.stdout.readline()
                    if b"watching COM8" in line:
                        break
                r = tp("info", "COM8", "--json")
                equal(r.code, 1, f"exit code ({r})")
                failure = r.doc()["failure"]
                equal(failure["system_error"]["code"], 32, f"sharing violation ({failure})")
                check("another program holds the port" in failure["cause"], failure["cause"])
            finally:
                holder.kill()
                holder.wait()
        suite.case("info: a port another process holds (sharing violation)", held)

        def baud():
            before = com6.settings()
            r = tp("info", "COM6", "--baud", "38400", "--stop-bits", "2", "--json")
            equal(r.code, 0, f"exit code ({r})")
            equal(r.doc()["settings"], {"baud": 38400, "stop_bits": "2"}, "settings")
            equal((r.doc()["settings_put_back"], com6.settings()), (True, before), "the line put back as it was")
            r = tp("info", "COM6", "--baud", "9600")
            equal(r.code, 1, f"wrong rate ({r})")
            check("garbled answer from COM6" in r.one_failure_line(), r.err)
            r = tp("info", "LPT3", "--baud", "9600")
            equal(r.code, 2, f"serial option on LPT ({r})")
        suite.case("info: --baud through the library's setter under Wine", baud)

        def scan():
            for p in (com5, com6, com9):
                p.clear_record()
            r = tp("scan", "--json")
            equal(r.code, 0, f"exit code ({r})")
            doc = r.doc()
            # COM1 is the prefix's anchor pty, which Wine lists too.
            at = {p["port"]: p["printer_at"] for p in doc["ports"] if p["port"] != "COM1"}
            equal(at, {"COM5": 9600, "COM6": 38400, "COM9": 115200, "COM12": 9600, "COM10": None, "COM7": None},
                  "rates found")
            equal(doc["exchanges"], 25, "one exchange per rate on each of the five ports that open")
            for p in (com5, com6, com9):
                check(only_requests(p.record()) and b"\x1dI" not in p.record(), "scan sent only status requests")
            text = tp("scan", "COM6", "COM10")
            check("  COM6  printer at 38400 baud" in text.out, text.out)
            check("  COM10  no printer answered" in text.out, text.out)
        suite.case("scan: the SERIALCOMM ports at five rates", scan)

        def print_job():
            com5.clear_record()
            job = bytes(range(32, 127)) * 800
            path = os.path.join(work, "job.bin")
            with open(path, "wb") as f:
                f.write(job)
            r = tp("print", "COM5", winpath(path))
            equal(r.code, 0, f"exit code ({r})")
            check(f"writing {len(job)} bytes as one job" in r.out, r.out)
            equal(without_requests(com5.record_when(lambda r: len(without_requests(r)) >= len(job))), job,
                  "bytes received")
            lpt3.clear_record()
            r = tp("print", "LPT3", "-", "--json", stdin=b"\x1b@\r\nline\n")
            equal(r.code, 0, f"stdin ({r})")
            equal(r.doc()["bytes"], 9, "bytes read from standard input, unchanged")
            equal(without_requests(lpt3.record_when(lambda r: b"line" in r)), b"\x1b@\r\nline\n",
                  "standard input, binary")
        suite.case("print: a file and standard input", print_job)

        def test_page():
            usb_a.clear_record()
            r = tp("test-page", "usb:0055@Port_#0001.Hub_#0002")
            equal(r.code, 0, f"exit code ({r})")
            page = without_requests(usb_a.record_when(lambda r: r.endswith(b"\x1dV\x01")))
            check(page.endswith(b"\x1dV\x01") and b"tessvik-probe test page" in page, f"page {page[:80]!r}")
            check(b"port:      usb:0055@Port_#0001.Hub_#0002" in page, "port on the page")
        suite.case("test-page over USB", test_page)

        def watch():
            com5.clear_record()
            proc = subprocess.Popen([WINE64, exe, "watch", "COM5", "--interval", "200", "--for", "4", "--json"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # The change comes after the first poll (open: two requests, poll: one).
            deadline = time.monotonic() + 30
            while com5.record().count(STATUS_QUERY) < 4 and time.monotonic() < deadline:
                time.sleep(0.05)
            com5.control("scenario=cover-open\n")
            out, err = proc.communicate(timeout=60)
            com5.control("")
            equal(proc.returncode, 1, f"exit code ({out!r} {err!r})")
            records = [json.loads(line) for line in out.decode().replace("\r\n", "\n").split("\n") if line]
            changes = [r for r in records if r["event"] == "status"]
            equal([c["bytes"] for c in changes], ["12 12 12 12", "12 16 12 12"], "changes")
            check("cover open" in [w["word"] for w in changes[1]["words"]], changes[1])
            check(re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$", changes[0]["time"]),
                  f"ISO 8601 with offset: {changes[0]['time']!r}")
            equal(records[-1]["failure"]["code"], "printer-problem", "the last line: the document")
        suite.case("watch: a change of status", watch)

        def network():
            net = printer("net", "--tcp", "0")
            r = tp("info", net.address, "--json")
            equal(r.code, 0, f"exit code ({r})")
            equal(r.doc()["identity"]["serial_number"]["text"], "VP2026-0001", "serial over TCP")
            port_number = net.address.rsplit(":", 1)[1]
            net.stop()
            r = tp("info", f"tcp:127.0.0.1:{port_number}")
            equal(r.code, 1, f"nothing listening ({r})")
            check(f"cannot connect to tcp:127.0.0.1:{port_number}" in r.one_failure_line(), r.err)
        suite.case("info: a network printer through Winsock", network)

        def network_print():
            # A receipt of a few KiB (no DLE or GS in it) to printers that go
            # away. Winsock gives no acknowledged count: each job is confirmed
            # by the answer to a status request sent after it.
            job = bytes(0x20 + (i * 7) % 90 for i in range(5103))
            path = os.path.join(work, "receipt.bin")
            with open(path, "wb") as f:
                f.write(job)
            identity = STATUS_QUERY + b"\x1dID" + STATUS_QUERY + b"\x1dIA"
            once = printer("gone1", "--tcp", "0", "--tcp-vanish", "once")
            r = tp("print", once.address, winpath(path), "--json")
            equal(r.code, 0, f"gone after the status exchange once ({r})")
            equal((r.doc()["confirmed_by"], r.doc()["sent_again_whole"]), ("answer", True),
                  "confirmed by the answer, after it went again whole")
            # the request that confirms it, then the status poll after the job
            want = identity + STATUS_QUERY + STATUS_QUERY + job + STATUS_QUERY + STATUS_QUERY
            equal(once.record_when(lambda rec: len(rec) >= len(want)), want, "the job whole on the new connection")
            always = printer("goneN", "--tcp", "0", "--tcp-vanish", "always")
            r = tp("print", always.address, winpath(path))
            equal(r.code, 1, f"gone after the status exchange every time ({r})")
            check("did not confirm" in r.one_failure_line(), r.err)
            check(job[:100] not in always.record(), "nothing of the job arrived")
            cut = printer("cut", "--tcp", "0", "--tcp-drop", str(len(identity) + 12 + 2000))
            r = tp("print", cut.address, winpath(path))
            equal(r.code, 0, f"cut off after 2,000 bytes ({r})")
            check("may have printed its start twice" in r.out, r.out)
            want = identity + STATUS_QUERY + job[:2000] + STATUS_QUERY + job + STATUS_QUERY + STATUS_QUERY
            equal(cut.record_when(lambda rec: len(rec) >= len(want)), want, "the cut-off start, then the job whole")
            # A printer that never answers: Winsock cannot tell what was acknowledged, so the job is confirmed by
            # the connection staying up after its last byte, and said so.
            mute = printer("net-mute", "--tcp", "0", "--status", "-,-,-,-")
            r = tp("print", mute.address, winpath(path), "--json")
            equal(r.code, 0, f"a printer that never answers ({r})")
            equal((r.doc()["confirmed_by"], r.doc()["status_after"]["answered"]), ("connection-up", False),
                  "confirmed by the connection staying up; no status after")
            # One that never answers but sends an answer-shaped byte of its own every 20 ms: a byte that lands
            # where the answer is due is no confirmation, and Winsock tells nothing more than that the
            # connection took the job.
            chatty = printer("net-chatty", "--tcp", "0", "--status", "-,-,-,-", "--unsolicited-ms", "20")
            r = tp("print", chatty.address, winpath(path), "--json")
            equal(r.code, 0, f"a printer that sends bytes of its own ({r})")
            check(r.doc()["confirmed_by"] in ("connection", "connection-up"), f"not confirmed by an answer ({r})")
            text = tp("print", chatty.address, winpath(path))
            check("answered the status request" not in text.out and "whether it printed is not known" in text.out,
                  text.out)
        suite.case("print: a network printer that goes away, through Winsock", network_print)

        def edges():
            folder = os.path.join(work, "folder")
            os.makedirs(folder, exist_ok=True)
            huge = os.path.join(work, "huge.bin")
            with open(huge, "wb") as f:
                f.truncate(64 * 1024 * 1024 + 1)  # sparse
            # command, fixture, exit code, what the failure says; nothing reaches COM5 in any of them
            rows = [
                (["print", "COM5", winpath(folder)], "FILE a directory", 1, "it is a directory"),
                (["print", "COM5", winpath(os.path.join(work, "gone.bin"))], "FILE missing", 1, "no such file"),
                (["print", "COM5", winpath(huge)], "FILE of 64 MiB + 1", 1, "67108865 bytes: a job may have at most 64 MiB"),
                (["print", "job.bin", "COM5"], "FILE and PORT swapped", 2, "the port comes first"),
                (["info", "COM13"], "a printer whose status starts with 0", 1, "COM13 answered with a 0 byte first"),
                (["frobnicate", "COM5"], "an unknown command", 2, "unknown command 'frobnicate'"),
                (["watch", "COM5", "--for", "nan"], "--for nan", 2, "--for takes seconds, more than 0 and at most 86400"),
                (["info", "COM5", "--baud", "0"], "--baud 0", 2, "--baud takes a rate in baud from 1 to 4000000"),
            ]
            for args, fixture, code, words in rows:
                for json_mode in (False, True):
                    com5.clear_record()
                    r = tp(*args, *(["--json"] if json_mode else []))
                    what = f"{' '.join(args)} ({fixture}){' --json' if json_mode else ''}"
                    equal(r.code, code, f"{what}: exit code ({r})")
                    if json_mode:
                        doc = r.doc()
                        equal((doc["ok"], doc["exit_code"]), (False, code), f"{what}: ok, exit_code")
                        text = doc["failure"]["what"] + ": " + doc["failure"]["cause"]
                    else:
                        text = r.one_failure_line()
                    check(words in text and "wrong rate" not in text, f"{what}: {words!r} in {text!r}")
                    equal(com5.record(), b"", f"{what}: bytes COM5 received")
            r = tp("--baud", "38400", "info", "COM6", "--json")
            equal(r.code, 0, f"an option before the command ({r})")
            equal(r.doc()["settings"], {"baud": 38400}, "settings")
        suite.case("edges: FILEs and arguments refused, one line or one document each", edges)

        def lost_output():
            # Standard output that takes nothing: one line says so, not a --for that ran out during the open.
            for args in (["watch", "COM5", "--interval", "100"], ["watch", "COM5", "--interval", "100", "--for", "5"]):
                with open("/dev/full", "w") as full:
                    p = subprocess.run([WINE64, exe, *args], stdout=full, stderr=subprocess.PIPE, timeout=120)
                err = p.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
                lines = [line for line in err.split("\n") if line]
                equal(p.returncode, 1, f"{args}: exit code ({err!r})")
                check(len(lines) == 1 and lines[0].startswith("tessvik-probe: cannot write the output: "),
                      f"{args}: one line that says so ({err!r})")
        suite.case("watch: standard output that takes nothing", lost_output)

        def watch_for():
            start = time.monotonic()
            r = tp("watch", "COM10", "--interval", "0", "--for", "3", "--json")
            took = time.monotonic() - start
            equal(r.code, 1, f"a silent printer ({r})")
            check(took < 3 + 3, f"watch --for 3 took {took:.2f} s (Wine's start included)")
        suite.case("watch --for ends on time with a silent printer", watch_for)

        def plain(out):
            """Console output without Wine's cursor sequences (it moves over a space with ESC[K ESC[1C)."""
            return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", out.replace(b"\x1b[K\x1b[1C", b" "))

        def console_ctrl_c(args, ready):
            """Runs the exe with a pty as its console, types Ctrl-C once `ready(output)`
            holds; returns the exit code, the seconds from Ctrl-C to the exit, the output."""
            pid, fd = pty.fork()
            if pid == 0:
                os.execv(WINE64, [WINE64, exe, *args])
            out, code, took = b"", None, None
            try:
                deadline = time.monotonic() + 60
                while not ready(plain(out)) and time.monotonic() < deadline:
                    if select.select([fd], [], [], 0.1)[0]:
                        out += os.read(fd, 4096)
                check(ready(plain(out)), f"{args}: not ready to be interrupted: {plain(out)!r}")
                os.write(fd, b"\x03")
                typed = time.monotonic()
                while time.monotonic() - typed < 10:
                    if select.select([fd], [], [], 0.05)[0]:
                        try:
                            out += os.read(fd, 4096)
                        except OSError:
                            pass
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        code, took = os.waitstatus_to_exitcode(status), time.monotonic() - typed
                        break
            finally:
                if code is None:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                os.close(fd)
            return code, took, plain(out).decode("utf-8", "replace")

        def ctrl_c():
            # A serial line whose far end nobody reads: a long job blocks in its write.
            master, slave = os.openpty()
            attrs = termios.tcgetattr(slave)
            attrs[4] = attrs[5] = termios.B9600
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            port("com14", os.ttyname(slave))
            job = os.path.join(work, "long.bin")
            with open(job, "wb") as f:
                f.write(b"\x1b@" + b"receipt line\n" * 80000)
            started = {}

            def after(seconds):
                return lambda out: time.monotonic() - started.setdefault("t", time.monotonic()) > seconds

            def writing(out):
                if termios.tcgetattr(slave)[4] != termios.B19200:
                    return False
                return after(2.5)(out)

            # command, what it is doing when Ctrl-C comes, when that is
            rows = [
                (["print", "COM5", "-"], "reading its console input", after(6)),
                (["watch", "COM5", "--interval", "100"], "between polls", lambda out: b"watching COM5" in out),
                (["print", "COM14", winpath(job), "--baud", "19200"], "writing a job nobody takes", writing),
                # The library's open still holds the port (its identity query waits for replies that never come):
                # the handle is not closed under it.
                (["info", "COM10"], "inside the open's identity query to a silent printer",
                 lambda out: STATUS_QUERY in com10.record()),
            ]
            try:
                for args, doing, ready in rows:
                    started.clear()
                    com5.clear_record()
                    com10.clear_record()
                    code, took, out = console_ctrl_c(args, ready)
                    what = f"{' '.join(args)} while {doing}"
                    equal(code, 130, f"{what}: exit code ({out!r})")
                    check(took < 1.0, f"{what}: gone {took:.2f} s after Ctrl-C")
                    check("interrupted by Ctrl-C" in out, f"{what}: says so ({out!r})")
                    if args[1] == "COM5" and args[2] == "-":
                        equal(com5.record(), b"", f"{what}: nothing reached the printer")
                    if args[1] == "COM14":
                        equal(termios.tcgetattr(slave)[4], termios.B9600, f"{what}: the rate put back")
            finally:
                os.close(master)
                os.close(slave)
        suite.case("Ctrl-C in the console: gone within 1 s, exit 130, the rate put back", ctrl_c)

        def usage():
            for args in (["info"], ["info", "/dev/ttyS0"], ["info", "COM0"], ["bogus"]):
                r = tp(*args)
                equal(r.code, 2, f"{args} ({r})")
            r = tp("--version")
            check(r.code == 0 and r.out.startswith("tessvik-probe "), repr(r))
            # "/?", Windows' way to ask for help, is the help, exit 0.
            for args, shows in ((["/?"], "scan"), (["info", "/?"], "--baud")):
                r = tp(*args)
                check(r.code == 0 and "Usage" in r.out and shows in r.out, f"{args}: {r!r}")
        suite.case("usage errors, --version and /?", usage)
    finally:
        for p in printers:
            p.stop()
        if keeper is not None:
            keeper.kill()
            keeper.wait()
    return suite.finish()


if __name__ == "__main__":
    sys.exit(main())
