"""USB printers without hardware: a umockdev test bed that programs under test
see through libudev, its printer nodes connected to virtual printers.

    umockdev-wrapper /usr/bin/python3 testbed.py SOCKET

Prints the test bed's folder on its first line of output (give it to the
programs under test as UMOCKDEV_DIR, with LD_PRELOAD=libumockdev-preload.so.0),
then takes one command a line on the Unix socket SOCKET and answers "ok" or
"error: ...":

    plug PORT VENDOR PRODUCT [LINK]     a USB printer at port path PORT (1-1.2) whose
                                        interface is bound to usblp, with a node
                                        /dev/usb/lpN (N counts up from 0, never reused);
                                        with LINK the node is connected to the virtual
                                        printer whose pty link that is; answers
                                        "ok NODE PTY", PTY being the pty behind the node
    device PORT VENDOR PRODUCT          a USB device that is no printer (a keyboard)
    unplug PORT                         the device at PORT goes away
    deny PORT                           the printer's node becomes root:lp 0660
    clear                               every device goes away

No uevents are sent: the library watches /sys/class/usbmisc, not netlink
(and the test bed's emulated netlink socket holds only ten events before its
sender gives up). The device descriptions are written the way udevadm info
--export-db and umockdev-record show a USB receipt printer; they name no real
product.
"""
import grp
import os
import select
import socket
import sys
import threading
import tty

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

ROOT_HUB = "/devices/pci0000:00/0000:00:14.0"


def sys_path(port):
    """/devices/.../usb1/1-1/1-1.2 for port 1-1.2."""
    bus, rest = port.split("-", 1)
    chain, parts = [], rest.split(".")
    for i in range(len(parts)):
        chain.append(f"{bus}-" + ".".join(parts[: i + 1]))
    return f"{ROOT_HUB}/usb{bus}/" + "/".join(chain)


def describe(port, vendor, product, devnum, lp):
    """The USB device, its interface and (for a printer) its usbmisc node."""
    bus, rest = port.split("-", 1)
    path = sys_path(port)
    printer = lp is not None
    lines = [
        f"P: {path}",
        f"N: bus/usb/{int(bus):03d}/{devnum:03d}",
        "E: SUBSYSTEM=usb",
        "E: DEVTYPE=usb_device",
        f"E: DEVNAME=/dev/bus/usb/{int(bus):03d}/{devnum:03d}",
        f"E: PRODUCT={int(vendor, 16):x}/{int(product, 16):x}/100",
        f"E: BUSNUM={int(bus):03d}",
        f"E: DEVNUM={devnum:03d}",
        "E: DRIVER=usb",
        f"A: idVendor={vendor}",
        f"A: idProduct={product}",
        f"A: busnum={bus}",
        f"A: devnum={devnum}",
        f"A: devpath={rest}",
        "A: bDeviceClass=00",
        "A: bNumInterfaces= 1",
        "A: speed=12",
        f"A: manufacturer={'Example Receipts' if printer else 'Example Input'}",
        f"A: product={'Example Receipt 80' if printer else 'Example Keyboard'}",
        f"A: serial=EX{abs(hash(port)) % 100000:05d}",
        "",
        f"P: {path}/{port}:1.0",
        "E: SUBSYSTEM=usb",
        "E: DEVTYPE=usb_interface",
        f"E: DRIVER={'usblp' if printer else 'usbhid'}",
        f"E: INTERFACE={'7/1/2' if printer else '3/1/1'}",
        f"E: PRODUCT={int(vendor, 16):x}/{int(product, 16):x}/100",
        f"A: bInterfaceClass={'07' if printer else '03'}",
        "A: bInterfaceSubClass=01",
        f"A: bInterfaceProtocol={'02' if printer else '01'}",
        "A: bNumEndpoints=02",
        f"L: driver=../../../../../../../bus/usb/drivers/{'usblp' if printer else 'usbhid'}",
        "",
    ]
    if printer:
        lines += [
            f"P: {path}/{port}:1.0/usbmisc/lp{lp}",
            f"N: usb/lp{lp}",
            "E: SUBSYSTEM=usbmisc",
            f"E: DEVNAME=/dev/usb/lp{lp}",
            "E: MAJOR=180",
            f"E: MINOR={lp}",
            f"A: dev=180:{lp}",
            "",
        ]
    return "\n".join(lines) + "\n"


class Bridge:
    """Copies bytes between an emulated node (the test bed's side of it) and
    a virtual printer's pty, until stopped."""

    def __init__(self, node_side, link):
        self.node_side = node_side
        tty.setraw(node_side)
        self.printer = os.open(link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.printer)
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        pairs = {self.node_side: self.printer, self.printer: self.node_side}
        while True:
            ready, _, _ = select.select([self.node_side, self.printer, self.stop_r], [], [], 1.0)
            if self.stop_r in ready:
                return
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    data = b""
                if data:
                    os.write(pairs[fd], data)

    def stop(self):
        os.write(self.stop_w, b"x")
        self.thread.join()
        for fd in (self.printer, self.stop_r, self.stop_w):
            os.close(fd)


class Bed:
    def __init__(self):
        self.bed = UMockdev.Testbed.new()
        os.chmod(self.bed.get_root_dir(), 0o755)  # programs run as another user see it too
        self.devices = {}  # port -> (syspaths, nodes, bridge, held slave fd, node's other side)
        # The kernel numbers devices anew at each plug; the test bed cannot
        # make a node of a name it had before either.
        self.next_devnum = 2
        self.next_lp = 0

    def plug(self, port, vendor, product, printer=True, link=None):
        if port in self.devices:
            raise ValueError(f"a device is at {port} already")
        devnum, lp = self.next_devnum, self.next_lp if printer else None
        self.next_devnum += 1
        if printer:
            self.next_lp += 1
        if not self.bed.add_from_string(describe(port, vendor, product, devnum, lp)):
            raise ValueError("the test bed refused the description")
        path = "/sys" + sys_path(port)
        paths = [path, f"{path}/{port}:1.0"]
        node, bridge, held, side = None, None, None, None
        if lp is not None:
            node = f"/dev/usb/lp{lp}"
            paths.append(f"{path}/{port}:1.0/usbmisc/lp{lp}")
            side = self.bed.get_dev_fd(node)
            tty.setraw(side)
            # Held open, so the node's pty does not hang up between the opens
            # of the program under test.
            held = os.open(self.slave(node), os.O_RDWR | os.O_NOCTTY)
            # Anyone may open it, until deny: the test's user stands for a
            # till user in group lp.
            os.chmod(self.slave(node), 0o666)
            if link:
                bridge = Bridge(side, link)
        usb_node = f"/dev/bus/usb/{int(port.split('-')[0]):03d}/{devnum:03d}"
        self.devices[port] = (paths, [usb_node] + ([node] if node else []), bridge, held, side)
        self.open_up()
        return f"{node} {self.slave(node)}" if node else ""

    def open_up(self):
        """Programs run as another user (a till's user) reach the test bed
        too: its folders and sockets, not the printer nodes themselves."""
        import stat
        for folder, dirs, names in os.walk(self.bed.get_root_dir()):
            os.chmod(folder, 0o755)
            for name in names:
                path = os.path.join(folder, name)
                if stat.S_ISSOCK(os.lstat(path).st_mode):
                    os.chmod(path, 0o666)

    def slave(self, node):
        return os.readlink(os.path.join(self.bed.get_root_dir(), node.lstrip("/")))

    def unplug(self, port):
        paths, nodes, bridge, held, side = self.devices.pop(port)
        if bridge:
            bridge.stop()
        root = self.bed.get_root_dir()
        ptys = [self.slave(n) for n in nodes[1:]]
        if held is not None:
            os.close(held)
        # The pty behind the node hangs up, as a usblp node fails once its
        # printer is gone: a handle still open on it can no longer write.
        if side is not None:
            os.close(side)
        self.bed.remove_device(paths[0])
        # The test bed leaves the nodes of a removed device behind; the
        # kernel removes them, and a device plugged in later may get the same.
        for n in nodes:
            for leftover in (n.lstrip("/"), ".node/" + n[len("/dev/"):].replace("/", "_")):
                if os.path.lexists(os.path.join(root, "dev", leftover.replace("dev/", "", 1))):
                    os.unlink(os.path.join(root, "dev", leftover.replace("dev/", "", 1)))
        for pty in ptys:
            mapped = os.path.join(root, "dev", ".ptymap", pty.replace("/", "_"))
            if os.path.lexists(mapped):
                os.unlink(mapped)
        # The test bed leaves the bus and class links of a removed device
        # behind; the kernel drops them, and a device plugged into the same
        # port again needs them gone.
        sys_dir = self.bed.get_sys_dir()
        for top in ("bus", "class"):
            for folder, _, names in os.walk(os.path.join(sys_dir, top)):
                for name in names:
                    link = os.path.join(folder, name)
                    if os.path.islink(link) and not os.path.exists(link):
                        os.unlink(link)

    def deny(self, port):
        node = self.devices[port][1][1]
        slave = self.slave(node)
        os.chown(slave, 0, grp.getgrnam("lp").gr_gid)
        os.chmod(slave, 0o660)

    def command(self, words):
        if words[0] == "plug" and len(words) in (4, 5):
            return self.plug(words[1], words[2], words[3], True, words[4] if len(words) == 5 else None)
        elif words[0] == "device" and len(words) == 4:
            self.plug(words[1], words[2], words[3], False)
        elif words[0] == "unplug" and len(words) == 2:
            self.unplug(words[1])
        elif words[0] == "deny" and len(words) == 2:
            self.deny(words[1])
        elif words[0] == "clear" and len(words) == 1:
            for port in list(self.devices):
                self.unplug(port)
        else:
            raise ValueError("unknown command")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    bed = Bed()
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(sys.argv[1])
    os.chmod(sys.argv[1], 0o666)
    server.listen(4)
    print(bed.bed.get_root_dir(), flush=True)
    while True:
        conn, _ = server.accept()
        with conn, conn.makefile("rw") as stream:
            for line in stream:
                words = line.split()
                if not words:
                    continue
                if words == ["quit"]:
                    stream.write("ok\n")
                    stream.flush()
                    return
                try:
                    answer = bed.command(words)
                    stream.write(f"ok {answer}\n" if answer else "ok\n")
                except Exception as e:  # the client reads why
                    stream.write(f"error: {e}\n")
                stream.flush()


if __name__ == "__main__":
    main()
