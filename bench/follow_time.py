#!/usr/bin/env python3
"""How fast tarvexserver follows its services: the time from a new IPv4-only listener on
0.0.0.0 to its bridge accepting on [::] (from another address), from a listener's close to
its port being free for an IPv6-only listener, and from a service's move to 127.0.0.1 to
its port refusing another address. Each try starts at a random moment against the scans;
prints median and largest of each, in seconds.

    sudo bench/follow_time.py [--tries 20] SERVER [ARGUMENT...]
    sudo bench/follow_time.py --tries 20 wine build-windows/bin/tarvexserver.exe

Runs as root in a private network and mount namespace of its own (the server never sees
the host's listeners), whose loopback also carries fd00::1, the "other host". A server
run through wine gets a fresh Wine prefix with its wineserver inside that namespace.
"""
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

OTHER = "fd00::1"
POLL = 0.02  # a probe that connects costs the server a pair: not too often


def connects(host, port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        s.connect((host, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def ipv6_port_free(port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    try:
        s.bind(("::", port))
        s.listen(1)
        return True
    except OSError:
        return False
    finally:
        s.close()


def listener(address, port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(16)
    return s


def time_until(condition, deadline=30.0):
    start = time.monotonic()
    while not condition():
        if time.monotonic() - start > deadline:
            raise SystemExit("no change within %.0f s" % deadline)
        time.sleep(POLL)
    return time.monotonic() - start


def measure(tries):
    new, freed, moved = [], [], []
    for _ in range(tries):
        time.sleep(random.uniform(0, 1))
        service = listener("0.0.0.0")
        port = service.getsockname()[1]
        new.append(time_until(lambda: connects(OTHER, port)))
        time.sleep(random.uniform(0, 1))
        service.close()
        freed.append(time_until(lambda: ipv6_port_free(port)))
    for _ in range(tries):
        service = listener("0.0.0.0")
        port = service.getsockname()[1]
        time_until(lambda: connects(OTHER, port))
        time.sleep(random.uniform(0, 1))
        service.close()
        service = listener("127.0.0.1", port)
        moved.append(time_until(lambda: not connects(OTHER, port)))
        service.close()
        time_until(lambda: ipv6_port_free(port))
    return {"new listener bridged": new, "closed listener's port free": freed,
            "moved to 127.0.0.1, refused from another address": moved}


def inside(server):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "-6", "addr", "add", OTHER + "/128", "dev", "lo", "nodad"], check=True)
    workdir = tempfile.mkdtemp(prefix="tarvex-follow.")
    env = dict(os.environ)
    if os.path.basename(server[0]) == "wine":
        os.mkdir(os.path.join(workdir, "wine"))
        env.update(WINEPREFIX=os.path.join(workdir, "wine"), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        subprocess.run(["wineserver", "-p"], env=env, check=True)
        subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = [os.path.abspath(a) if os.path.exists(a) else a for a in server]
    process = subprocess.Popen(server, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        first = listener("127.0.0.1")
        time_until(lambda: connects("::1", first.getsockname()[1]), deadline=60)
        first.close()
        results = measure(int(os.environ["FOLLOW_TRIES"]))
    finally:
        process.terminate()
        process.wait()
        if "WINEPREFIX" in env:
            subprocess.run(["wineserver", "-k"], env=env)
        shutil.rmtree(workdir, ignore_errors=True)
    for name, samples in results.items():
        print("%-50s median %.2f s  largest %.2f s  (%d tries)"
              % (name, statistics.median(samples), max(samples), len(samples)))


def main():
    args = sys.argv[1:]
    tries = 20
    if args[:1] == ["--tries"]:
        tries, args = int(args[1]), args[2:]
    if not args:
        raise SystemExit(__doc__)
    if os.environ.get("FOLLOW_INSIDE"):
        inside(args)
        return
    env = dict(os.environ, FOLLOW_INSIDE="1", FOLLOW_TRIES=str(tries))
    sys.exit(subprocess.run(["unshare", "--net", "--mount", sys.executable, os.path.abspath(__file__)] + args,
                            env=env).returncode)


if __name__ == "__main__":
    main()
