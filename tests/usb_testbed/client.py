"""Starts the USB test bed (testbed.py) for a Python suite and sends it commands.

    with TestBed(work) as bed:
        node, pty = bed.plug("1-1.2", "0471", "0055", printer.link)
        subprocess.run([...], env=bed.env())
"""
import os
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class TestBed:
    def __init__(self, work):
        self.socket_path = os.path.join(work, "usb.sock")
        self.log = open(os.path.join(work, "usb-testbed.log"), "w+")
        # Debian's Python: the test bed needs its GObject bindings (python3-gi).
        self.process = subprocess.Popen(
            ["umockdev-wrapper", "/usr/bin/python3", os.path.join(HERE, "testbed.py"), self.socket_path],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.root = self.process.stdout.readline().strip()
        if not self.root:
            self.process.wait()
            self.log.seek(0)
            raise RuntimeError("the USB test bed did not start: " + self.log.read())
        deadline = time.time() + 10
        while not os.path.exists(self.socket_path) and time.time() < deadline:
            time.sleep(0.05)
        self.conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.conn.connect(self.socket_path)
        self.stream = self.conn.makefile("rw")

    def env(self, base=None):
        """The environment of a program that runs in the test bed."""
        return dict(base or os.environ, LD_PRELOAD="libumockdev-preload.so.0", UMOCKDEV_DIR=self.root)

    def send(self, command):
        self.stream.write(command + "\n")
        self.stream.flush()
        reply = self.stream.readline().strip()
        if not reply.startswith("ok"):
            raise RuntimeError(f"test bed: {command}: {reply or 'no answer'}")
        return reply[2:].strip()

    def plug(self, port, vendor, product, link=None):
        """A printer; returns its node and the pty behind it."""
        node, pty = self.send(f"plug {port} {vendor} {product}" + (f" {link}" if link else "")).split()
        return node, pty

    def device(self, port, vendor, product):
        self.send(f"device {port} {vendor} {product}")

    def unplug(self, port):
        self.send(f"unplug {port}")

    def deny(self, port):
        self.send(f"deny {port}")

    def close(self):
        try:
            self.send("quit")
        except (OSError, RuntimeError):
            pass
        self.conn.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        subprocess.run(["rm", "-rf", self.root], check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
