#!/usr/bin/env python3
"""The relay benchmark: tarvex beside socat, 6tunnel, haproxy and rinetd.

Run through bench/run.sh, which puts it in a private network namespace. Every relay is
started alone, does one job (6to4: clients on [::1], service on 127.0.0.1; 4to6: clients
on 127.0.0.1, service on [::1]) and gets the same loads as the direct loopback path;
each relay run comes right after a direct run of the same load and is reported as a
ratio to it. Prints one Markdown table and writes it with the raw figures to
bench/results/.
"""

import argparse
import datetime
import json
import os
import random
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SERVICE_V4 = "127.0.0.1:7000"
SERVICE_V6 = "[::1]:7001"
BRIDGE_6TO4 = "[::1]:7000"       # the relay listens here for the 6to4 job
FORWARD_4TO6 = "127.0.0.1:7100"  # and here for the 4to6 job
V6_NAMES = ("tarvex-bench-v6",    # resolves to ::1 inside the namespace (run.sh)
            "ip6-localhost", "ip6-loopback", "localhost")
COMPARED = "tarvex (compared)"   # the label of a second build given with --compare
# tarvexclient given its remote as a literal, [::1], beside the named one: no lookup and no
# hand-off to the resolver thread. Only the connection rate tells them apart, so that is
# all it runs, and it is no peer of the named one.
LITERAL = "tarvex [::1]"
LITERAL_LOADS = ("rate",)
# An address of another host for the 6to4 job's clients (run.sh puts it on lo): tarvexserver
# binds the outbound connection of such a client to a loopback address of its own.
REMOTE_CLIENT_V6 = "fd00::1"
# tarvexserver without its source pool (CAP_NET_ADMIN dropped and no route: bridged clients
# come from 127.a.b.c), beside the default one, whose remote clients come from the pool.
LOOPBACK_SOURCES = "tarvex, 127.a.b.c sources"
UNFILTERED = "tarvex, no kernel filter"  # the build whose filter keeps every destroy report
# tarvexserver with the per-connection checks at work: the remote clients (REMOTE_CLIENT_V6)
# inside the one allowed prefix, counted against a limit they stay below. Only the
# connection rate can tell it from the plain server.
CHECKED = "tarvex --allow --max-per-network"
CHECKED_OPTIONS = ["--allow", "fd00::/64", "--allow", "2001:db8::/32", "--max-per-network", "1000"]
CHECKED_LOADS = ("rate",)

JOBS = {
    # job: (where clients connect to the relay, the direct path of the same client family)
    "6to4": (BRIDGE_6TO4, SERVICE_V6),
    "4to6": (FORWARD_4TO6, SERVICE_V4),
}

FULL = dict(reps=3, bulk_bytes=1 << 30, rtt_count=20000, rate_seconds=2.0, stall_count=2000,
            idle_levels=[0, 100, 1000, 10000], idle_rtt_count=5000, scan_connections=10000, scan_runs=21,
            verify_connections=16, verify_bytes=8 << 20, synloss_trials=2, burst_connections=400, bursts=2,
            burst_seconds=20, idlecpu_services=100, idlecpu_connections=10000, idlecpu_seconds=25,
            teardown_tries=50, churn_per_second=10000, churn_seconds=10, relisten_tries=15, flap_seconds=10)
SMOKE = dict(reps=1, bulk_bytes=16 << 20, rtt_count=300, rate_seconds=0.3, stall_count=100,
             idle_levels=[0, 10, 50, 100], idle_rtt_count=200, scan_connections=500, scan_runs=5,
             verify_connections=8, verify_bytes=1 << 20, synloss_trials=1, burst_connections=100, bursts=1,
             burst_seconds=5, idlecpu_services=100, idlecpu_connections=500, idlecpu_seconds=3,
             teardown_tries=10, churn_per_second=10000, churn_seconds=1, relisten_tries=5, flap_seconds=2)
# The idle CPU load's extra services (IPv4 only, so each gets a bridge) take ports from here;
# the bench service's 127.0.0.1:7000 is one of the services too.
IDLECPU_FIRST_PORT = 7200
TEARDOWN_FIRST_PORT = 7400  # the listeners whose bridges the teardown load times
CHURN_PORT = 7300           # the churn load's own service, on both families: not bridged
RELISTEN_PORT = 7350        # the service that the relisten and flap CPU loads close and open again
RELISTEN_AWAY_MS = (1, 5, 50)  # how long the relisten load's service is away before it listens again
FLAP_PERIOD = 0.1           # the flap CPU load's service: away half of each period, listening the other half
OUTSIDE_V6 = REMOTE_CLIENT_V6  # an address of the namespace that is not loopback

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def log(text):
    print(text, file=sys.stderr, flush=True)


# ------------------------------------------------------------------ processes

def proc_children(pid):
    found = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def proc_tree(pid):
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo += proc_children(p)
    return tree


def proc_cpu_seconds(pid):
    """CPU time of the process (in ns from schedstat where there is one, else utime+stime)
    and of its waited-for children (cutime+cstime)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    # fields[0] is field 3 (state); utime, stime, cutime, cstime are fields 14-17.
    own = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    children = (int(fields[13]) + int(fields[14])) / CLOCK_TICKS
    try:
        run_time = 0.0
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                run_time += int(f.read().split()[0]) / 1e9
        own = run_time
    except (OSError, ValueError, IndexError):
        pass
    return own + children


def tree_cpu_seconds(pid):
    return sum(proc_cpu_seconds(p) for p in proc_tree(pid))


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_memory_kb(pid):
    """VmRSS of a single process; the sum of Pss over a tree of processes (forking relays)."""
    tree = proc_tree(pid)
    if len(tree) == 1:
        return status_kb(pid, "VmRSS")
    return sum(pss_kb(p) for p in tree)


def group_alive(group):
    """True while a process of the group is left (zombies of our own child aside)."""
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == group and fields[0] != "Z":
                return True
    return False


class Relay:
    def __init__(self, name, label, job, argv, max_idle=None, config=None, loads=None):
        self.name, self.label, self.job, self.argv = name, label, job, argv
        self.loads = loads  # the loads it runs, when not all
        self.max_idle = max_idle
        self.config = config
        self.process = None
        self.peak_sampled_kb = 0
        self.forked = False

    def start(self, workdir, load):
        if any("no-name-for-ipv6-loopback" in a for a in self.argv):
            raise RuntimeError("no host name resolves to ::1 alone here (see bench/run.sh)")
        self.peak_sampled_kb = 0
        self.forked = False
        os.makedirs(workdir, exist_ok=True)
        if self.config:
            with open(os.path.join(workdir, self.config[0]), "w") as f:
                f.write(self.config[1])
        self.stderr = open(os.path.join(workdir, "stderr.txt"), "a")
        # A group of its own, so that stop() also ends the children of forking relays
        # (they hold the listener too).
        self.process = subprocess.Popen(self.argv, cwd=workdir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.stderr, start_new_session=True)
        # tarvexserver bridges at its first scan; give it a little over one scan period.
        deadline = time.monotonic() + 75
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} exited with status {self.process.returncode}")
            if load.probe(JOBS[self.job][0]):
                return
            time.sleep(0.1)
        raise RuntimeError(f"{self.name} did not start relaying")

    def stop(self):
        if self.process:
            group = self.process.pid
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(group, sig)
                except ProcessLookupError:
                    break
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline and group_alive(group):
                    self.process.poll()  # reaps the main process once it has ended
                    time.sleep(0.02)
                if not group_alive(group):
                    break
            if self.process.poll() is None:
                self.process.wait()
        self.stderr.close()

    @property
    def pid(self):
        return self.process.pid

    def cpu_seconds(self):
        return tree_cpu_seconds(self.pid)

    def settle(self, baseline_processes):
        """Waits until a forking relay has reaped the children of finished connections."""
        deadline = time.monotonic() + 3
        while len(proc_tree(self.pid)) > baseline_processes and time.monotonic() < deadline:
            time.sleep(0.02)

    def memory_kb(self):
        self.forked = self.forked or len(proc_tree(self.pid)) > 1
        now = tree_memory_kb(self.pid)
        self.peak_sampled_kb = max(self.peak_sampled_kb, now)
        return now

    def peak_kb(self):
        """VmHWM; for a forking relay, the highest tree total sampled so far when that is more."""
        single = status_kb(self.pid, "VmHWM")
        return max(single, self.peak_sampled_kb) if self.forked else single


def name_for_ipv6_loopback():
    """A host name that resolves, for IPv6, to ::1 alone: the named remote beside the literal one."""
    for name in V6_NAMES:
        try:
            found = {a[4][0] for a in socket.getaddrinfo(name, 7001, socket.AF_INET6, socket.SOCK_STREAM)}
        except OSError:
            continue
        if found == {"::1"}:
            return name
    return None


def make_relays(bindir, max_pairs, peers_wanted, compare_bindir=None):
    v6_name = name_for_ipv6_loopback() or "no-name-for-ipv6-loopback"
    relays = [
        Relay("tarvexserver", "tarvex", "6to4", [os.path.join(bindir, "tarvexserver")]),
        Relay("tarvexserver", CHECKED, "6to4", [os.path.join(bindir, "tarvexserver")] + CHECKED_OPTIONS,
              loads=CHECKED_LOADS),
        Relay("tarvexclient", "tarvex", "4to6",
              [os.path.join(bindir, "tarvexclient"), f"7100:{v6_name}:7001"]),
        Relay("tarvexclient", LITERAL, "4to6", [os.path.join(bindir, "tarvexclient"), "7100:[::1]:7001"],
              loads=LITERAL_LOADS),
    ]
    if shutil.which("setpriv"):
        # A route a killed run left would give it the pool: it goes first.
        relays.append(Relay("tarvexserver", LOOPBACK_SOURCES, "6to4",
                            ["sh", "-c", "ip route del local 240.0.0.0/4 dev lo 2>/dev/null; exec setpriv "
                             "--inh-caps=-net_admin --bounding-set=-net_admin -- \"$0\"",
                             os.path.join(bindir, "tarvexserver")], loads=LITERAL_LOADS))
    if compare_bindir:
        relays += [
            Relay("tarvexserver", COMPARED, "6to4", [os.path.join(compare_bindir, "tarvexserver")]),
            Relay("tarvexclient", COMPARED, "4to6",
                  [os.path.join(compare_bindir, "tarvexclient"), f"7100:{v6_name}:7001"]),
        ]
    if not peers_wanted:
        return relays
    if shutil.which("socat"):
        for label, extra in (("socat -b 100000", ["-b", "100000"]), ("socat", [])):
            relays.append(Relay(label, label, "6to4",
                                ["socat"] + extra + ["TCP6-LISTEN:7000,bind=[::1],reuseaddr,fork,ipv6only",
                                                     "TCP4:127.0.0.1:7000"], max_idle=1000))
            relays.append(Relay(label, label, "4to6",
                                ["socat"] + extra + ["TCP4-LISTEN:7100,bind=127.0.0.1,reuseaddr,fork",
                                                     "TCP6:[::1]:7001"], max_idle=1000))
    if shutil.which("haproxy"):
        def haproxy_config(bind, server):
            return ("global\n    nbthread 1\n    maxconn %d\n"
                    "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 1h\n"
                    "    timeout server 1h\n"
                    "frontend relay\n    bind %s\n    default_backend service\n"
                    "backend service\n    server s1 %s\n" % (max_pairs + 16, bind, server))
        relays.append(Relay("haproxy", "haproxy", "6to4", ["haproxy", "-db", "-f", "haproxy.cfg"],
                            config=("haproxy.cfg", haproxy_config("ipv6@::1:7000 v6only", "ipv4@127.0.0.1:7000"))))
        relays.append(Relay("haproxy", "haproxy", "4to6", ["haproxy", "-db", "-f", "haproxy.cfg"],
                            config=("haproxy.cfg", haproxy_config("ipv4@127.0.0.1:7100", "ipv6@::1:7001"))))
    rinetd = shutil.which("rinetd") or (os.path.exists("/usr/sbin/rinetd") and "/usr/sbin/rinetd")
    if rinetd:
        # rinetd walks all its connections for every event; 3,000 idle pairs did not open
        # within 8 s here, so it is held to 1,000 like the forking relays.
        relays.append(Relay("rinetd", "rinetd", "6to4", [rinetd, "-f", "-c", "rinetd.conf"],
                            config=("rinetd.conf", "::1 7000 127.0.0.1 7000\n"), max_idle=1000))
        relays.append(Relay("rinetd", "rinetd", "4to6", [rinetd, "-f", "-c", "rinetd.conf"],
                            config=("rinetd.conf", "127.0.0.1 7100 ::1 7001\n"), max_idle=1000))
    if shutil.which("6tunnel"):
        limit = str(max_pairs + 32)
        relays.append(Relay("6tunnel", "6tunnel", "6to4",
                            ["6tunnel", "-d", "-6", "-4", "-l", "::1", "-L", limit, "7000", "127.0.0.1", "7000"],
                            max_idle=1000))
        relays.append(Relay("6tunnel", "6tunnel", "4to6",
                            ["6tunnel", "-d", "-l", "127.0.0.1", "-L", limit, "7100", "::1", "7001"],
                            max_idle=1000))
    return relays


# ------------------------------------------------------------------ the load tool

class Load:
    def __init__(self, bindir):
        self.tool = os.path.join(bindir, "tarvex_bench_load")

    def run(self, *args, timeout=180):
        try:
            done = subprocess.run([self.tool] + [str(a) for a in args], capture_output=True, text=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            return {"error": "timed out"}
        lines = [l for l in done.stdout.splitlines() if l.startswith("{")]
        if not lines:
            return {"error": f"no result (status {done.returncode}): {done.stderr.strip()[:200]}"}
        return json.loads(lines[-1])

    def probe(self, to):
        result = self.run("rtt", "--to", to, "--count", 1, "--seconds", 1, timeout=5)
        return "error" not in result

    def hold(self, command, args, measure, timeout=240):
        """Runs a load that holds its connections until told; measure() runs meanwhile."""
        child = subprocess.Popen([self.tool, command] + [str(a) for a in args], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        result = {"error": "no result"}
        try:
            line = child.stdout.readline()
            result = json.loads(line) if line.startswith("{") else {"error": "no result"}
            if "error" not in result:
                result.update(measure())
            if child.poll() is None:
                child.stdin.write("\n")
                child.stdin.flush()
            child.wait(timeout)
        except BrokenPipeError:
            pass  # it ended on its own; what it printed stands
        except (subprocess.TimeoutExpired, ValueError) as failure:
            result = {"error": str(failure)}
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        return result

    def staged(self, command, args, between, timeout=120):
        """Runs a load in two stages: once it reports ready, between() runs, and then the
        load goes on to its result."""
        child = subprocess.Popen([self.tool, command] + [str(a) for a in args], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        try:
            first = child.stdout.readline()
            if not first.startswith("{") or "error" in json.loads(first):
                return json.loads(first) if first.startswith("{") else {"error": "no result"}
            between()
            child.stdin.write("\n")
            child.stdin.flush()
            out, _ = child.communicate(timeout=timeout)
            lines = [l for l in out.splitlines() if l.startswith("{")]
            return json.loads(lines[-1]) if lines else {"error": f"no result (status {child.returncode})"}
        except BrokenPipeError:
            return {"error": "ended before its second stage"}
        except (subprocess.TimeoutExpired, ValueError) as failure:
            return {"error": str(failure)}
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()


# ------------------------------------------------------------------ the namespace's packet filter

class SynLoss:
    """Drops the first SYN of every new connection to the bench service's ports (both
    families), as a lossy path would: the connecting side retransmits it about a second
    later and that one passes. With `recent`, keyed on the source address, so a connection
    at a time; only one is ever opened while the rules are in."""

    RULES = (("iptables", SERVICE_V4.rsplit(":", 1)[1], "tarvex_bench_v4"),
             ("ip6tables", SERVICE_V6.rsplit(":", 1)[1], "tarvex_bench_v6"))

    def __init__(self):
        self.unavailable = None  # why the rules cannot be put in here, once tried

    @staticmethod
    def _rules(action):
        for tool, port, name in SynLoss.RULES:
            match = [tool, "-w", action, "INPUT", "-p", "tcp", "--dport", port, "--syn", "-m", "recent", "--name", name]
            # A SYN seen before from that address is the retransmission: it passes and is
            # forgotten; any other is the first one: remembered and dropped.
            yield match + ["--remove", "-j", "ACCEPT"]
            yield match + ["--set", "-j", "DROP"]

    def install(self):
        for argv in self._rules("-A"):
            done = subprocess.run(argv, capture_output=True, text=True)
            if done.returncode != 0:
                self.remove()
                raise RuntimeError(done.stderr.strip()[:200] or f"{argv[0]} failed (status {done.returncode})")
        for _, _, name in self.RULES:
            try:
                with open(f"/proc/net/xt_recent/{name}", "w") as f:
                    f.write("/\n")  # nothing left over from an earlier run
            except OSError:
                pass

    def remove(self):
        for argv in self._rules("-D"):
            subprocess.run(argv, capture_output=True)

    def check(self):
        """None when the rules can be put in here, else why not."""
        if self.unavailable is None:
            try:
                if not (shutil.which("iptables") and shutil.which("ip6tables")):
                    raise RuntimeError("iptables/ip6tables not installed")
                self.install()
                self.remove()
                self.unavailable = ""
            except RuntimeError as failure:
                self.unavailable = str(failure)
                log(f"    SYN loss rules cannot be put in: {failure}")
        return self.unavailable or None


SYN_LOSS = SynLoss()


def listen_overflows():
    """The namespace's TcpExt ListenOverflows: handshakes dropped for a full accept queue."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenOverflows"])
    return 0


def synloss_load(load, to, scale):
    why = SYN_LOSS.check()
    if why:
        return {"error": why, "unavailable": True}
    try:
        result = load.staged("synloss", ["--to", to, "--trials", scale["synloss_trials"], "--seconds", 30],
                             SYN_LOSS.install, timeout=60)
    finally:
        SYN_LOSS.remove()
    opened = result.get("new_connection_ms") or []
    if "error" not in result and min(opened, default=0) < 500:
        # The figure means nothing unless the new connection's SYN was in fact lost.
        result["error"] = f"a new connection opened in {min(opened, default=0):.0f} ms: its first SYN was not lost"
    return result


def burst_load(load, to, scale):
    before = listen_overflows()
    result = load.run("burst", "--to", to, "--service", SERVICE_V4, "--connections", scale["burst_connections"],
                      "--bursts", scale["bursts"], "--seconds", scale["burst_seconds"],
                      timeout=scale["bursts"] * (scale["burst_seconds"] + 25) + 30)
    result["listen_overflows"] = listen_overflows() - before
    return result


# ------------------------------------------------------------------ one relay's runs

def with_cpu(relay, run):
    """Runs a load; with a relay, adds the relay's CPU seconds over it."""
    if relay is None:
        return run()
    processes = len(proc_tree(relay.pid))
    before = relay.cpu_seconds()
    result = run()
    relay.settle(processes)
    result["cpu_seconds"] = relay.cpu_seconds() - before
    return result


def bulk_with_cpu(load, to, direction, size, relay):
    if relay is None:
        return load.run("bulk", "--to", to, "--dir", direction, "--bytes", size)
    processes = len(proc_tree(relay.pid))
    before = relay.cpu_seconds()
    result = load.run("bulk", "--to", to, "--dir", direction, "--bytes", size)
    relay.settle(processes)
    result["cpu_seconds"] = relay.cpu_seconds() - before
    return result


# Loads run by every relay, each beside a direct run; and those of tarvexserver alone.
RELAY_LOADS = ("bulk", "rtt", "rate", "stall", "verify", "idle", "synloss", "burst")
LOADS = RELAY_LOADS + ("idlecpu", "teardown", "churncpu", "relisten", "flapcpu")


def run_loads(load, to, relay, scale, rep, idle_levels):
    """Every load once against `to` (through `relay` when given). Returns {figure: result}."""
    out = {}
    loads = scale["loads"]
    for direction in ("up", "down") if "bulk" in loads else ():
        out[f"bulk_{direction}"] = bulk_with_cpu(load, to, direction, scale["bulk_bytes"], relay)
    for size in (1, 1000) if "rtt" in loads else ():
        out[f"rtt_{size}"] = with_cpu(relay, lambda: load.run("rtt", "--to", to, "--size", size,
                                                              "--count", scale["rtt_count"]))
    for concurrency in (1, 8) if "rate" in loads else ():
        out[f"rate_{concurrency}"] = with_cpu(relay, lambda: load.run("rate", "--to", to, "--concurrency", concurrency,
                                                                      "--seconds", scale["rate_seconds"]))
    if "rate" in loads and to.startswith("["):
        out["rate_1_remote"] = with_cpu(relay, lambda: load.run("rate", "--to", to, "--concurrency", 1, "--seconds",
                                                                scale["rate_seconds"], "--from",
                                                                f"[{REMOTE_CLIENT_V6}]:0"))
        out["rate_8_remote"] = with_cpu(relay, lambda: load.run("rate", "--to", to, "--concurrency", 8, "--seconds",
                                                                scale["rate_seconds"], "--from",
                                                                f"[{REMOTE_CLIENT_V6}]:0"))
    elif "rate" in loads:
        out["rate_8_remote"] = {"error": "the 4to6 job's clients are on 127.0.0.1", "unavailable": True}
        out["rate_1_remote"] = out["rate_8_remote"]
    if "verify" in loads:
        out["verify"] = load.run("verify", "--to", to, "--connections", scale["verify_connections"],
                                 "--bytes", scale["verify_bytes"], "--seconds", 60)
    if "stall" in loads:
        out["stall"] = load.run("stall", "--to", to, "--service", SERVICE_V4, "--count", scale["stall_count"],
                                "--seconds", 20)
    if "synloss" in loads:
        out["synloss"] = synloss_load(load, to, scale)
    if "burst" in loads:
        out["burst"] = burst_load(load, to, scale)
    for k in idle_levels if "idle" in loads else ():
        def measure():
            if relay is None:
                return {}
            memory = {"memory_kb": relay.memory_kb()}
            if rep == 0:
                memory["peak_kb"] = relay.peak_kb()
            return memory
        out[f"idle_{k}"] = load.hold("idle", ["--to", to, "--service", SERVICE_V4, "--count", k,
                                              "--rtt-count", scale["idle_rtt_count"], "--seconds", 60], measure)
    return out


def new_record(relay, idle_levels):
    levels = [k for k in idle_levels if relay.max_idle is None or k <= relay.max_idle]
    return {"relay": relay.label, "name": relay.name, "job": relay.job, "reps": [], "idle_levels": levels,
            "loads": list(relay.loads) if relay.loads is not None else None}


def measure_relay(load, relay, scale, workdir, record):
    """One repetition: a fresh relay process, each load right after a direct run of it."""
    direct_to = JOBS[relay.job][1]
    rep = len(record["reps"])
    if relay.loads is not None:
        scale = dict(scale, loads=[l for l in scale["loads"] if l in relay.loads])
    relay.start(workdir, load)
    try:
        if rep == 0:
            record["memory_start_kb"] = relay.memory_kb()
        direct = run_loads(load, direct_to, None, scale, rep, record["idle_levels"])
        relayed = run_loads(load, JOBS[relay.job][0], relay, scale, rep, record["idle_levels"])
        record["reps"].append({"direct": direct, "relay": relayed})
        record["peak_end_kb"] = max(record.get("peak_end_kb", 0), relay.peak_kb())
        if relay.process.poll() is not None:
            record["error"] = f"exited with status {relay.process.returncode}"
    finally:
        relay.stop()


def measure_scan(load, bindir, scale):
    scan_tool = os.path.join(bindir, "tarvex_bench_scan")
    results = {}

    def scan_now():
        runs = []
        for _ in range(3):
            done = subprocess.run([scan_tool, str(scale["scan_runs"])], capture_output=True, text=True, timeout=120)
            runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
        return {key: statistics.median(r[key] for r in runs) for key in ("scan_us", "proc_us", "ss_us")}

    results["idle"] = scan_now()
    results["established"] = load.hold("hold", ["--to", SERVICE_V4, "--count", scale["scan_connections"]], scan_now)
    results["connections"] = scale["scan_connections"]
    return results


def listening_ipv6_ports():
    ports = set()
    with open("/proc/net/tcp6") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A":
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def scheduling(pid):
    """Run time (schedstat, ns precision), utime+stime (clock ticks) and context switches."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    run_time, switches = 0.0, 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            run_time += int(f.read().split()[0]) / 1e9
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            switches += sum(int(line.split()[1]) for line in f if line.split(":")[0].endswith("ctxt_switches"))
    return run_time, ticks, switches


def measure_idle_cpu(load, relays, scale, workroot):
    """tarvexserver left alone with many IPv4 services to follow and many established
    connections on the host (not through it): the CPU it spends on its own, per hour."""
    servers = [r for r in relays if r.name == "tarvexserver" and r.label != LOOPBACK_SOURCES]
    if not servers:
        return None
    extra = scale["idlecpu_services"] - 1  # the bench service's port 7000 is one of them
    ports = set(range(IDLECPU_FIRST_PORT, IDLECPU_FIRST_PORT + extra)) | {int(SERVICE_V4.rsplit(":", 1)[1])}
    runs = {r.label: [] for r in servers}

    def each_server():
        for rep in range(scale["reps"]):
            for index, relay in enumerate(servers):
                log(f"    idle CPU {rep + 1}/{scale['reps']}: {relay.label}")
                try:
                    relay.start(os.path.join(workroot, f"idlecpu-{index}"), load)
                    deadline = time.monotonic() + 75
                    while not ports <= listening_ipv6_ports():
                        if time.monotonic() > deadline:
                            raise RuntimeError(f"bridged {len(ports & listening_ipv6_ports())} of {len(ports)} ports")
                        time.sleep(0.2)
                    time.sleep(1)  # the bridges' own start behind it
                    before, started = scheduling(relay.pid), time.monotonic()
                    time.sleep(scale["idlecpu_seconds"])
                    after, window = scheduling(relay.pid), time.monotonic() - started
                    if relay.process.poll() is not None:
                        raise RuntimeError(f"exited with status {relay.process.returncode}")
                    runs[relay.label].append({
                        "window_s": window,
                        "cpu_s_per_hour": (after[0] - before[0]) / window * 3600,
                        "ticks_s_per_hour": (after[1] - before[1]) / window * 3600,
                        "wakeups_per_s": (after[2] - before[2]) / window,
                    })
                except RuntimeError as failure:
                    log(f"    idle CPU: {failure}")
                    runs[relay.label].append({"error": str(failure)})
                finally:
                    relay.stop()
        return {}

    def with_connections():
        return load.hold("hold", ["--to", SERVICE_V4, "--count", scale["idlecpu_connections"], "--seconds", 120],
                         each_server, timeout=scale["reps"] * len(servers) * (scale["idlecpu_seconds"] + 90) + 60)

    held = {}

    def hold_connections():
        held.update(with_connections())
        return {}

    listening = load.hold("listen", ["--host", "127.0.0.1", "--first", IDLECPU_FIRST_PORT, "--count", extra],
                          hold_connections, timeout=30)
    setup_error = held.get("error") or listening.get("error")
    return {"services": len(ports), "connections": scale["idlecpu_connections"], "runs": runs,
            "error": setup_error}


def bridge_gone(port):
    """True once [::]:port can be bound IPv6-only, i.e. no bridge holds it."""
    probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        probe.bind(("::", port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def server_variants(relays, bindir):
    """The tarvexserver relays, and the build whose kernel filter keeps every report."""
    servers = [r for r in relays if r.name == "tarvexserver" and r.label != LOOPBACK_SOURCES]
    unfiltered = os.path.join(bindir, "tarvexserver_unfiltered")
    if servers and os.path.exists(unfiltered):
        servers.append(Relay("tarvexserver", UNFILTERED, "6to4", [unfiltered]))
    return servers


def refused_from_outside(port):
    """True when a connection to fd00::1 (an address of this namespace that is not
    loopback) on port is refused: no bridge on [::] takes it."""
    probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        probe.connect((OUTSIDE_V6, port))
        return False
    except ConnectionRefusedError:
        return True
    except OSError:  # taken, then reset as the bridge closed under it
        return False
    finally:
        probe.close()


LISTING_RECORD = "listing the bridged ports' listeners"  # the server's record of its change to listings


def log_has(workdir, text):
    """True once the server's log file holds text."""
    try:
        with open(os.path.join(workdir, "tarvexserver.log")) as f:
            return text in f.read()
    except OSError:
        return False


def measure_teardown(load, relays, scale, workroot, churn_per_second=None):
    """Time from an IPv4 listener's close to the close of its bridge: the listeners are
    bridged together, then closed one at a time, each followed by bind attempts on
    [::]:port until one succeeds. Then as many moved from 0.0.0.0 to 127.0.0.1, each
    followed by connects to fd00::1 until one is refused. With churn_per_second, the
    churn load runs all the while (from once the bridges are up, after the server has
    said it lists instead of taking the notices, or 10 s)."""
    servers = [r for r in relays if r.name == "tarvexserver" and r.label != LOOPBACK_SOURCES]
    if not servers:
        return None
    tries = scale["teardown_tries"]
    ports = range(TEARDOWN_FIRST_PORT, TEARDOWN_FIRST_PORT + 2 * tries)
    runs = {}
    for index, relay in enumerate(servers):
        log(f"    teardown{' under churn' if churn_per_second else ''}: {relay.label}")
        listeners = []
        churn = None
        workdir = os.path.join(workroot, f"teardown-{index}{'-churn' if churn_per_second else ''}")
        try:
            relay.start(workdir, load)
            for port in ports:
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listener.bind(("0.0.0.0", port))
                listener.listen(16)
                listeners.append(listener)
            deadline = time.monotonic() + 75
            while not set(ports) <= listening_ipv6_ports():
                if time.monotonic() > deadline:
                    raise RuntimeError("the listeners were not bridged")
                time.sleep(0.05)
            listing = None
            if churn_per_second:
                churn = subprocess.Popen([load.tool, "churn", "--port", str(CHURN_PORT), "--per-second",
                                          str(churn_per_second), "--seconds", "300"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 10
                while not log_has(workdir, LISTING_RECORD) and time.monotonic() < deadline:
                    time.sleep(0.05)
                listing = log_has(workdir, LISTING_RECORD)
            times = []
            for port, listener in zip(ports[:tries], listeners):
                if churn_per_second:
                    # Each close at a random moment against the server's looks, which the
                    # close that follows at once the let-go before it would not be.
                    time.sleep(random.uniform(0, 0.01))
                closed = time.perf_counter()
                listener.close()
                while not bridge_gone(port):
                    if time.perf_counter() - closed > 5:
                        raise RuntimeError(f"the bridge of port {port} stayed 5 s")
                times.append((time.perf_counter() - closed) * 1000)
            moves = []
            for port, listener in zip(ports[tries:], listeners[tries:]):
                if churn_per_second:
                    time.sleep(random.uniform(0, 0.01))
                moved = time.perf_counter()
                listener.close()
                on_loopback = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                on_loopback.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                on_loopback.bind(("127.0.0.1", port))
                on_loopback.listen(16)
                listeners.append(on_loopback)
                while not refused_from_outside(port):
                    if time.perf_counter() - moved > 5:
                        raise RuntimeError(f"port {port} was reachable from outside 5 s after the move")
                    # Each connect that the bridge takes is a pair for the server to serve:
                    # probes back to back would slow what they time.
                    time.sleep(0.0002)
                moves.append((time.perf_counter() - moved) * 1000)
            runs[relay.label] = {"median_ms": statistics.median(times), "max_ms": max(times), "tries": len(times),
                                 "moved_median_ms": statistics.median(moves), "moved_max_ms": max(moves),
                                 "listing": listing}
        except RuntimeError as failure:
            log(f"    teardown: {failure}")
            runs[relay.label] = {"error": str(failure)}
        finally:
            if churn:
                churn.kill()
                churn.wait()
            for listener in listeners:
                listener.close()
            relay.stop()
    return {"tries": tries, "runs": runs, "churn_per_second": churn_per_second}


def ipv4_listener(address, port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(16)
    return listener


def connects_from_outside(port):
    """True when a connection to fd00::1 on port is taken: a bridge on [::] is there."""
    probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        probe.connect((OUTSIDE_V6, port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(what)
        time.sleep(0.0002)


def measure_relisten(load, relays, scale, workroot):
    """Time from a service's new listen() to the first connect from fd00::1 that its bridge
    takes: an IPv4-only service on 0.0.0.0 closes its listener and listens again after 1, 5
    and 50 ms; then as many times one on 127.0.0.1 moves back to 0.0.0.0 5 ms after its end."""
    servers = [r for r in relays if r.name == "tarvexserver" and r.label != LOOPBACK_SOURCES]
    if not servers:
        return None
    tries = scale["relisten_tries"]
    runs = {}
    for index, relay in enumerate(servers):
        log(f"    relisten: {relay.label}")
        listener = None
        try:
            listener = ipv4_listener("0.0.0.0", RELISTEN_PORT)
            relay.start(os.path.join(workroot, f"relisten-{index}"), load)
            wait_until(lambda: connects_from_outside(RELISTEN_PORT), 75, "the service was not bridged")
            figures = {}
            for away_on, away_ms in [(None, ms) for ms in RELISTEN_AWAY_MS] + [("127.0.0.1", 5)]:
                times = []
                for _ in range(tries):
                    listener.close()
                    if away_on:
                        listener = ipv4_listener(away_on, RELISTEN_PORT)
                        wait_until(lambda: refused_from_outside(RELISTEN_PORT), 5, "the move was not followed")
                        listener.close()
                    time.sleep(away_ms / 1000)  # the case itself: the service's time away
                    listener = ipv4_listener("0.0.0.0", RELISTEN_PORT)
                    listened = time.perf_counter()
                    wait_until(lambda: connects_from_outside(RELISTEN_PORT), 5,
                               f"no bridge 5 s after the listen (away {away_ms} ms)")
                    times.append((time.perf_counter() - listened) * 1000)
                key = f"{'from ' + away_on if away_on else 'away'} {away_ms} ms"
                figures[key] = {"median_ms": statistics.median(times), "max_ms": max(times), "times": times}
            every = [t for figure in figures.values() for t in figure["times"]]
            runs[relay.label] = {"cases": figures, "median_ms": statistics.median(every), "max_ms": max(every),
                                 "tries": len(every)}
        except RuntimeError as failure:
            log(f"    relisten: {failure}")
            runs[relay.label] = {"error": str(failure)}
        finally:
            if listener:
                listener.close()
            relay.stop()
    return {"tries": tries, "runs": runs}


def measure_flap_cpu(load, relays, scale, workroot):
    """tarvexserver's CPU while one IPv4-only service flaps (away, then listening, half of
    every 100 ms each), beside a window as long in which the service stays. Also the log
    records the flapping brought."""
    servers = [r for r in relays if r.name == "tarvexserver" and r.label != LOOPBACK_SOURCES]
    if not servers:
        return None
    seconds = scale["flap_seconds"]
    runs = {r.label: [] for r in servers}
    for rep in range(scale["reps"]):
        for index, relay in enumerate(servers):
            log(f"    flap CPU {rep + 1}/{scale['reps']}: {relay.label}")
            listener = None
            workdir = os.path.join(workroot, f"flap-{index}-{rep}")
            try:
                listener = ipv4_listener("0.0.0.0", RELISTEN_PORT)
                relay.start(workdir, load)
                wait_until(lambda: connects_from_outside(RELISTEN_PORT), 75, "the service was not bridged")
                time.sleep(1)  # the scans after the probe behind it
                before, started = scheduling(relay.pid), time.monotonic()
                time.sleep(seconds)
                steady, steady_window = scheduling(relay.pid), time.monotonic() - started
                records_before = log_records(workdir)
                flaps, flap_started, half = 0, time.monotonic(), None
                while time.monotonic() - flap_started < seconds:
                    if half is None and time.monotonic() - flap_started >= seconds / 2:
                        half, half_at = scheduling(relay.pid), time.monotonic()
                    cycle = flap_started + flaps * FLAP_PERIOD
                    listener.close()
                    time.sleep(max(0.0, cycle + FLAP_PERIOD / 2 - time.monotonic()))
                    listener = ipv4_listener("0.0.0.0", RELISTEN_PORT)
                    time.sleep(max(0.0, cycle + FLAP_PERIOD - time.monotonic()))
                    flaps += 1
                after, window = scheduling(relay.pid), time.monotonic() - flap_started
                if relay.process.poll() is not None:
                    raise RuntimeError(f"exited with status {relay.process.returncode}")
                runs[relay.label].append({
                    "steady_ms_per_s": (steady[0] - before[0]) / steady_window * 1000,
                    "flap_ms_per_s": (after[0] - steady[0]) / window * 1000,
                    "second_half_ms_per_s": (after[0] - half[0]) / (time.monotonic() - half_at) * 1000,
                    "steady_wakeups_per_s": (steady[2] - before[2]) / steady_window,
                    "flap_wakeups_per_s": (after[2] - steady[2]) / window,
                    "flaps": flaps,
                    "records_per_flap": (log_records(workdir) - records_before) / flaps,
                })
            except RuntimeError as failure:
                log(f"    flap CPU: {failure}")
                runs[relay.label].append({"error": str(failure)})
            finally:
                if listener:
                    listener.close()
                relay.stop()
    return {"seconds": seconds, "runs": runs}


def log_records(workdir):
    """The records in a server's log file so far (lines that start a record)."""
    try:
        with open(os.path.join(workdir, "tarvexserver.log")) as f:
            return sum(1 for line in f if line[:4].isdigit())
    except OSError:
        return 0


def kernel_worker_seconds():
    """utime+stime of the kernel's worker threads (kworker), where the destroy reports are
    built: the host's cost of them, not the server's. They serve the whole machine."""
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                data = f.read()
        except OSError:
            continue
        if not data[data.index("(") + 1:data.rindex(")")].startswith("kworker"):
            continue
        fields = data.rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / CLOCK_TICKS


def destroy_group_members():
    """How many sockets of this network namespace are members of a socket-diagnostics
    group (/proc/net/netlink: protocol 4, groups not 0); for each the kernel builds a
    report of every TCP socket destroyed here."""
    members = 0
    try:
        with open("/proc/net/netlink") as f:
            next(f)
            for line in f:
                fields = line.split()
                if len(fields) > 3 and fields[1] == "4" and int(fields[3], 16) != 0:
                    members += 1
    except (OSError, StopIteration, ValueError):
        return None
    return members


def churn_without_server(load, scale):
    """The kernel workers' time a second over the churn with no member of the destroy group."""
    seconds = scale["churn_seconds"]
    before, started = kernel_worker_seconds(), time.monotonic()
    churn = load.run("churn", "--port", CHURN_PORT, "--per-second", scale["churn_per_second"], "--seconds", seconds,
                     timeout=seconds + 60)
    if "error" in churn:
        return None
    return (kernel_worker_seconds() - before) / (time.monotonic() - started) * 1000


def measure_churn_cpu(load, relays, bindir, scale, workroot):
    """tarvexserver's CPU while the host opens and closes connections at a steady rate to
    a service it does not bridge, beside its CPU in a window as long with no churn."""
    servers = server_variants(relays, bindir)
    if not servers:
        return None
    runs = {r.label: [] for r in servers}
    seconds = scale["churn_seconds"]
    no_server = []
    for rep in range(scale["reps"]):
        no_server.append(churn_without_server(load, scale))
        for index, relay in enumerate(servers):
            log(f"    churn CPU {rep + 1}/{scale['reps']}: {relay.label}")
            try:
                relay.start(os.path.join(workroot, f"churn-{index}"), load)
                time.sleep(1)  # the first scans behind it
                before, started = scheduling(relay.pid), time.monotonic()
                time.sleep(seconds)
                idle, idle_window = scheduling(relay.pid), time.monotonic() - started
                workers_before = kernel_worker_seconds()
                churn = load.run("churn", "--port", CHURN_PORT, "--per-second", scale["churn_per_second"],
                                 "--seconds", seconds, timeout=seconds + 60)
                after, window = scheduling(relay.pid), time.monotonic() - started - idle_window
                workers = (kernel_worker_seconds() - workers_before) / window * 1000
                members = destroy_group_members()
                if "error" in churn:
                    raise RuntimeError(f"churn: {churn['error']}")
                if relay.process.poll() is not None:
                    raise RuntimeError(f"exited with status {relay.process.returncode}")
                runs[relay.label].append({
                    "idle_ms_per_s": (idle[0] - before[0]) / idle_window * 1000,
                    "churn_ms_per_s": (after[0] - idle[0]) / window * 1000,
                    "churn_wakeups_per_s": (after[2] - idle[2]) / window,
                    "idle_wakeups_per_s": (idle[2] - before[2]) / idle_window,
                    "per_s": churn.get("per_s"),
                    "kernel_workers_ms_per_s": workers,
                    "destroy_group_members": members,
                })
            except RuntimeError as failure:
                log(f"    churn CPU: {failure}")
                runs[relay.label].append({"error": str(failure)})
            finally:
                relay.stop()
    return {"per_second": scale["churn_per_second"], "seconds": seconds, "runs": runs,
            "kernel_workers_without_server_ms_per_s": median_or_none(no_server)}


# ------------------------------------------------------------------ the table

# Figures read from the result of another figure's load.
FIGURE_SOURCE = {"burst_drops": "burst"}


def value_of(result, figure):
    if figure == "burst_drops" and result and "listen_overflows" in result and not result.get("unavailable"):
        return result["listen_overflows"]  # counted even when the burst did not finish
    if not result or "error" in result:
        return None
    if figure == "synloss":
        return result["max_rtt_us"] / 1000
    if figure == "burst":
        return result["p99_us"] / 1000
    if figure.startswith("bulk"):
        return result["mb_per_s"]
    if figure.startswith("rate"):
        return result["per_s"] if result.get("failed", 0) == 0 or result["per_s"] > 0 else None
    if figure.endswith("_p99"):
        return result["p99_us"]
    return result.get("median_us")


def median_or_none(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


class Figures:
    """Medians over the repetitions of one relay record, each run beside its direct run."""

    def __init__(self, record):
        self.record = record

    def pairs(self, figure):
        key = FIGURE_SOURCE.get(figure, figure.replace("_p99", ""))
        for rep in self.record["reps"]:
            yield value_of(rep["direct"].get(key), figure), value_of(rep["relay"].get(key), figure)

    def value(self, figure):
        return median_or_none([r for _, r in self.pairs(figure)])

    def direct(self, figure):
        return median_or_none([d for d, _ in self.pairs(figure)])

    def ratio(self, figure):
        return median_or_none([r / d for d, r in self.pairs(figure) if d and r is not None])

    def overhead(self, figure):
        return median_or_none([r - d for d, r in self.pairs(figure) if d is not None and r is not None])

    def idle_ratio(self, k):
        """The round trip while k idle pairs are held over the one just before they were
        opened (the same run of the load), median over the runs."""
        values = []
        for rep in self.record["reps"]:
            r = rep["relay"].get(f"idle_{k}")
            if r and "error" not in r and r.get("base_median_us"):
                values.append(r["median_us"] / r["base_median_us"])
        return median_or_none(values)

    def cpu_per_gb(self):
        values = []
        for rep in self.record["reps"]:
            runs = [rep["relay"].get("bulk_up"), rep["relay"].get("bulk_down")]
            if all(r and "error" not in r and "cpu_seconds" in r for r in runs):
                values.append(sum(r["cpu_seconds"] for r in runs) / (sum(r["bytes"] for r in runs) / 1e9))
        return median_or_none(values)

    def cpu_per_op(self, figure, ops_key):
        """Relay CPU µs per operation of one load (round trips, connections)."""
        values = []
        for rep in self.record["reps"]:
            r = rep["relay"].get(figure)
            if r and "error" not in r and "cpu_seconds" in r and r.get(ops_key):
                values.append(r["cpu_seconds"] * 1e6 / r[ops_key])
        return median_or_none(values)

    def memory(self, k):
        first = self.record["reps"][0]["relay"] if self.record["reps"] else {}
        result = first.get(f"idle_{k}")
        return result.get("memory_kb") if result and "error" not in result else None

    def peak_at(self, k):
        first = self.record["reps"][0]["relay"] if self.record["reps"] else {}
        result = first.get(f"idle_{k}")
        return result.get("peak_kb") if result and "error" not in result else None

    def memory_per_pair(self):
        levels = self.record["idle_levels"]
        low, high = self.memory(levels[0]), self.memory(levels[-1])
        if low is None or high is None or levels[-1] == 0:
            return None
        return (high - low) / levels[-1]

    def intact(self):
        outcomes = [rep["relay"].get("verify") for rep in self.record["reps"]]
        if not outcomes or any(o is None or "error" in o for o in outcomes):
            return None
        return all(o["intact"] for o in outcomes)

    def stall(self):
        outcomes = [rep["relay"].get("stall") for rep in self.record["reps"]]
        if not outcomes or any(o is None or "error" in o for o in outcomes):
            return None
        return all(o["went_on"] for o in outcomes), median_or_none([o["median_us"] for o in outcomes if o["went_on"]])


def fmt(value, digits=0):
    if value is None:
        return "n/a"
    return f"{value:,.{digits}f}"


def build_table(records, scan, idlecpu, scale, max_pairs, teardown=None, churn=None, relisten=None, flap=None,
                teardown_churn=None):
    peers_order = [LITERAL, CHECKED, LOOPBACK_SOURCES, COMPARED, "socat -b 100000", "socat", "haproxy", "rinetd",
                   "6tunnel"]
    present = [p for p in peers_order if any(r["relay"] == p for r in records)]
    header = ["Figure", "Job", "direct", "tarvex", "×direct", "×best peer"] + present + ["Target", "Met"]
    rows, verdicts, missing = [], [], []
    unavailable = set()
    levels = scale["idle_levels"]
    k_top = levels[-1]

    def record_for(label, job):
        return next((r for r in records if r["relay"] == label and r["job"] == job), None)

    # figure: (title, unit digits, higher is better, how the cell reads, target check)
    figures = [
        ("bulk_up", "bulk, client to service (MB/s)", 0, True),
        ("bulk_down", "bulk, service to client (MB/s)", 0, True),
        ("rtt_1", "round trip 1 B, median (µs)", 1, False),
        ("rtt_1_p99", "round trip 1 B, p99 (µs)", 1, False),
        ("rtt_1000", "round trip 1000 B, median (µs)", 1, False),
        ("rtt_1000_p99", "round trip 1000 B, p99 (µs)", 1, False),
        ("rate_1", "connections/s, concurrency 1", 0, True),
        ("rate_8", "connections/s, concurrency 8", 0, True),
        ("rate_1_remote", f"connections/s, concurrency 1, clients not on loopback ({REMOTE_CLIENT_V6})", 0, True),
        ("rate_8_remote", f"connections/s, concurrency 8, clients not on loopback ({REMOTE_CLIENT_V6})", 0, True),
        ("synloss", "worst round trip of a pair while a new connection's first SYN is lost (ms)", 2, False),
        ("burst", f"burst of {scale['burst_connections']} connections at once: connect + round trip, p99 (ms)", 1,
         False),
        ("burst_drops", f"burst of {scale['burst_connections']}: handshakes dropped (ListenOverflows)", 0, False),
    ] + [(f"idle_{k}", f"round trip 1 B with {k:,} idle pairs (µs)", 1, False) for k in levels] + [
        ("cpu", "CPU s per GB relayed", 2, False),
        ("cpu_rtt", "CPU µs per 1 B round trip", 1, False),
        ("cpu_conn", "CPU µs per connection, concurrency 8", 0, False),
        ("peak_1000", f"peak RSS at {levels[2]:,} idle pairs (MiB)", 2, False),
        ("peak_end", "peak RSS, whole run (MiB)", 2, False),
        ("per_pair", "memory per idle pair (KiB)", 2, False),
        ("stall", "stall: other connection goes on (median µs)", 1, False),
        ("verify", f"integrity: {scale['verify_connections']} echo connections, paused readers", 0, False),
    ]

    def figure_value(figures_of, key):
        if key == "cpu":
            return figures_of.cpu_per_gb()
        if key == "cpu_rtt":
            return figures_of.cpu_per_op("rtt_1", "round_trips")
        if key == "cpu_conn":
            return figures_of.cpu_per_op("rate_8", "connections")
        if key == "peak_1000":
            v = figures_of.peak_at(levels[2])
            return v / 1024 if v is not None else None
        if key == "peak_end":
            v = figures_of.record.get("peak_end_kb")
            return v / 1024 if v is not None else None
        if key == "per_pair":
            return figures_of.memory_per_pair()
        if key == "stall":
            s = figures_of.stall()
            return None if s is None else (s[1] if s[0] else float("inf"))
        if key == "verify":
            return figures_of.intact()
        return figures_of.value(key)

    def load_failed(figures_of, key):
        """True when the load behind a missing figure ran and reported an error."""
        source = {"cpu": "bulk_up", "cpu_rtt": "rtt_1", "cpu_conn": "rate_8", "peak_1000": f"idle_{levels[2]}",
                  "per_pair": f"idle_{figures_of.record['idle_levels'][-1]}", **FIGURE_SOURCE}.get(
                      key, key.replace("_p99", ""))
        return any("error" in (rep["relay"].get(source) or {}) for rep in figures_of.record["reps"])

    def load_unavailable(figures_of, key):
        """True when the load behind a figure cannot run here at all (e.g. no packet filter)."""
        source = FIGURE_SOURCE.get(key, key)
        outcomes = [rep["relay"].get(source) or {} for rep in figures_of.record["reps"]]
        return bool(outcomes) and all(o.get("unavailable") for o in outcomes)

    def has_direct(key):
        return key.startswith(("bulk", "rtt", "rate", "idle", "synloss", "burst")) or key == "stall"

    def has_ratio(key):
        # A worst round trip or a count of dropped handshakes over direct's says nothing.
        return has_direct(key) and key not in ("stall", "synloss", "burst_drops")

    def target_of(key, job):
        """The target's text and its check(figures, best peer value); a check answers None
        when it cannot judge (no peer ran)."""
        def at_most(limit):
            return lambda f, best: figure_value(f, key) is not None and figure_value(f, key) <= limit

        def at_least_best(f, best):
            return None if best is None else (f.value(key) or 0) >= best

        if key in ("bulk_up", "bulk_down"):
            return "≥ 0.8× direct", lambda f, best: (f.ratio(key) or 0) >= 0.8
        if key == "rtt_1":
            return "≤ +25 µs", lambda f, best: f.overhead(key) is not None and f.overhead(key) <= 25
        if key == "rate_1":
            return "≥ best peer", at_least_best
        if key == "rate_8":
            def rate_8(f, best):
                direct_met = (f.ratio(key) or 0) >= 0.7
                peer_met = at_least_best(f, best)
                return direct_met if peer_met is None else direct_met and peer_met
            return "≥ 0.7× direct, ≥ best peer", rate_8
        if key == "synloss":
            return "≤ 10 ms", at_most(10)
        if key == "burst_drops":
            return "none", at_most(0)
        if key == f"idle_{k_top}":
            return "≤ 1.1× with 0 idle", lambda f, best: f.idle_ratio(k_top) is not None and f.idle_ratio(k_top) <= 1.1
        if key == "cpu":
            return "≤ 0.3", lambda f, best: f.cpu_per_gb() is not None and f.cpu_per_gb() <= 0.3
        if key == "peak_1000":
            return "≤ 4 MiB", at_most(4)
        if key == "stall":
            return "goes on", lambda f, best: f.stall() is not None and f.stall()[0]
        if key == "verify":
            return "intact", lambda f, best: f.intact() is True
        return "", None

    def cell(figures_of, key, digits, with_direct_ratio):
        v = figure_value(figures_of, key)
        if key == "stall":
            s = figures_of.stall()
            if s is None:
                return "n/a"
            return f"yes ({fmt(s[1], 1)})" if s[0] else "**no**"
        if key == "verify":
            if v is None:
                return "failed" if load_failed(figures_of, key) else "n/a"
            return "intact" if v else "**damaged**"
        text = fmt(v, digits)
        if key == "burst" and v is not None and v >= scale["burst_seconds"] * 1000:
            return f"> {text}"  # more than 1 % of the connections not answered by the deadline
        if v is None and load_unavailable(figures_of, key):
            return "not here"
        if v is None and load_failed(figures_of, key):
            return "failed"
        if v is None or not with_direct_ratio:
            return text
        if key.startswith("rtt"):
            over = figures_of.overhead(key)
            return f"{text} ({'n/a' if over is None else f'{over:+,.1f}'})"
        if key.startswith("idle"):
            r = figures_of.idle_ratio(int(key.split("_")[1]))
            return f"{text} ({fmt(r, 2)}× before)"
        if has_ratio(key):
            return f"{text} ({fmt(figures_of.ratio(key), 2)}×)"
        return text

    for job in ("6to4", "4to6"):
        tarvex = record_for("tarvex", job)
        if tarvex is None:
            continue
        tf = Figures(tarvex)
        for key, title, digits, higher in figures:
            family = {"cpu": "bulk", "cpu_rtt": "rtt", "cpu_conn": "rate", "peak_1000": "idle", "peak_end": "idle",
                      "per_pair": "idle"}.get(
                key, key.split("_")[0])
            if family not in scale["loads"]:
                continue
            row = [title, job]
            row.append(fmt(tf.direct(key), digits) if has_direct(key) and key != "stall" else "—")
            tv = figure_value(tf, key)
            tv = None if tv == float("inf") else tv
            if load_unavailable(tf, key):
                unavailable.add(key)
            elif tv is None and key != "stall":
                missing.append(f"{job} {key}")
            if key == "stall" and tf.stall() is None:
                missing.append(f"{job} stall")
            row.append(cell(tf, key, digits, True))
            # A burst whose p99 connection never answered has only a lower bound.
            beyond = key == "burst" and tv is not None and tv >= scale["burst_seconds"] * 1000
            ratio = tf.ratio(key) if has_ratio(key) and not beyond else None
            row.append("—" if ratio is None else f"{ratio:.2f}×")
            peer_values = []
            peer_cells = []
            for label in present:
                rec = record_for(label, job)
                if rec is None:
                    peer_cells.append("—")
                    continue
                if rec.get("loads") is not None and family not in rec["loads"]:
                    peer_cells.append("—")  # a load this relay does not run
                    continue
                pf = Figures(rec)
                pv = figure_value(pf, key)
                if key.startswith("idle") and int(key.split("_")[1]) not in rec["idle_levels"]:
                    peer_cells.append("not run")
                    continue
                if (pv is not None and pv != float("inf") and key != "verify"
                        and label not in (LITERAL, CHECKED, LOOPBACK_SOURCES)):
                    peer_values.append(pv)
                peer_cells.append(cell(pf, key, digits, True))
            best = (max(peer_values) if higher else min(peer_values)) if peer_values else None
            if tv is not None and best and key != "verify":
                row.append(f"{'> ' if beyond else ''}{tv / best:.2f}×")
            else:
                row.append("—")
            row += peer_cells
            target, check = target_of(key, job)
            row.append(target)
            met = check(tf, best) if check and key not in unavailable else None
            if met is not None:
                verdicts.append((f"{job} {title}", bool(met)))
                row.append("yes" if met else "**no**")
            else:
                row.append("—" if check else "")
            rows.append(row)

    if scan:
        est = scan.get("established", {})
        idle = scan.get("idle", {})
        n = scan.get("connections", 0)
        scan_us = est.get("scan_us")
        if scan_us is None:
            missing.append("scan")
        met = scan_us is not None and scan_us <= 1000
        verdicts.append(("scan", met))
        note = (f"ss -ltn {fmt(est.get('ss_us'))} µs, /proc/net/tcp{{,6}} {fmt(est.get('proc_us'))} µs; "
                f"before they were opened: scan {fmt(idle.get('scan_us'), 1)}, ss {fmt(idle.get('ss_us'))}, "
                f"/proc {fmt(idle.get('proc_us'))}")
        rows.append([f"scan, {n:,} established connections (µs)", "—", "—", fmt(scan_us, 1), "—",
                     f"{scan_us / est['ss_us']:.3f}× ss" if scan_us and est.get("ss_us") else "—"]
                    + [""] * len(present) + ["≤ 1,000 µs", "yes" if met else "**no**"])
        scan_note = note
    else:
        scan_note = ""

    idle_note = ""
    if idlecpu:
        def idle_figure(label, key):
            return median_or_none([r.get(key) for r in idlecpu["runs"].get(label, []) if "error" not in r])

        value = idle_figure("tarvex", "cpu_s_per_hour")
        if value is None and "tarvex" in idlecpu["runs"]:
            missing.append("idlecpu")
        compared = [fmt(idle_figure(COMPARED, "cpu_s_per_hour"), 2) if p == COMPARED and COMPARED in idlecpu["runs"]
                    else "—" for p in present]
        rows.append([f"idle: CPU s per hour with {idlecpu['services']} bridges, {idlecpu['connections']:,} "
                     "established connections on the host", "6to4", "—",
                     "failed" if value is None and "tarvex" in idlecpu["runs"] else fmt(value, 2), "—", "—"]
                    + compared + ["", ""])
        idle_note = "; ".join(
            f"{label}: {fmt(idle_figure(label, 'wakeups_per_s'), 1)} wakeups/s, utime+stime "
            f"{fmt(idle_figure(label, 'ticks_s_per_hour'), 2)} s per hour"
            for label in idlecpu["runs"])

    teardown_note = ""
    if teardown:
        tarvex_run = teardown["runs"].get("tarvex", {})
        median, largest = tarvex_run.get("median_ms"), tarvex_run.get("max_ms")
        if largest is None:
            missing.append("teardown")
        met = largest is not None and largest <= 10
        verdicts.append(("teardown", met))

        def teardown_cell(run):
            if "max_ms" not in run:
                return "failed"
            return f"{fmt(run['median_ms'], 2)} / {fmt(run['max_ms'], 2)}"

        compared = [teardown_cell(teardown["runs"][p]) if p == COMPARED and p in teardown["runs"] else "—"
                    for p in present]
        rows.append([f"bridge closes after its listener: median / largest of {teardown['tries']} (ms)", "6to4", "—",
                     teardown_cell(tarvex_run), "—", "—"] + compared + ["≤ 10 ms", "yes" if met else "**no**"])

        def moved_cell(run):
            if "moved_max_ms" not in run:
                return "failed"
            return f"{fmt(run['moved_median_ms'], 2)} / {fmt(run['moved_max_ms'], 2)}"

        moved_max = tarvex_run.get("moved_max_ms")
        moved_met = moved_max is not None and moved_max <= 10
        verdicts.append(("teardown moved", moved_met))
        compared = [moved_cell(teardown["runs"][p]) if p == COMPARED and p in teardown["runs"] else "—"
                    for p in present]
        rows.append([f"moved from 0.0.0.0 to 127.0.0.1: refused from another address after, median / largest of "
                     f"{teardown['tries']} (ms)", "6to4", "—", moved_cell(tarvex_run), "—", "—"] + compared
                    + ["≤ 10 ms", "yes" if moved_met else "**no**"])
        teardown_note = (f"Teardown: {teardown['tries']} IPv4 listeners on 0.0.0.0 bridged together, then closed one "
                         "at a time; the time from each close to the first successful bind of [::]:port "
                         "(IPv6-only) after it; then as many moved to 127.0.0.1 (closed, and a listener on "
                         f"127.0.0.1 opened at once), timed to the first connect to {OUTSIDE_V6} that is refused.")

    if teardown_churn:
        busy_run = teardown_churn["runs"].get("tarvex", {})
        largest, moved_largest = busy_run.get("max_ms"), busy_run.get("moved_max_ms")
        if largest is None:
            missing.append("teardown under churn")
        met = largest is not None and largest <= 10 and moved_largest is not None and moved_largest <= 10
        verdicts.append(("teardown under churn", met))
        compared = [teardown_cell(teardown_churn["runs"][p]) if p == COMPARED and p in teardown_churn["runs"]
                    else "—" for p in present]
        rows.append([f"the same while the host opens and closes {teardown_churn['churn_per_second']:,} "
                     f"connections/s: closes after its listener / moved, median / largest of "
                     f"{teardown_churn['tries']} (ms)", "6to4", "—",
                     "failed" if largest is None else f"{teardown_cell(busy_run)}; {moved_cell(busy_run)}", "—", "—"]
                    + compared + ["≤ 10 ms", "yes" if met else "**no**"])
        teardown_note += (" Under churn: the churn load below runs all the while, from once the bridges are up; the "
                          "server " + ("said it lists the listeners instead of taking the kernel's notices"
                                       if busy_run.get("listing") else "kept the kernel's notices") + ".")

    churn_note = ""
    if churn:
        def churn_figure(label, key):
            return median_or_none([r.get(key) for r in churn["runs"].get(label, []) if "error" not in r])

        busy, idle = churn_figure("tarvex", "churn_ms_per_s"), churn_figure("tarvex", "idle_ms_per_s")
        if busy is None:
            missing.append("churncpu")
        # The host pays no report of a destroyed socket (the server is no member of the
        # destroy group), and the server its listing: 250 looks a second of about 65 µs.
        met = busy is not None and idle is not None and busy <= idle + 30
        verdicts.append(("churncpu", met))

        def churn_cell(label):
            b, i = churn_figure(label, "churn_ms_per_s"), churn_figure(label, "idle_ms_per_s")
            return "failed" if b is None else f"{fmt(b, 3)} (idle {fmt(i, 3)})"

        compared = [churn_cell(p) if p == COMPARED and p in churn["runs"] else "—" for p in present]
        rows.append([f"server CPU while the host opens and closes {churn['per_second']:,} connections/s to a "
                     "service it does not bridge (ms per s)", "6to4", "—", churn_cell("tarvex"), "—", "—"]
                    + compared + ["≤ idle + 30", "yes" if met else "**no**"])

        def members_of(label):
            runs_of = [r for r in churn["runs"].get(label, []) if "error" not in r]
            counts = [r.get("destroy_group_members") for r in runs_of]
            return None if not counts or None in counts else max(counts)

        def workers_cell(label):
            workers = churn_figure(label, "kernel_workers_ms_per_s")
            members = members_of(label)
            return (f"{fmt(workers, 0)} (without the server "
                    f"{fmt(churn.get('kernel_workers_without_server_ms_per_s'), 0)}); "
                    f"member: {'—' if members is None else ('yes' if members else 'no')}")

        member_met = members_of("tarvex") == 0
        verdicts.append(("churn: no destroy group member", member_met))
        compared = [workers_cell(p) if p == COMPARED and p in churn["runs"] else "—" for p in present]
        rows.append([f"the host's kernel workers while it opens and closes {churn['per_second']:,} "
                     "connections/s (ms per s); the server a member of the destroy group at the end", "6to4", "—",
                     workers_cell("tarvex"), "—", "—"]
                    + compared + ["no member", "yes" if member_met else "**no**"])
        unfiltered = (f" Without the kernel filter (every destroy report read and its cookie looked up): "
                      f"{churn_cell(UNFILTERED)}, {fmt(churn_figure(UNFILTERED, 'churn_wakeups_per_s'), 1)} "
                      "wakeups/s." if UNFILTERED in churn["runs"] else "")
        workers = (" The host's kernel workers build every destroy report while the group has a member (before "
                   "the filter sees it): some 4-9 µs a destroyed socket. They serve the whole machine, so their "
                   "figure takes in whatever else runs on it; whether the group has a member is read from "
                   "/proc/net/netlink at the end of the churn. Past about 4,000 connections a second (both ends on the host) the server "
                   "leaves the group and lists its bridged ports' listeners every 4 ms instead (its own run time "
                   "above); it takes the notices again once the rate has stayed low for 10 s, at least 60 s on.")
        churn_note = (f"Churn: the load's own service on 127.0.0.1:{CHURN_PORT} and [::1]:{CHURN_PORT} (so not "
                      f"bridged) takes {churn['per_second']:,} IPv4 connections a second, each closed at once by "
                      f"both sides; tarvexserver's run time (schedstat) over {churn['seconds']} s of it, beside "
                      f"{churn['seconds']} s just before with no churn ({scale['reps']} run(s), median); "
                      f"{fmt(churn_figure('tarvex', 'churn_wakeups_per_s'), 1)} wakeups/s under churn, "
                      f"{fmt(churn_figure('tarvex', 'idle_wakeups_per_s'), 1)} idle.{unfiltered}{workers}")

    relisten_note = ""
    if relisten:
        tarvex_run = relisten["runs"].get("tarvex", {})
        largest = tarvex_run.get("max_ms")
        if largest is None:
            missing.append("relisten")
        met = largest is not None and largest <= 10
        verdicts.append(("relisten", met))

        def relisten_cell(run):
            if "max_ms" not in run:
                return "failed"
            return f"{fmt(run['median_ms'], 2)} / {fmt(run['max_ms'], 2)}"

        compared = [relisten_cell(relisten["runs"][p]) if p == COMPARED and p in relisten["runs"] else "—"
                    for p in present]
        rows.append([f"a service that listens anew is bridged again: median / largest of {tarvex_run.get('tries', 0)} "
                     "(ms)", "6to4", "—", relisten_cell(tarvex_run), "—", "—"] + compared
                    + ["≤ 10 ms", "yes" if met else "**no**"])
        cases = "; ".join(f"{name}: {relisten_cell(figure)}" for name, figure in tarvex_run.get("cases", {}).items())
        relisten_note = (f"Relisten: an IPv4-only service on 0.0.0.0:{RELISTEN_PORT} closes its listener and listens "
                         f"again after {', '.join(str(ms) for ms in RELISTEN_AWAY_MS)} ms, {relisten['tries']} "
                         "times each, then as many times one on 127.0.0.1 moves back to 0.0.0.0 5 ms after its end; "
                         f"each timed from the end of its listen() to the first connect to {OUTSIDE_V6} that the "
                         f"bridge takes (median / largest, ms: {cases or 'n/a'}).")

    flap_note = ""
    if flap:
        def flap_figure(label, key):
            return median_or_none([r.get(key) for r in flap["runs"].get(label, []) if "error" not in r])

        busy, steady = flap_figure("tarvex", "flap_ms_per_s"), flap_figure("tarvex", "steady_ms_per_s")
        settled = flap_figure("tarvex", "second_half_ms_per_s")
        records_per_flap = flap_figure("tarvex", "records_per_flap")
        if busy is None:
            missing.append("flapcpu")
        # Once the budget of looks for quick returns is spent, a few looks a second beyond
        # the steady scans (each a wakeup and a lookup, a few of them a listing and a bridge
        # opened and closed again), and one record per bridge opened and closed: the second
        # half within 5 ms a second of the steady service.
        met = (settled is not None and steady is not None and settled <= steady + 5 and records_per_flap is not None
               and records_per_flap <= 2)
        verdicts.append(("flapcpu", met))

        def flap_cell(label):
            b, i = flap_figure(label, "flap_ms_per_s"), flap_figure(label, "steady_ms_per_s")
            h = flap_figure(label, "second_half_ms_per_s")
            return "failed" if b is None else f"{fmt(b, 3)}, second half {fmt(h, 3)} (steady {fmt(i, 3)})"

        compared = [flap_cell(p) if p == COMPARED and p in flap["runs"] else "—" for p in present]
        rows.append([f"server CPU while a service flaps every {FLAP_PERIOD * 1000:.0f} ms (ms per s)", "6to4", "—",
                     flap_cell("tarvex"), "—", "—"] + compared + ["second half ≤ steady + 5", "yes" if met else "**no**"])
        flap_note = (f"Flap CPU: an IPv4-only service on 0.0.0.0:{RELISTEN_PORT} is away for "
                     f"{FLAP_PERIOD * 500:.0f} ms and listens for {FLAP_PERIOD * 500:.0f} ms, for {flap['seconds']} s; "
                     f"tarvexserver's run time (schedstat) over it beside {flap['seconds']} s just before with the "
                     f"service steady ({scale['reps']} run(s), median); the first seconds spend the budget of "
                     "looks for quick returns (every return followed within milliseconds), the second half "
                     "runs on its refill; "
                     f"{fmt(flap_figure('tarvex', 'flap_wakeups_per_s'), 1)} wakeups/s while it flaps, "
                     f"{fmt(flap_figure('tarvex', 'steady_wakeups_per_s'), 1)} steady; "
                     f"{fmt(records_per_flap, 2)} log records per flap.")

    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    notes = [
        "",
        f"Each figure is the median of {scale['reps']} runs; every relay run follows a direct run of the same "
        "load, and ratios are taken run by run. direct = loopback of the client's family (6to4: IPv6, "
        "4to6: IPv4). Cells of the relays: value (×direct), round trips: value (+µs over direct), idle rows: "
        "value (× the relay's round trip just before the idle pairs were opened, in the same run). ×best peer compares the tarvex value with "
        "the best peer of the same job (higher or lower as the figure wants).",
        "CPU is the run time of the relay process (and its children): per GB over both bulk runs, per round "
        "trip and per connection over those loads (schedstat run time; exited children by their utime+stime). "
        "Memory is VmRSS "
        "(peak: VmHWM) of the relay process; for socat, which forks per connection, the sum of Pss over its "
        "processes. Memory per idle pair: (memory at the top idle level − at 0) / pairs.",
        f"Idle levels above {max_pairs:,} pairs do not fit the descriptor limit here; socat and 6tunnel, "
        "which fork one process per connection, and rinetd, which walks every connection on each event, "
        "were held to 1,000 idle pairs. Peers run with their "
        "defaults apart from the options shown (haproxy: nbthread 1).",
    ]
    if {"synloss", "burst"} & set(scale["loads"]):
        notes.append(
            "New connections (6to4: the relay connects to 127.0.0.1:7000; 4to6: to [::1]:7001): "
            "SYN loss: an iptables/ip6tables `recent` rule drops the first SYN of each new connection to the "
            "service's port, so a connect waits for the retransmission about a second later; the figure is the "
            f"slowest 1-byte round trip of an established pair while {scale['synloss_trials']} such connection(s) "
            "open one after another (direct: the client's own connect is the one delayed). Burst: "
            f"{scale['burst_connections']} non-blocking connects issued back to back, each followed by a 1-byte "
            "round trip, latency counted from the moment before the first connect; p99 over "
            f"{scale['bursts']} burst(s), and the namespace's ListenOverflows over them.")
    if unavailable:
        notes.append("Not measurable here (" + ", ".join(sorted(unavailable)) + "): " +
                     (SYN_LOSS.unavailable or "the load cannot run") + ".")
    if scan_note:
        notes.append(f"Scan: {scan_note}.")
    if idlecpu:
        notes.append(
            f"Idle CPU: tarvexserver alone, following {idlecpu['services']} IPv4-only services (one of them the "
            f"bench service) while {idlecpu['connections']:,} established connections to it are held, not "
            f"through tarvex; its run time (schedstat) over {scale['idlecpu_seconds']} s, once it has bridged "
            f"them all, scaled to an hour ({scale['reps']} run(s), median). {idle_note}."
            + (f" Not measured: {idlecpu['error']}." if idlecpu.get("error") else ""))
    notes += [note for note in (teardown_note, churn_note, relisten_note, flap_note) if note]
    return "\n".join(lines + notes), verdicts, missing


# ------------------------------------------------------------------ main

def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bindir", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--peers", choices=("auto", "yes", "no"), default="auto",
                        help="run the peer relays (auto: yes unless --smoke)")
    parser.add_argument("--only", default="", help="comma-separated relay names to run (default: all)")
    parser.add_argument("--reps", type=int, default=0)
    parser.add_argument("--loads", default=",".join(LOADS),
                        help="comma-separated loads to run: " + ", ".join(LOADS) + " (default: all)")
    parser.add_argument("--no-scan", action="store_true", help="leave out the scan timing")
    parser.add_argument("--keep", action="store_true", help="keep the relays' working directories (logs)")
    parser.add_argument("--compare", default="", help="bin directory of a second tarvex build to run as a peer")
    args = parser.parse_args()

    scale = dict(SMOKE if args.smoke else FULL)
    if args.reps:
        scale["reps"] = args.reps
    scale["loads"] = [l for l in args.loads.split(",") if l]
    unknown = set(scale["loads"]) - set(LOADS)
    if unknown:
        sys.exit("unknown loads: " + ", ".join(sorted(unknown)))
    complete = set(scale["loads"]) == set(LOADS) and not args.no_scan
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    # Two descriptors per pair in the relay, and a few to spare (haproxy wants 2 per
    # connection it may hold plus its own).
    max_pairs = min(10000, (hard - 128) // 2) if hard != resource.RLIM_INFINITY else 10000
    scale["idle_levels"] = [min(k, max_pairs) for k in scale["idle_levels"]]
    scale["scan_connections"] = min(scale["scan_connections"], hard - 64)
    peers = args.peers == "yes" or (args.peers == "auto" and not args.smoke)

    load = Load(args.bindir)
    workroot = tempfile.mkdtemp(prefix="tarvex-bench-")
    service = subprocess.Popen([load.tool, "serve", SERVICE_V4, SERVICE_V6], stdout=subprocess.PIPE,
                               stderr=sys.stderr, text=True)
    if not service.stdout.readline().startswith("{"):
        sys.exit("the bench service did not start")

    relays = make_relays(args.bindir, max_pairs, peers, args.compare)
    if args.only:
        wanted = set(args.only.split(","))
        relays = [r for r in relays if r.name in wanted or r.label in wanted]
    records = [new_record(relay, scale["idle_levels"]) for relay in relays]
    started = time.monotonic()
    try:
        # Repetitions outside, relays inside: a burst of noise from the rest of the machine
        # lands on one repetition of every relay rather than on all repetitions of one.
        for rep in range(scale["reps"]):
            for index, relay in enumerate(relays):
                record = records[index]
                if record.get("error"):
                    continue
                log(f"[{time.monotonic() - started:6.0f} s] run {rep + 1}/{scale['reps']}: {relay.name} {relay.job}")
                try:
                    measure_relay(load, relay, scale, os.path.join(workroot, f"{index}-{relay.job}"), record)
                except Exception as failure:  # a peer that will not run is reported, not fatal
                    log(f"    {relay.name}: {failure}")
                    record["error"] = str(failure)
        scan = None
        if not args.no_scan:
            log(f"[{time.monotonic() - started:6.0f} s] scan")
            scan = measure_scan(load, args.bindir, scale)
        idlecpu = None
        if "idlecpu" in scale["loads"]:
            log(f"[{time.monotonic() - started:6.0f} s] idle CPU")
            idlecpu = measure_idle_cpu(load, relays, scale, workroot)
        teardown = teardown_churn = None
        if "teardown" in scale["loads"]:
            log(f"[{time.monotonic() - started:6.0f} s] teardown")
            teardown = measure_teardown(load, relays, scale, workroot)
            log(f"[{time.monotonic() - started:6.0f} s] teardown under churn")
            teardown_churn = measure_teardown(load, relays, scale, workroot, scale["churn_per_second"])
        churn = None
        if "churncpu" in scale["loads"]:
            log(f"[{time.monotonic() - started:6.0f} s] churn CPU")
            churn = measure_churn_cpu(load, relays, args.bindir, scale, workroot)
        relisten = None
        if "relisten" in scale["loads"]:
            log(f"[{time.monotonic() - started:6.0f} s] relisten")
            relisten = measure_relisten(load, relays, scale, workroot)
        flap = None
        if "flapcpu" in scale["loads"]:
            log(f"[{time.monotonic() - started:6.0f} s] flap CPU")
            flap = measure_flap_cpu(load, relays, scale, workroot)
    finally:
        service.terminate()
        service.wait()
        # The relays' working directories hold only their logs (tarvexclient logs every
        # connection at DEBUG); keep them only when asked.
        if args.keep:
            log(f"relay logs kept in {workroot}")
        else:
            shutil.rmtree(workroot, ignore_errors=True)

    table, verdicts, missing = build_table(records, scan, idlecpu, scale, max_pairs, teardown, churn, relisten, flap,
                                           teardown_churn)
    os.makedirs(args.results, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S") + ("-smoke" if args.smoke else "")
    with open(os.path.join(args.results, f"{stamp}.json"), "w") as f:
        json.dump({"scale": scale, "records": records, "scan": scan, "idlecpu": idlecpu, "teardown": teardown,
                   "teardown_churn": teardown_churn, "churn": churn, "relisten": relisten, "flap": flap}, f, indent=1)
    for name in (f"{stamp}.md", "latest-smoke.md" if args.smoke else "latest.md"):
        with open(os.path.join(args.results, name), "w") as f:
            f.write(table + "\n")
    print(table)
    print()
    met = sum(1 for _, ok in verdicts if ok)
    print(f"targets met: {met} of {len(verdicts)}" +
          "".join(f"\n  missed: {name}" for name, ok in verdicts if not ok))
    for record in records:
        if record.get("error"):
            print(f"  {record['name']} {record['job']}: {record['error']}")
    if missing and complete:
        print("figures not produced: " + ", ".join(missing))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
