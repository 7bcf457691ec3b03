#!/usr/bin/env python3
"""The multi-core benchmark (bench/cores.sh runs it inside a private network namespace).

Every relay in one run, against backends that are not the bottleneck (several service
processes on one port, SO_REUSEPORT): tarvexserver and tarvexclient with N loops beside
haproxy (nbthread = CPUs, and 1) and nginx's stream module (worker_processes = CPUs), and the
direct path. Rows: connections a second at 1, 8, 32 and 64 clients, aggregate bulk of 8
parallel streams each way, single-connection bulk and round trip, and CPU per 1,000
connections (the relay's own CPU time over the 8-client rate load). Prints Markdown.

  cores.py --bindir DIR [--loops 1,2,4,8] [--seconds S] [--reps R] [--only NAMES]
           [--rows rate,bulk8,single,cpu] [--backends K]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SERVICE_PORT = 9100
CLIENT_PORT = 9200
HAPROXY_PORT = 9300
NGINX_PORT = 9400


def cpu_seconds(pid):
    """User and system time of a process and its threads (and children), in seconds."""
    total = 0.0
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as children:
            pids += [int(child) for child in children.read().split()]
    except OSError:
        pass
    for each in pids:
        try:
            with open(f"/proc/{each}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return total


def wait_port(family_host, port, seconds=10):
    import socket

    deadline = time.time() + seconds
    family = socket.AF_INET6 if ":" in family_host else socket.AF_INET
    while time.time() < deadline:
        s = socket.socket(family)
        try:
            s.connect((family_host, port))
            s.close()
            return True
        except OSError:
            s.close()
            time.sleep(0.05)
    return False


class Relay:
    def __init__(self, name, argv, endpoint, workdir, wait_for):
        self.name, self.argv, self.endpoint, self.workdir, self.wait_for = name, argv, endpoint, workdir, wait_for
        self.process = None

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        self.process = subprocess.Popen(self.argv, cwd=self.workdir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        host, port = self.wait_for
        if not wait_port(host, port, 20):
            raise RuntimeError(f"{self.name} did not listen on {host} {port}")
        time.sleep(0.2)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def cpu(self):
        return cpu_seconds(self.process.pid) if self.process else 0.0


def load(bindir, *args, timeout=300):
    out = subprocess.run([os.path.join(bindir, "tarvex_bench_load"), *args], capture_output=True, text=True,
                         timeout=timeout)
    try:
        return json.loads(out.stdout.strip().splitlines()[-1])
    except (IndexError, json.JSONDecodeError):
        return {"error": out.stderr.strip()[-200:]}


def parallel_bulk(bindir, to, direction, streams, size):
    start = time.time()
    processes = [subprocess.Popen([os.path.join(bindir, "tarvex_bench_load"), "bulk", "--to", to, "--dir", direction,
                                   "--bytes", str(size)], stdout=subprocess.PIPE, text=True)
                 for _ in range(streams)]
    for process in processes:
        process.wait()
    elapsed = time.time() - start
    return streams * size / elapsed / 1e6


def haproxy_config(workdir, threads):
    path = os.path.join(workdir, "haproxy.cfg")
    with open(path, "w") as config:
        config.write(f"""global
    nbthread {threads}
    maxconn 8000
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
listen relay
    bind [::1]:{HAPROXY_PORT} v6only
    server backend 127.0.0.1:{SERVICE_PORT}
""")
    return path


def nginx_config(workdir, workers):
    path = os.path.join(workdir, "nginx.conf")
    module = "/usr/lib/nginx/modules/ngx_stream_module.so"
    load_module = f"load_module {module};\n" if os.path.exists(module) else ""
    with open(path, "w") as config:
        config.write(f"""{load_module}worker_processes {workers};
daemon off;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log;
events {{ worker_connections 65536; }}
stream {{
    server {{
        listen [::1]:{NGINX_PORT} ipv6only=on reuseport;
        proxy_pass 127.0.0.1:{SERVICE_PORT};
    }}
}}
""")
    return path


def make_relays(bindir, loops_list, workroot, cpus, only):
    relays = []
    for loops in loops_list:
        relays.append(Relay(f"tarvexserver N={loops}", [os.path.join(bindir, "tarvexserver"), "--loops", str(loops)],
                            f"[::1]:{SERVICE_PORT}", os.path.join(workroot, f"server{loops}"),
                            ("::1", SERVICE_PORT)))
        relays.append(Relay(f"tarvexclient N={loops}",
                            [os.path.join(bindir, "tarvexclient"), "--loops", str(loops),
                             f"{CLIENT_PORT}:[::1]:{SERVICE_PORT}"],
                            f"127.0.0.1:{CLIENT_PORT}", os.path.join(workroot, f"client{loops}"),
                            ("127.0.0.1", CLIENT_PORT)))
    if shutil.which("haproxy"):
        # One thread too: the CPU a connection costs a relay of one loop.
        for threads in sorted({1, cpus}):
            work = os.path.join(workroot, f"haproxy{threads}")
            os.makedirs(work, exist_ok=True)
            relays.append(Relay(f"haproxy nbthread={threads}", ["haproxy", "-db", "-f", haproxy_config(work, threads)],
                                f"[::1]:{HAPROXY_PORT}", work, ("::1", HAPROXY_PORT)))
    if shutil.which("nginx"):
        work = os.path.join(workroot, "nginx")
        os.makedirs(work, exist_ok=True)
        relays.append(Relay(f"nginx stream workers={cpus}",
                            ["nginx", "-p", work, "-e", f"{work}/error.log", "-c", nginx_config(work, cpus)],
                            f"[::1]:{NGINX_PORT}", work, ("::1", NGINX_PORT)))
    if only:
        relays = [relay for relay in relays if any(name in relay.name for name in only)]
    return relays


def measure(relay, bindir, rows, seconds):
    figures = {}
    to = relay.endpoint
    if "rate" in rows or "cpu" in rows:
        for clients in (1, 8, 32, 64):
            before = relay.cpu()
            result = load(bindir, "rate", "--to", to, "--concurrency", str(clients), "--seconds", str(seconds))
            used = relay.cpu() - before
            figures[f"rate{clients}"] = result.get("per_s", 0.0)
            if clients == 8 and result.get("connections"):
                figures["cpu_ms_per_1000"] = used * 1000.0 / result["connections"] * 1000.0
    if "bulk8" in rows:
        figures["bulk8_down"] = parallel_bulk(bindir, to, "down", 8, 1 << 30)
        figures["bulk8_up"] = parallel_bulk(bindir, to, "up", 8, 1 << 30)
    if "single" in rows:
        down = load(bindir, "bulk", "--to", to, "--dir", "down", "--bytes", str(2 << 30))
        up = load(bindir, "bulk", "--to", to, "--dir", "up", "--bytes", str(2 << 30))
        rtt = load(bindir, "rtt", "--to", to, "--size", "1", "--count", "20000")
        figures["bulk1_down"] = down.get("mb_per_s", down.get("MBps", 0.0))
        figures["bulk1_up"] = up.get("mb_per_s", up.get("MBps", 0.0))
        figures["rtt_us"] = rtt.get("rtt", {}).get("median_us", rtt.get("median_us", 0.0))
        figures["raw_single"] = {"down": down, "up": up, "rtt": rtt}
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bindir", required=True)
    parser.add_argument("--loops", default="1,2,4,8")
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--reps", type=int, default=1)
    parser.add_argument("--only", default="")
    parser.add_argument("--rows", default="rate,bulk8,single,cpu")
    parser.add_argument("--backends", type=int, default=0)
    args = parser.parse_args()
    cpus = len(os.sched_getaffinity(0))
    backends = args.backends or cpus
    rows = set(args.rows.split(","))
    workroot = tempfile.mkdtemp(prefix="tarvex-cores.")
    services = [subprocess.Popen([os.path.join(args.bindir, "tarvex_bench_load"), "serve", "--shared",
                                  f"127.0.0.1:{SERVICE_PORT}", f"[::1]:{SERVICE_PORT + 1}"],
                                 stdout=subprocess.DEVNULL) for _ in range(backends)]
    try:
        wait_port("127.0.0.1", SERVICE_PORT)
        direct = Relay("direct", ["sleep", "100000"], f"127.0.0.1:{SERVICE_PORT}", workroot, ("127.0.0.1", SERVICE_PORT))
        relays = [direct] + make_relays(args.bindir, [int(n) for n in args.loops.split(",")], workroot, cpus,
                                        [name for name in args.only.split(",") if name])
        # The client relays to the service's IPv6 side, on the next port.
        for relay in relays:
            if relay.name.startswith("tarvexclient"):
                relay.argv[-1] = f"{CLIENT_PORT}:[::1]:{SERVICE_PORT + 1}"
        results = {}
        for rep in range(args.reps):
            for relay in relays:
                relay.start()
                try:
                    figures = measure(relay, args.bindir, rows, args.seconds)
                finally:
                    relay.stop()
                results.setdefault(relay.name, []).append(figures)
                print(f"# rep {rep + 1} {relay.name}: {json.dumps({k: v for k, v in figures.items() if k != 'raw_single'})}",
                      file=sys.stderr, flush=True)
        print_table(results, rows)
        os.makedirs(os.path.join(os.path.dirname(os.path.abspath(__file__)), "results"), exist_ok=True)
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "results", "cores.json"), "w") as out:
            json.dump(results, out, indent=1)
    finally:
        for service in services:
            service.terminate()
        shutil.rmtree(workroot, ignore_errors=True)


def best(values):
    values = [value for value in values if value]
    return max(values) if values else 0.0


def print_table(results, rows):
    columns = [("rate1", "conn/s 1 client"), ("rate8", "conn/s 8"), ("rate32", "conn/s 32"), ("rate64", "conn/s 64"),
               ("bulk8_down", "8 streams down MB/s"), ("bulk8_up", "8 streams up MB/s"),
               ("bulk1_down", "1 stream down MB/s"), ("bulk1_up", "1 stream up MB/s"),
               ("rtt_us", "round trip µs (median)"), ("cpu_ms_per_1000", "CPU ms / 1,000 conn (8 clients)")]
    columns = [(key, title) for key, title in columns
               if any(key in figures for runs in results.values() for figures in runs)]
    print("| relay | " + " | ".join(title for _, title in columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    for name, runs in results.items():
        cells = []
        for key, _ in columns:
            values = [figures.get(key, 0.0) for figures in runs]
            value = min(values) if key in ("rtt_us", "cpu_ms_per_1000") else best(values)
            cells.append(f"{value:,.0f}" if value >= 10 else f"{value:.1f}")
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
