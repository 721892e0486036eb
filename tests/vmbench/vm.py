"""The virtual bench's machinery: a QEMU guest running Debian's own kernel, whose USB
host controller carries emulated FTDI adapters, each wired to a simulated handset on
this machine through a pseudo-terminal.

The guest mounts this machine's root read-only and runs the build tree's programs as
they are; a work folder is shared writable for scripts, images, logs and reports. The
host asks the guest to run a script on its second serial port ("run ID USER") and hears
"done ID RC" back. Plugging and unplugging go through QEMU's monitor (QMP): a
simulator's restart into its boot loader ("unplugged PATH" … "plugged PATH" on its
output) becomes a real unplug and plug-in on the guest's USB bus.
"""

import ctypes
import json
import os
import signal
import socket
import subprocess
import threading
import time


class BenchError(Exception):
    pass


def _die_with_parent():
    """In the child before exec: end when the bench ends, however it ends, so that no
    guest or simulator outlives it."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Qmp:
    """QEMU's monitor, one command at a time; events are kept for whoever waits on them."""

    def __init__(self, path, timeout=30):
        self._sock = socket.socket(socket.AF_UNIX)
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._sock.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise BenchError("QEMU's monitor did not open")
                time.sleep(0.05)
        self._sock.settimeout(timeout)
        self._file = self._sock.makefile("rw")
        self._lock = threading.Lock()
        self._events = []
        self._file.readline()  # greeting
        self.execute("qmp_capabilities")

    def execute(self, command, **arguments):
        with self._lock:
            self._file.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
            self._file.flush()
            while True:
                line = self._file.readline()
                if not line:
                    raise BenchError("QEMU's monitor closed")
                answer = json.loads(line)
                if "event" in answer:
                    self._events.append(answer)
                    continue
                if "error" in answer:
                    raise BenchError(f"{command}: {answer['error'].get('desc')}")
                return answer.get("return")

    def wait_event(self, name, device, timeout=10):
        """Waits for the event `name` about `device` (a DEVICE_DELETED, say)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for e in self._events:
                if e["event"] == name and e.get("data", {}).get("device") == device:
                    self._events.remove(e)
                    return
            # Events arrive with answers: a cheap query reads what came meanwhile.
            self.execute("query-status")
            time.sleep(0.02)
        raise BenchError(f"no {name} for {device} within {timeout} s")


class Result:
    def __init__(self, rc, out, err, seconds):
        self.rc, self.out, self.err, self.seconds = rc, out, err, seconds

    @property
    def text(self):
        return self.out + self.err


class Guest:
    """One guest for the whole bench: booted once, scenarios run one after another."""

    def __init__(self, images, work, source, log):
        self.images, self.work, self.source, self.log = images, work, source, log
        self.qemu = None
        self.qmp = None
        self._next_id = 0
        self._usb_lock = threading.Lock()
        self.kernel = ""

    def start(self, timeout=120):
        os.makedirs(self.work, exist_ok=True)
        os.chmod(self.work, 0o1777)
        for name in ("qmp.sock", "ready", "off"):
            if os.path.exists(os.path.join(self.work, name)):
                os.unlink(os.path.join(self.work, name))
        # No KVM here: the guest runs under TCG, one virtual CPU, so that the host's
        # other core is left to the simulators.
        cmd = [
            "qemu-system-x86_64", "-nodefaults", "-nographic", "-display", "none",
            "-m", "1024", "-smp", "1", "-no-reboot",
            "-kernel", os.path.join(self.images, "vmlinuz"),
            "-initrd", os.path.join(self.images, "initramfs.cpio.gz"),
            "-append", f"console=ttyS0 panic=-1 qv.src={self.source} qv.work={self.work}",
            "-serial", "file:" + os.path.join(self.work, "console.log"),
            "-qmp", f"unix:{self.work}/qmp.sock,server=on,wait=off",
            "-device", "qemu-xhci,id=xhci,p2=8,p3=0",
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on",
            "-virtfs", f"local,path={self.work},mount_tag=work,security_model=none",
        ]
        self.qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent,
                                     stdout=open(os.path.join(self.work, "qemu.out"), "w"),
                                     stderr=subprocess.STDOUT)
        self.qmp = Qmp(os.path.join(self.work, "qmp.sock"))
        ready = os.path.join(self.work, "ready")
        deadline = time.monotonic() + timeout
        while not os.path.exists(ready):
            if time.monotonic() > deadline or self.qemu.poll() is not None:
                raise BenchError("the guest did not come up: see " + self.work + "/console.log")
            time.sleep(0.1)
        with open(ready) as f:
            self.kernel = f.read().strip()

    def stop(self):
        if self.qemu is None:
            return
        try:
            open(os.path.join(self.work, "off"), "w").close()
            self.qemu.wait(timeout=20)
        except Exception:
            self.qemu.kill()
            self.qemu.wait()
        self.qemu = None

    # Scripts in the guest.
    def spawn(self, script, user="bench"):
        """Starts `script` (sh) in the guest as `user`; returns its id for wait()."""
        self._next_id += 1
        n = self._next_id
        path = os.path.join(self.work, f"cmd-{n}.sh")
        with open(path, "w") as f:
            # The guest's own clock times the script: the host's would count the
            # requests' way through the emulated serial port.
            f.write(f"t0=$(cut -d' ' -f1 /proc/uptime)\n({script}\n)\nrc=$?\n"
                    f"echo \"$t0 $(cut -d' ' -f1 /proc/uptime)\" > {self.work}/time-{n}\n"
                    f"exit $rc\n")
        os.chmod(path, 0o644)
        request = os.path.join(self.work, f"req-{n}")
        with open(request + ".new", "w") as f:
            f.write(f"{n} {user}\n")
        os.rename(request + ".new", request)
        return n

    def wait(self, n, timeout):
        answer = os.path.join(self.work, f"rc-{n}")
        deadline = time.monotonic() + timeout
        while not os.path.exists(answer):
            if time.monotonic() > deadline:
                raise BenchError(f"guest script {n} did not end within {timeout} s")
            time.sleep(0.02)
        with open(answer) as f:
            rc = int(f.read())

        def read(name):
            try:
                with open(os.path.join(self.work, f"{name}-{n}"), errors="replace") as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        times = read("time").split()
        seconds = float(times[1]) - float(times[0]) if len(times) == 2 else -1.0
        return Result(rc, read("out"), read("err"), seconds)

    def run(self, script, user="bench", timeout=120):
        return self.wait(self.spawn(script, user), timeout)

    def console(self):
        with open(os.path.join(self.work, "console.log"), errors="replace") as f:
            return f.read()

    # The USB bus.
    def plug(self, adapter, tty):
        with self._usb_lock:
            adapter.generation += 1
            chardev, device = adapter.ids()
            self.qmp.execute("chardev-add", id=chardev,
                             backend={"type": "serial", "data": {"device": tty}})
            self.qmp.execute("device_add", driver="usb-serial", id=device, chardev=chardev,
                             serial=adapter.serial, bus="xhci.0", port=str(adapter.usb_port))
            adapter.plugged = True
            self.log(f"  plugged {adapter.serial} into USB port {adapter.usb_port} ({tty})")

    def unplug(self, adapter):
        with self._usb_lock:
            if not adapter.plugged:
                return
            chardev, device = adapter.ids()
            self.qmp.execute("device_del", id=device)
            self.qmp.wait_event("DEVICE_DELETED", device)
            self.qmp.execute("chardev-remove", id=chardev)
            adapter.plugged = False
            self.log(f"  unplugged {adapter.serial} from USB port {adapter.usb_port}")


class Adapter:
    """An FTDI cable on one USB port of the guest, with a simulated handset behind it.

    The simulator runs on this machine; its restarts are mirrored on the guest's bus."""

    def __init__(self, guest, serial, usb_port, sim, image, options=(), name=None):
        self.guest, self.serial, self.usb_port = guest, serial, usb_port
        self.name = name or f"{serial}-{usb_port}"
        self.generation = 0
        self.plugged = False
        self.events = []  # (monotonic time, "unplugged" | "plugged")
        self.report = os.path.join(guest.work, f"sim-{self.name}.json")
        self.link = os.path.join(guest.work, f"sim-{self.name}.link")
        if os.path.exists(self.report):
            os.unlink(self.report)
        self._proc = subprocess.Popen(
            [sim, "--link", self.link, "--image", image, "--report", self.report,
             "--announce-usb", *options],
            stdout=subprocess.PIPE, stderr=open(os.path.join(guest.work, f"sim-{self.name}.err"), "w"),
            text=True, preexec_fn=_die_with_parent)
        first = self._proc.stdout.readline()
        if not first.startswith("ready"):
            raise BenchError(f"simulator {self.name} did not start")
        self._reader = threading.Thread(target=self._follow, daemon=True)

    def ids(self):
        return f"c{self.name}g{self.generation}", f"u{self.name}g{self.generation}"

    def plug(self):
        """Plugs the cable in (the handset behind it is on)."""
        self.guest.plug(self, os.path.realpath(self.link))
        if not self._reader.is_alive():
            self._reader.start()

    def unplug(self):
        self.guest.unplug(self)

    def _follow(self):
        for line in self._proc.stdout:
            words = line.split()
            if not words:
                continue
            self.events.append((time.monotonic(), words[0]))
            try:
                if words[0] == "unplugged":
                    self.guest.unplug(self)
                elif words[0] == "plugged":
                    self.guest.plug(self, os.path.realpath(words[1]))
            except BenchError as e:
                self.guest.log(f"  {self.name}: {e}")

    def count(self, event):
        return sum(1 for _, e in self.events if e == event)

    def finish(self):
        """Ends the simulator and returns its report (the flash's verdict)."""
        if self._proc.poll() is None:
            self._proc.terminate()
        try:
            self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self.unplug()
        try:
            with open(self.report) as f:
                return json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            return {}
