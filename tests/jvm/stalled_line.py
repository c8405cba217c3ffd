#!/usr/bin/env python3
"""A serial line whose printer stops taking data: a raw pty whose master end is
read only when the test says so.

    stalled_line.py LINK
    stalled_line.py --fill TTY

Makes the pty, links LINK to its slave, prints "ready", then follows one
command a line on standard input, answering each with one line:

    fill      the line fills up with bytes of the printer's side's own (from a
              slave descriptor kept open), so no room is left: "filled N"
    take N    the printer takes N bytes, waiting until they are there: "took N"
    drain     the printer takes what is there now: "took N X", X of them the
              byte 'x' (the tests' print data)

The slave descriptor kept open also means the line never hangs up when the
library closes it. Ends, removing LINK, at the end of standard input.

With --fill it fills the line of an existing tty whose other end nobody
reads (a USB test bed node without a printer), answers "filled N" and ends.
"""
import fcntl
import os
import pty
import select
import sys
import time
import tty


def fill_once(fd):
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    total = 0
    try:
        while True:
            total += os.write(fd, b"\x00" * 256)
    except BlockingIOError:
        pass
    finally:
        fcntl.fcntl(fd, fcntl.F_SETFL, flags)
    return total


def fill(fd):
    # The kernel moves a line's bytes on between its buffers a little after
    # they were written, which makes room again: fill until 200 ms later
    # there is none.
    total = fill_once(fd)
    while True:
        time.sleep(0.2)
        more = fill_once(fd)
        if more == 0:
            return total
        total += more


def take(fd, count):
    got = 0
    while got < count:
        got += len(os.read(fd, count - got))
    return got


def drain(fd):
    # The kernel hands a full line's bytes over in steps: until 200 ms pass
    # with nothing more.
    got = b""
    while select.select([fd], [], [], 0.2)[0]:
        got += os.read(fd, 65536)
    return len(got), got.count(b"x")


def main():
    if sys.argv[1] == "--fill":
        fd = os.open(sys.argv[2], os.O_WRONLY | os.O_NOCTTY)
        print("filled", fill(fd), flush=True)
        return
    link = sys.argv[1]
    master, slave = pty.openpty()
    tty.setraw(slave)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)
    print("ready", flush=True)
    try:
        for line in sys.stdin:
            words = line.split()
            if words == ["fill"]:
                print("filled", fill(slave), flush=True)
            elif len(words) == 2 and words[0] == "take":
                print("took", take(master, int(words[1])), flush=True)
            elif words == ["drain"]:
                print("took", *drain(master), flush=True)
            else:
                print("error unknown command", line.strip(), flush=True)
    finally:
        os.unlink(link)


if __name__ == "__main__":
    main()
