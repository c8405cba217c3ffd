"""Shared by the probe's host and Windows suites: virtual printers, running
the probe, checks, and the closing "N passed, M failed" line (", K not run"
after it when cases could not run here)."""

import json
import os
import signal
import subprocess
import sys
import time
import traceback


class NotRun(Exception):
    """Raised by a case that cannot run on this machine. Its text says why and
    which README sentence names the machines where it cannot; the case counts
    as not run, neither passed nor failed."""


class Suite:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.not_run = []
        self.only = os.environ.get("PROBE_TESTS_ONLY", "")

    def case(self, name, body):
        if self.only and self.only not in name:
            return
        start = time.monotonic()
        try:
            body()
        except NotRun as why:
            self.not_run.append(name)
            print(f"NOT RUN {name}: {why}")
        except Exception as error:  # a failed check or a broken case
            self.failed += 1
            print(f"FAIL {name}: {error}")
            if not isinstance(error, AssertionError):
                traceback.print_exc(file=sys.stdout)
        else:
            self.passed += 1
            print(f"PASS {name} ({time.monotonic() - start:.1f} s)")
        sys.stdout.flush()

    def finish(self):
        """The closing line. A run in which no case ran fails (a filter that
        matches nothing, a suite that lost its cases)."""
        if self.passed == 0 and self.failed == 0:
            print("FAIL no case ran" + (f" (PROBE_TESTS_ONLY={self.only})" if self.only else ""))
            self.failed = 1
        not_run = f", {len(self.not_run)} not run ({'; '.join(self.not_run)})" if self.not_run else ""
        print(f"{self.passed} passed, {self.failed} failed{not_run}")
        return 0 if self.failed == 0 else 1


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def shorten(value):
    text = repr(value)
    return text if len(text) <= 300 else text[:300] + f"... ({len(value)} long)"


def equal(actual, expected, what):
    if actual != expected and isinstance(actual, bytes) and isinstance(expected, bytes):
        at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b), min(len(actual), len(expected)))
        raise AssertionError(f"{what}: {len(actual)} bytes where {len(expected)} were expected, first difference at "
                             f"{at}: {shorten(actual[at:at + 16])} for {shorten(expected[at:at + 16])}")
    check(actual == expected, f"{what}: expected {shorten(expected)}, got {shorten(actual)}")


class Result:
    def __init__(self, code, out, err):
        self.code = code
        # Wine's console ends lines with \r\n.
        self.out = out.replace("\r\n", "\n")
        self.err = err.replace("\r\n", "\n")

    def doc(self):
        """The document: the whole output, or for JSON Lines (watch --json) its last line, every line before it
        a JSON object of its own."""
        try:
            return json.loads(self.out)
        except ValueError as error:
            lines = [line for line in self.out.split("\n") if line]
            try:
                records = [json.loads(line) for line in lines]
            except ValueError:
                records = []
            if len(records) > 1 and all(isinstance(r, dict) for r in records):
                return records[-1]
            raise AssertionError(f"not one JSON document ({error}): {self.out!r} / stderr {self.err!r}")

    def one_failure_line(self):
        lines = [line for line in self.err.split("\n") if line]
        check(len(lines) == 1, f"expected one failure line on stderr, got {lines!r}")
        check(lines[0].startswith("tessvik-probe: "), f"failure line: {lines[0]!r}")
        return lines[0]

    def __repr__(self):
        return f"exit {self.code}, stdout {self.out!r}, stderr {self.err!r}"


def run(command, timeout=60, stdin=None, env=None, cwd=None):
    p = subprocess.run(command, input=stdin, capture_output=True, timeout=timeout, env=env, cwd=cwd)
    return Result(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))


class Printer:
    """A virtual printer behind `link`, with a record and a control file."""

    def __init__(self, binary, link, *options):
        self.link = link
        self.record_path = link + ".rec"
        self.control_path = link + ".ctl"
        self.log_path = link + ".log"
        self.binary = binary
        # A network printer (--tcp 0) has no link: `link` only names its files.
        where = [] if "--tcp" in options else ["--link", link]
        self.process = subprocess.Popen(
            [binary, *where, "--record", self.record_path, "--control", self.control_path,
             "--log", self.log_path, *options],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.process.stdout.readline().decode()
        if not line.startswith("virtual_printer: ready "):
            raise RuntimeError(f"printer {link} did not start: {line!r}")
        ready = line.strip()[len("virtual_printer: ready "):]
        self.slave = ready.split(" -> ")[1] if " -> " in ready else None
        self.address = ready if ready.startswith("tcp:") else None

    def control(self, text):
        with open(self.control_path + ".tmp", "w") as f:
            f.write(text)
        os.replace(self.control_path + ".tmp", self.control_path)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                with open(self.control_path + ".ack") as f:
                    if f.read() == text:
                        return
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        raise AssertionError(f"printer {self.link} did not take {text!r}")

    def record(self):
        try:
            with open(self.record_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def record_when(self, ready, timeout=10):
        """The record once `ready(record)` holds: the printer reads the line on
        its own time, after the probe's write has returned."""
        deadline = time.monotonic() + timeout
        record = self.record()
        while not ready(record) and time.monotonic() < deadline:
            time.sleep(0.02)
            record = self.record()
        return record

    def clear_record(self):
        open(self.record_path, "wb").close()

    def settings(self):
        return subprocess.run([self.binary, "--show-settings", self.link], capture_output=True,
                              text=True).stdout.strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


STATUS_QUERY = bytes([0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04])
SERIAL_REQUEST = bytes([0x1D, 0x49, 0x44])
FIRMWARE_REQUEST = bytes([0x1D, 0x49, 0x41])


def without_requests(record):
    """What a printer received, minus the status and identity requests."""
    for request in (STATUS_QUERY, SERIAL_REQUEST, FIRMWARE_REQUEST):
        record = record.replace(request, b"")
    return record


def only_requests(record):
    return without_requests(record) == b""
