#!/usr/bin/env python3
"""The UDP relay benchmark: tarvexserver beside nginx's stream module (UDP) and socat.

Run through bench/run.sh, which puts it in a private network namespace. One echo service
(tarvex_bench_udp_load echo: several threads on SO_REUSEPORT sockets, so it is not the
bottleneck) listens on 0.0.0.0:7500 and, for the direct path, on [::1]:7501. Each relay
bridges [::]:7500 to 127.0.0.1:7500 and is started alone; its clients send to [::1]:7500.
tarvexclient carries the other way: its clients send to 127.0.0.1:7502 and it forwards
to [::1]:7501 (udp:7502:[::1]:7501); its direct path is 127.0.0.1:7500. Every relay row
comes right after a direct row of the same load (flows, payload) and is reported as a
ratio to it. The relay's CPU (user+sys of its process tree, from /proc) is
given per million datagrams answered (each one is two datagrams through the relay, one
each way).
"""

import argparse
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import proc_cpu_seconds  # noqa: E402 (a process's CPU, as the TCP rows read it)

SERVICE_PORT = 7500        # the echo service on 0.0.0.0; every relay bridges [::]:7500 to it
DIRECT_V6 = "[::1]:7501"   # the echo service's IPv6 socket: the direct path of the same family
RELAYED = f"[::1]:{SERVICE_PORT}"
CLIENT_PORT = 7502         # tarvexclient's local port, forwarded to DIRECT_V6
DIRECT_V4 = f"127.0.0.1:{SERVICE_PORT}"
FLOWS = (1, 8, 64)
SIZES = (64, 1400)
WINDOW = 16                # datagrams outstanding per flow
ECHO_THREADS = 4
FULL = dict(seconds=3.0, reps=1)
SMOKE = dict(seconds=0.3, reps=1)
# tarvexserver runs one loop; nginx gets as many workers.
NGINX_WORKERS = 1
NGINX_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"


def log(text):
    print(text, file=sys.stderr, flush=True)


def nginx_config(workdir):
    # proxy_responses is left unset: a flow sends many datagrams and gets many answers, so
    # the session ends on proxy_timeout alone (set to tarvex's idle time for an answered
    # flow); "proxy_responses 1" would end it at each answer, as for DNS.
    return f"""load_module {NGINX_MODULE};
worker_processes {NGINX_WORKERS};
daemon off;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log warn;
events {{ worker_connections 8192; }}
stream {{
    server {{
        listen [::]:{SERVICE_PORT} udp;
        proxy_pass 127.0.0.1:{SERVICE_PORT};
        proxy_timeout 120s;
    }}
}}
"""


COMPARED = "tarvex (compared)"  # a second build's tarvexserver, given with --compare


def relays(bindir, compare_bindir=None):
    found = {"tarvex": [os.path.join(bindir, "tarvexserver")],
             "tarvexclient": [os.path.join(bindir, "tarvexclient"), f"udp:{CLIENT_PORT}:{DIRECT_V6.rsplit(':', 1)[0]}:"
                              f"{DIRECT_V6.rsplit(':', 1)[1]}"]}
    if compare_bindir:
        found[COMPARED] = [os.path.join(compare_bindir, "tarvexserver")]
    if shutil.which("socat"):
        found["socat"] = ["socat", f"UDP6-LISTEN:{SERVICE_PORT},fork,reuseaddr,ipv6only=1",
                          f"UDP4:127.0.0.1:{SERVICE_PORT}"]
    if shutil.which("nginx") and os.path.exists(NGINX_MODULE):
        found["nginx"] = ["nginx", "-p", "{workdir}", "-c", "{workdir}/nginx.conf", "-e", "{workdir}/error.log"]
    return found


class Relay:
    def __init__(self, name, argv, workroot):
        self.name, self.argv = name, argv
        self.workdir = os.path.join(workroot, name)
        os.makedirs(self.workdir, exist_ok=True)
        self.process = None
        # Where the relay's clients send, what it binds there, and the direct path beside it.
        if name == "tarvexclient":
            self.entry, self.bound, self.direct = f"127.0.0.1:{CLIENT_PORT}", [f"127.0.0.1:{CLIENT_PORT}"], DIRECT_V4
        else:
            self.entry, self.bound = RELAYED, [f"[::]:{SERVICE_PORT}", f"[::1]:{SERVICE_PORT}"]
            self.direct = DIRECT_V6

    def start(self):
        if self.name == "nginx":
            with open(os.path.join(self.workdir, "nginx.conf"), "w") as f:
                f.write(nginx_config(self.workdir))
        argv = [a.replace("{workdir}", self.workdir) for a in self.argv]
        self.log = open(os.path.join(self.workdir, "relay.log"), "w")
        self.process = subprocess.Popen(argv, cwd=self.workdir, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 10
        while not any(udp_bound(local) for local in self.bound):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{self.name} did not bind {self.bound[0]} (see {self.workdir}/relay.log)")
            time.sleep(0.02)

    def cpu(self):
        # Every process of the relay's group, not its tree alone: socat's parent may have
        # ended, leaving a child that serves a flow (its parent then is init).
        total = 0.0
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.getpgid(int(entry)) == self.process.pid:
                        total += proc_cpu_seconds(int(entry))
                except OSError:
                    continue
        return total

    def stop(self):
        # The whole group: a forking relay's children outlive a parent that has ended.
        if self.process:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()
        self.log.close()
        deadline = time.monotonic() + 5
        while any(udp_bound(local) for local in self.bound) and time.monotonic() < deadline:
            time.sleep(0.02)


def udp_bound(local):
    port = local.rsplit(":", 1)[1]
    done = subprocess.run(["ss", "-H", "-u", "-a", "-n", "sport", "=", f":{port}"], capture_output=True,
                          text=True)
    return any(line.split()[3] == local for line in done.stdout.splitlines() if len(line.split()) > 3)


def flood(tool, to, flows, size, seconds):
    threads = 1 if flows == 1 else (2 if flows <= 8 else 4)
    done = subprocess.run([tool, "flood", "--to", to, "--flows", str(flows), "--size", str(size), "--window",
                           str(WINDOW), "--seconds", str(seconds), "--threads", str(threads)],
                          capture_output=True, text=True, timeout=seconds + 30)
    result = json.loads(done.stdout.strip().splitlines()[-1])
    if "error" in result:
        raise RuntimeError(result["error"])
    return result


def run_row(tool, relay, flows, size, seconds):
    direct = flood(tool, relay.direct, flows, size, seconds)
    before = relay.cpu()
    relayed = flood(tool, relay.entry, flows, size, seconds)
    cpu = relay.cpu() - before
    relayed["cpu_per_million"] = cpu / (relayed["received"] / 1e6) if relayed["received"] else None
    relayed["ratio"] = relayed["rate"] / direct["rate"] if direct["rate"] else None
    return direct, relayed


def machine_load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def table(results, names):
    head = "| flows | payload | direct dgram/s | " + " | ".join(
        f"{n} dgram/s (ratio) | {n} loss | {n} CPU s/M" for n in names) + " |"
    lines = [head, "|" + "---|" * (3 + 3 * len(names))]
    for flows in FLOWS:
        for size in SIZES:
            key = f"{flows}x{size}"
            # The [::1] path; tarvexclient's ratio is to its own, 127.0.0.1.
            directs = [results[n][key]["direct"]["rate"] for n in names
                       if n != "tarvexclient" and "direct" in results.get(n, {}).get(key, {})]
            cells = [str(flows), f"{size} B", f"{sum(directs) / len(directs):,.0f}" if directs else "-"]
            for n in names:
                row = results.get(n, {}).get(key)
                if not row or "error" in row:
                    cells += [row.get("error", "-")[:40] if row else "-", "-", "-"]
                    continue
                r = row["relayed"]
                cells.append(f"{r['rate']:,.0f} ({r['ratio']:.2f})")
                cells.append(f"{100 * r['loss']:.2f} %")
                cells.append(f"{r['cpu_per_million']:.2f}" if r["cpu_per_million"] is not None else "-")
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bindir", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--peers", default="auto")
    parser.add_argument("--only", default="")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--compare", default="", help="the bin directory of a second build, run as one more relay")
    args = parser.parse_args()
    scale = SMOKE if args.smoke else FULL
    tool = os.path.join(args.bindir, "tarvex_bench_udp_load")
    available = relays(args.bindir, args.compare or None)
    names = ["tarvex", "tarvexclient"] + ([COMPARED] if args.compare else [])
    if args.peers == "yes" or (args.peers == "auto" and not args.smoke):
        names += [n for n in ("nginx", "socat") if n in available]
    if args.only:
        names = [n for n in names if n in args.only.split(",") or (n in ("tarvex", COMPARED) and "tarvexserver" in args.only)]
    workroot = tempfile.mkdtemp(prefix="tarvex-udp-bench-")
    # The echo service outlives every row; it is ended below.
    total_seconds = len(names) * len(FLOWS) * len(SIZES) * (2 * scale["seconds"] + 5) + 120
    echo = subprocess.Popen([tool, "echo", "--bind", f"0.0.0.0:{SERVICE_PORT}", "--bind", DIRECT_V6, "--threads",
                             str(ECHO_THREADS), "--seconds", str(total_seconds)], stdout=subprocess.PIPE, text=True)
    line = echo.stdout.readline()
    if "listening" not in line:
        log(f"udp bench: the echo service did not start: {line.strip()}")
        return 1
    load_before = machine_load()
    results = {}
    failed = False
    try:
        for name in names:
            relay = Relay(name, available[name], workroot)
            results[name] = {}
            try:
                relay.start()
                for flows in FLOWS:
                    for size in SIZES:
                        key = f"{flows}x{size}"
                        try:
                            direct, relayed = run_row(tool, relay, flows, size, scale["seconds"])
                            results[name][key] = {"direct": direct, "relayed": relayed}
                            log(f"udp {name} {key}: {relayed['rate']:,.0f}/s ratio {relayed['ratio']:.2f} "
                                f"loss {100 * relayed['loss']:.2f} %")
                        except (RuntimeError, ValueError, IndexError, subprocess.TimeoutExpired) as error:
                            results[name][key] = {"error": str(error)}
                            failed = True
                            log(f"udp {name} {key}: {error}")
            except RuntimeError as error:
                failed = True
                log(f"udp {name}: {error}")
            finally:
                relay.stop()
    finally:
        echo.terminate()
        echo.wait(timeout=10)
        if not args.keep:
            shutil.rmtree(workroot, ignore_errors=True)
    text = table(results, names)
    header = (f"UDP relays, {scale['seconds']} s a row, window {WINDOW} datagrams per flow, "
              f"nginx worker_processes {NGINX_WORKERS}; load average {load_before} before, "
              f"{machine_load()} after; {os.cpu_count()} cores")
    print(header)
    print(text)
    os.makedirs(args.results, exist_ok=True)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S")
    suffix = "-smoke" if args.smoke else ""
    with open(os.path.join(args.results, f"udp-{stamp}{suffix}.md"), "w") as f:
        f.write(header + "\n\n" + text + "\n")
    with open(os.path.join(args.results, f"udp-{stamp}{suffix}.json"), "w") as f:
        json.dump({"header": header, "results": results}, f, indent=1)
    # In the smoke run every figure must be there; the full run reports what it got.
    missing = [f"{n} {k}" for n in names for k, v in results.get(n, {}).items() if "error" in v]
    if args.smoke and (failed or missing or any(len(results.get(n, {})) != len(FLOWS) * len(SIZES) for n in names)):
        log(f"udp bench: figures missing: {', '.join(missing) or 'a relay did not start'}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
