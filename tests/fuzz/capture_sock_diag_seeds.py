#!/usr/bin/env python3
"""Captures real socket-diagnostics dump replies as seeds for fuzz_sock_diag.

Run as root inside a private network namespace, from the repository root:
    unshare -n python3 tests/fuzz/capture_sock_diag_seeds.py tests/fuzz/corpus/sock_diag
It opens a few listeners of both families (loopback, a test address added to lo,
wildcard, IPv6-only and dual-stack), an established connection, and a burst of
listeners big enough to need several reply buffers, then stores every buffer that the
kernel sends for the IPv4 and IPv6 TCP listener dumps, and one error reply. Then the
reports of the IPv4 destroy group: a listener that ends, a connection closed in order
and one ended by an abort.
"""

import os
import socket
import struct
import subprocess
import sys

NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST, NLM_F_DUMP = 0x1, 0x300
NLMSG_DONE, NLMSG_ERROR = 3, 2
TCP_LISTEN = 10
SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, SKNLGRP_INET_TCP_DESTROY = 270, 1, 1


def dump(family, protocol=socket.IPPROTO_TCP, states=1 << TCP_LISTEN, buffer_size=65536):
    """Every datagram of one dump, as the kernel sent it."""
    request = struct.pack("=LHHLL", 16 + 56, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, 1, 0)
    request += struct.pack("=BBBBL", family, protocol, 0, 0, states) + bytes(48)
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as netlink:
        netlink.sendto(request, (0, 0))
        replies = []
        while True:
            reply = netlink.recv(buffer_size)
            replies.append(reply)
            offset = 0
            while offset + 16 <= len(reply):
                length, kind = struct.unpack_from("=LH", reply, offset)
                if kind in (NLMSG_DONE, NLMSG_ERROR):
                    return replies
                offset += (length + 3) & ~3
            if not reply:
                return replies


def listener(family, address, port, v6only=None):
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if v6only is not None:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if v6only else 0)
    sock.bind((address, port))
    sock.listen(10)
    return sock


def destroy_reports(act, count):
    """The first `count` reports of the IPv4 TCP destroy group after act()."""
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as netlink:
        netlink.bind((0, 0))  # a port id of its own: the kernel skips members with 0
        netlink.setsockopt(SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, SKNLGRP_INET_TCP_DESTROY)
        netlink.settimeout(2)
        act()
        return [netlink.recv(65536) for _ in range(count)]


def save_destroy_reports(out):
    def save(name, reports):
        for index, report in enumerate(reports):
            with open(os.path.join(out, f"kernel-destroy-{name}-{index}.bin"), "wb") as seed:
                seed.write(report)

    ended = listener(socket.AF_INET, "0.0.0.0", 9900)
    save("ipv4-listener", destroy_reports(ended.close, 1))
    service = listener(socket.AF_INET, "127.0.0.1", 9901)

    def close_in_order():
        peer = socket.create_connection(("127.0.0.1", 9901))
        accepted, _ = service.accept()
        peer.close()
        accepted.close()

    save("ipv4-closed-in-order", destroy_reports(close_in_order, 2))

    def abort():
        peer = socket.create_connection(("127.0.0.1", 9901))
        accepted, _ = service.accept()
        accepted.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        accepted.close()
        peer.close()

    save("ipv4-aborted", destroy_reports(abort, 2))
    service.close()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", "192.0.2.1/32", "dev", "lo"], check=True)
    subprocess.run(["ip", "-6", "addr", "add", "fd00::1/128", "dev", "lo", "nodad"], check=True)

    keep = [
        listener(socket.AF_INET, "0.0.0.0", 22),
        listener(socket.AF_INET, "127.0.0.1", 8080),
        listener(socket.AF_INET, "127.0.0.53", 53),
        listener(socket.AF_INET, "192.0.2.1", 139),
        listener(socket.AF_INET6, "::", 80, v6only=True),
        listener(socket.AF_INET6, "::1", 631, v6only=True),
        listener(socket.AF_INET6, "fd00::1", 139, v6only=True),
        listener(socket.AF_INET6, "::", 443, v6only=False),
    ]
    # An established connection: not a listener, so the kernel leaves it out of the dump.
    peer = socket.create_connection(("127.0.0.1", 8080))
    accepted, _ = keep[1].accept()
    keep += [peer, accepted]

    def save(name, replies):
        for index, reply in enumerate(replies):
            with open(os.path.join(out, f"kernel-{name}-{index}.bin"), "wb") as seed:
                seed.write(reply)

    save("ipv4-few", dump(socket.AF_INET))
    save("ipv6-few", dump(socket.AF_INET6))
    save("ipv4-empty-udp", dump(socket.AF_INET, protocol=socket.IPPROTO_UDP))
    # Small reply buffers make the kernel split the dump over several datagrams.
    burst = [listener(socket.AF_INET, "127.0.0.1", 20000 + i) for i in range(60)]
    burst += [listener(socket.AF_INET6, "::1", 20000 + i, v6only=True) for i in range(60)]
    save("ipv4-many", dump(socket.AF_INET, buffer_size=65536))
    save("ipv6-many", dump(socket.AF_INET6, buffer_size=65536))
    # An unknown family: the kernel answers with NLMSG_ERROR.
    save("error-family", dump(99))
    for sock in keep + burst:
        sock.close()
    save_destroy_reports(out)


if __name__ == "__main__":
    main()
