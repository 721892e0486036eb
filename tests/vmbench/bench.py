#!/usr/bin/env python3
"""The virtual bench: the upgrader against simulated handsets behind the kernel's own
FTDI driver, in a QEMU guest, with real USB unplugs and plug-ins and real udev.

  bench.py BUILD_DIR [SCENARIO ...]

Each scenario asserts the upgrader's exit status, its words, its report and the
simulator's flash; the run prints each scenario's time and ends non-zero when one failed.
"""

import json
import os
import shutil
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vm import Adapter, BenchError, Guest  # noqa: E402

CABLE_LOST = "Cable connection lost!"
COMPLETED = "Upgrade has been completed!"
NO_PERMISSION = ("no permission to open the port. Add your user to the dialout group "
                 "(sudo usermod -aG dialout $USER, then log in again) or install "
                 "scripts/60-marlune-qv.rules (see the README).")


class Check:
    def __init__(self):
        self.failures = []

    def __call__(self, ok, what):
        if not ok:
            self.failures.append(what)


class Bench:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        self.images = os.path.join(self.build, "vmbench")
        self.work = os.path.join(self.images, "run")
        self.cli = os.path.join(self.build, "cli", "qv-upgrader-cli")
        self.sim = os.path.join(self.build, "sim", "qv-handset-sim")
        self.guest = Guest(self.images, self.work, self.source, self.log)
        self.image = os.path.join(self.work, "firmware.stf")
        self.ports_used = 0
        self.adapters = []  # this scenario's, ended after it whatever happened

    @staticmethod
    def log(text):
        print(text, flush=True)

    def start(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        subprocess.run([os.path.join(self.build, "sim", "qv-make-demo-image"), self.image, "1"],
                       check=True, stdout=subprocess.DEVNULL)
        os.chmod(self.image, 0o644)
        t = time.monotonic()
        self.guest.start()
        self.log(f"guest up in {time.monotonic() - t:.1f} s: Debian kernel {self.guest.kernel}, "
                 + ("udev runs" if "bench: udev runs" in self.guest.console() else "no udev"))

    def adapter(self, serial, *options, usb_port=None, name=None):
        if usb_port is None:
            self.ports_used = self.ports_used % 8 + 1
            usb_port = self.ports_used
        a = Adapter(self.guest, serial, usb_port, self.sim, self.image, options, name)
        self.adapters.append(a)
        return a

    def cli_run(self, name, args, user="bench", prefix="", station=False, limit=150):
        """The upgrader as `user` in the guest; its report and log land in the work folder
        (a station's: one per handset, in the folders named NAME-reports and NAME-logs)."""
        report = os.path.join(self.work, f"{name}.json")
        log = os.path.join(self.work, f"{name}.log")
        if station:
            for d in (report, log):
                d = d.rsplit(".", 1)[0] + ("-reports" if d is report else "-logs")
                os.makedirs(d)
                os.chmod(d, 0o1777)
            where = f"--report-dir {report[:-5]}-reports --log-dir {log[:-4]}-logs"
        else:
            where = f"--log {log} --report {report}"
        # A run that hangs is ended by Ctrl+C, as a user would, after `limit` seconds.
        script = (f"export XDG_CONFIG_HOME=$HOME/.config-{name}\n{prefix}"
                  f"timeout -s INT {limit} {self.cli} {where} {args}\n"
                  # A prefix may have put standard error through a reader: let it end.
                  "rc=$?\nexec 2>/dev/null\nwait\nexit $rc")
        return self.guest.spawn(script, user), report, log

    def wait_cli(self, spawned, timeout=180):
        n, report, log = spawned
        result = self.guest.wait(n, timeout)
        try:
            with open(report) as f:
                result.report = json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            result.report = {}
        try:
            with open(log, errors="replace") as f:
                result.log = f.read()
        except FileNotFoundError:
            result.log = ""
        return result

    def upgrade(self, name, args="", user="bench", timeout=180, prefix=""):
        return self.wait_cli(self.cli_run(name, f"{args} {self.image}", user, prefix), timeout)

    def ttys(self):
        """The guest's USB serial ports now."""
        return self.guest.run("ls /sys/bus/usb-serial/devices", user="root").out.split()

    def wait_for_ttys(self, count, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.ttys()) == count:
                return True
            time.sleep(0.2)
        return False


def stamp(log, text, last=False):
    """The time of day (s) of the first (or last) log line holding `text`."""
    found = None
    for line in log.splitlines():
        if text in line and line.startswith("["):
            h, m, s = line[12:24].split(":")
            found = int(h) * 3600 + int(m) * 60 + float(s)
            if not last:
                break
    return found


def upgraded(check, r, sim_report, words=COMPLETED):
    check(r.rc == 0, f"exit status {r.rc}, expected 0\n{r.text}")
    check(words in r.text, f"no '{words}' in\n{r.text}")
    check(r.report.get("result") == "upgraded", f"report result {r.report.get('result')}")
    check(sim_report.get("flash_matches") is True and sim_report.get("finishes") == 1,
          f"flash: {sim_report}")


def s1_search_and_restart(b, check):
    """A whole upgrade through the search, a handset strict about its rates, its restart
    into the boot loader a real unplug and plug-in."""
    a = b.adapter("SIM1", "--strict-bauds", "--exit-after-finish")
    a.plug()
    check(b.wait_for_ttys(1), "the adapter did not appear")
    r = b.upgrade("s1")
    sim = a.finish()
    upgraded(check, r, sim)
    check(a.count("unplugged") == 1 and a.count("plugged") == 1,
          f"restart not seen as one unplug and plug-in: {a.events}")
    check(r.report.get("baud") == 460800, f"report baud {r.report.get('baud')}")
    return f"{r.seconds:.1f} s in the guest"


def s2_restart_on_its_own_clock(b, check):
    """The handset restarts with its OK, before the upgrader changed the rate."""
    a = b.adapter("SIM2", "--strict-bauds", "--restart-after-ok-ms", "0", "--exit-after-finish")
    a.plug()
    check(b.wait_for_ttys(1), "the adapter did not appear")
    r = b.upgrade("s2")
    sim = a.finish()
    upgraded(check, r, sim)
    return f"{r.seconds:.1f} s in the guest"


def s3_cable_pulled(b, check):
    """The cable pulled mid-transfer; plugged in again, the next run upgrades."""
    a = b.adapter("SIM3", "--vanish-at", "8")
    a.plug()
    check(b.wait_for_ttys(1), "the adapter did not appear")
    r = b.upgrade("s3")
    gone = [t for t, e in a.events if e == "unplugged"]
    ended = time.monotonic()
    a.finish()
    check(r.rc == 1, f"exit status {r.rc}, expected 1\n{r.text}")
    check(CABLE_LOST in r.text, f"no '{CABLE_LOST}' in\n{r.text}")
    check(r.report.get("result") == "failed", f"report result {r.report.get('result')}")
    check(len(gone) == 2, f"expected the restart and the pull: {a.events}")
    # "At once": the run ended within 2 s of the pull (the host's clock sees both).
    lag = ended - gone[-1] if gone else -1
    check(0 <= lag < 2.5, f"the run ended {lag:.1f} s after the pull")

    again = b.adapter("SIM3", "--exit-after-finish", usb_port=a.usb_port, name="SIM3-again")
    again.plug()
    check(b.wait_for_ttys(1), "the adapter did not come back")
    r2 = b.upgrade("s3-again")
    upgraded(check, r2, again.finish())
    return f"pulled run {r.seconds:.1f} s, next run {r2.seconds:.1f} s"


def s4_back_under_another_name(b, check):
    """The restart while the old device is still held: the adapter is back as ttyUSB1."""
    a = b.adapter("SIM4", "--reset-ms", "0", "--exit-after-finish")
    a.plug()
    check(b.wait_for_ttys(1), "the adapter did not appear")
    # Another program keeps the old device open across the restart (as a terminal
    # program left open does), so the kernel cannot give its name to the new one.
    holder = b.guest.spawn("exec 9</dev/ttyUSB0; sleep 20", user="root")
    time.sleep(0.5)
    r = b.upgrade("s4")
    sim = a.finish()
    b.guest.wait(holder, 30)
    upgraded(check, r, sim)
    check(r.report.get("port") == "ttyUSB1", f"report port {r.report.get('port')}")
    check("ttyUSB1" in r.log, "the log does not name ttyUSB1")
    return f"{r.seconds:.1f} s in the guest"


def s5_handset_stops_reading(b, check):
    """A handset that stops answering mid-transfer: the run ends within its bounds, the
    port closes on the real driver, and the next open succeeds."""
    a = b.adapter("SIM5", "--drop", "6:1000")
    a.plug()
    check(b.wait_for_ttys(1), "the adapter did not appear")
    r = b.upgrade("s5")
    check(r.rc == 1, f"exit status {r.rc}, expected 1\n{r.text}")
    check(r.report.get("result") == "failed", f"report result {r.report.get('result')}")
    # Six sends of the segment, 10 s apart, then the port closes: its close on the
    # real driver must not wait for the handset to take what is still queued.
    check(r.seconds < 75, f"the run took {r.seconds:.1f} s")
    full, closed = stamp(r.log, "reTransmission count Full"), stamp(r.log, "Port Closed", last=True)
    check(full is not None and closed is not None and 0 <= closed - full < 1.0,
          f"the port closed {closed} s, the retries ended {full} s")
    again = b.guest.run("t=$(cut -d' ' -f1 /proc/uptime); stty -F /dev/ttyUSB0 460800 && "
                        "echo opened; cut -d' ' -f1 /proc/uptime", user="bench")
    a.finish()
    check(again.rc == 0 and "opened" in again.out, f"the next open failed: {again.text}")
    return f"failed run {r.seconds:.1f} s"


def s6_station(b, check):
    """Station mode: four adapters plugged in at different times, one pulled
    mid-transfer, two clone chips sharing one serial number."""
    report_dir = os.path.join(b.work, "s6-reports")
    adapters = [
        b.adapter("STA1", "--strict-bauds", usb_port=1),
        b.adapter("STA2", "--vanish-at", "6", usb_port=2),
        b.adapter("A50285BI", usb_port=3, name="clone-3"),
        b.adapter("A50285BI", usb_port=4, name="clone-4"),
    ]
    run = b.cli_run("s6", f"--station --handsets 4 {b.image}", station=True, limit=240)
    time.sleep(2)
    for a in adapters:
        a.plug()
        time.sleep(1.5)
    r = b.wait_cli(run, timeout=300)
    sims = [a.finish() for a in adapters]
    reports = sorted(os.listdir(report_dir))
    check(r.rc == 1, f"exit status {r.rc}, expected 1 (one cable pulled)\n{r.text}")
    # The station hears of adapters from the guest's udev, not by polling.
    check("watching for adapters" in r.out, f"the station did not use udev's events:\n{r.out}")
    check(len(reports) == 4, f"reports: {reports}")
    results = []
    for name in reports:
        with open(os.path.join(report_dir, name)) as f:
            results.append(json.load(f).get("result"))
    check(sorted(results) == ["failed", "upgraded", "upgraded", "upgraded"], f"results {results}")
    for a, sim in zip(adapters, sims):
        if a.serial == "STA2":
            check(sim.get("finishes") == 0, f"{a.name}: {sim}")
        else:
            check(sim.get("flash_matches") is True and sim.get("finishes") == 1,
                  f"{a.name} not upgraded exactly once: {sim}")
    return f"{r.seconds:.1f} s in the guest"


def s7_no_access(b, check):
    """An ordinary user without access to the port is told what to do, within a second."""
    a = b.adapter("SIM7")
    a.plug()
    check(b.wait_for_ttys(1), "the adapter did not appear")
    # Each line on standard error is stamped with the guest's clock as it comes.
    r = b.upgrade("s7", user="stranger", prefix=(
        "t0=$(cut -d' ' -f1 /proc/uptime); f=/tmp/stamp-$$; mkfifo $f\n"
        "(while IFS= read -r l; do echo \"$(cut -d' ' -f1 /proc/uptime) $l\"; done <$f >&2) &\n"
        "exec 2>$f\necho \"$t0 start\" >&2\n"))
    a.finish()
    check(r.rc == 1, f"exit status {r.rc}, expected 1\n{r.text}")
    said = [line.split(" ", 1) for line in r.err.splitlines() if " " in line]
    start = float(said[0][1].split()[0]) if said else 0  # the script's start
    hint = [float(t) - start for t, text in said if text.endswith(NO_PERMISSION)]
    check(bool(hint), f"stderr lacks the README's words:\n{r.err}")
    check(bool(hint) and hint[0] < 1.0, f"the words came after {hint[0] if hint else -1:.2f} s")
    return f"the words after {hint[0] if hint else -1:.2f} s, the run {r.seconds:.2f} s"


def s8_clones_restart_together(b, check):
    """Two clone chips (one serial number) upgraded together by a station restart at one
    moment, each back first in turn: each session follows its own adapter."""
    details = []
    for first_back in (3, 4):
        name = f"s8-{first_back}"
        gate = os.path.join(b.work, f"gate-{first_back}")
        # The one back first is gone 300 ms, the other 900 ms: the twin's key changes
        # under both sessions while they wait for their own.
        adapters = [b.adapter("A50285BI", "--restart-gate", gate, "--reset-ms",
                              "300" if port == first_back else "900", "--exit-after-finish",
                              usb_port=port, name=f"twin-{port}-{first_back}") for port in (3, 4)]
        run = b.cli_run(name, f"--station --handsets 2 {b.image}", station=True, limit=240)
        time.sleep(2)
        # The second a moment after the first: the station sees the first alone, under
        # the key a chip has without a twin, which its twin takes whenever it is away.
        for a in adapters:
            a.plug()
            time.sleep(1.0)
        # Both handsets took their download command and wait at the gate: it opens for
        # both at once.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not all(a.count("gate") for a in adapters):
            time.sleep(0.02)
        check(all(a.count("gate") for a in adapters), f"{name}: not both at their restart: "
              + str([a.events for a in adapters]))
        open(gate, "w").close()
        r = b.wait_cli(run, timeout=300)
        sims = [a.finish() for a in adapters]
        gone = [next((t for t, e in a.events if e == "unplugged"), None) for a in adapters]
        apart = abs(gone[0] - gone[1]) if None not in gone else -1
        check(0 <= apart < 0.15, f"{name}: the restarts were {apart:.3f} s apart")
        check(r.rc == 0, f"{name}: exit status {r.rc}, expected 0\n{r.text}")
        report_dir = os.path.join(b.work, f"{name}-reports")
        results = []
        for f in sorted(os.listdir(report_dir)):
            with open(os.path.join(report_dir, f)) as fh:
                results.append(json.load(fh).get("result"))
        check(results == ["upgraded", "upgraded"], f"{name}: results {results}\n{r.out}")
        for a, sim in zip(adapters, sims):
            check(sim.get("flash_matches") is True and sim.get("finishes") == 1,
                  f"{a.name} not upgraded exactly once: {sim}")
        details.append(f"{r.seconds:.1f} s, restarts {apart * 1000:.0f} ms apart")
    return "; ".join(details)


SCENARIOS = [s1_search_and_restart, s2_restart_on_its_own_clock, s3_cable_pulled,
             s4_back_under_another_name, s5_handset_stops_reading, s6_station, s7_no_access,
             s8_clones_restart_together]


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    bench = Bench(sys.argv[1])
    wanted = sys.argv[2:]
    started = time.monotonic()
    failed = []
    try:
        bench.start()
        for scenario in SCENARIOS:
            if wanted and not any(w in scenario.__name__ for w in wanted):
                continue
            check = Check()
            t = time.monotonic()
            try:
                detail = scenario(bench, check)
            except (BenchError, OSError, KeyError) as e:
                check(False, f"{type(e).__name__}: {e}\n{traceback.format_exc()}")
                detail = "aborted"
            for a in bench.adapters:
                a.finish()  # the next scenario starts with an empty bus
            bench.adapters.clear()
            wait = time.monotonic() - t
            status = "ok" if not check.failures else "FAILED"
            bench.log(f"{status:6} {scenario.__name__:30} {wait:6.1f} s  ({detail}) — "
                      f"{scenario.__doc__.split(chr(10))[0]}")
            for f in check.failures:
                bench.log("       " + f.replace("\n", "\n       "))
            if check.failures:
                failed.append(scenario.__name__)
    finally:
        bench.guest.stop()
    bench.log(f"virtual bench: {time.monotonic() - started:.1f} s in all, "
              + ("all scenarios passed" if not failed else f"failed: {', '.join(failed)}"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
