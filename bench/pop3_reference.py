#!/usr/bin/env python3
"""The reference client: one POP3 pass with Python's standard poplib.

USER, PASS, STAT, TOP n 1 for every message, QUIT, one command at a time, as a plain script
would do it. Prints one line of JSON: the message count, the wall and CPU time of the pass
from the connection to the end of QUIT, in seconds.

With --quickack the socket asks Linux for an immediate acknowledgement after every read
(TCP_QUICKACK), which shows what that alone does against a server that stalls.

With --uidl-only the pass asks for the unique ids instead of the headers: USER, PASS, STAT,
UIDL, QUIT. That is the least a client can ask to learn that nothing has changed, so its time
is what the server alone needs for such a pass.

With --pipelined the pass is the fastest a client can make it: after STAT every TOP n 1 goes
out in one write (from a thread of its own, so that the client never stops reading while the
server answers), and the replies are read as they come. That is the bound on what pipelining can
reach over a given link.

With --tls-ca FILE the pass goes over TLS from the first byte (poplib.POP3_SSL) with a context
that verifies the server's certificate against that CA and its name against the host.
"""

import argparse
import json
import poplib
import socket
import ssl
import sys
import threading
import time


class QuickAckSocket(socket.socket):
    """A socket that re-arms TCP_QUICKACK after every read; the kernel clears it on its own."""

    def recv_into(self, buffer, nbytes=0, flags=0):
        count = super().recv_into(buffer, nbytes, flags)
        self.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        return count


class QuickAckPOP3(poplib.POP3):
    def _create_socket(self, timeout):
        sock = QuickAckSocket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.connect((self.host, self.port))
        return sock


def pipelined_pass(args):
    wall_start = time.perf_counter()
    cpu_start = time.process_time()
    sock = socket.create_connection((args.host, args.port), timeout=60)
    replies = sock.makefile("rb")

    def status():
        line = replies.readline()
        if not line.startswith(b"+OK"):
            raise poplib.error_proto(line)
        return line

    status()
    sock.sendall(b"USER " + args.user.encode() + b"\r\n")
    status()
    sock.sendall(b"PASS " + args.password.encode() + b"\r\n")
    status()
    sock.sendall(b"STAT\r\n")
    count = int(status().split()[1])
    commands = b"".join(b"TOP %d 1\r\n" % n for n in range(1, count + 1))
    writer = threading.Thread(target=sock.sendall, args=(commands,))
    writer.start()
    received = 0
    for _ in range(count):
        status()
        for line in iter(replies.readline, b""):
            if line == b".\r\n":
                break
            received += len(line)
    writer.join()
    sock.sendall(b"QUIT\r\n")
    status()
    sock.close()
    return {
        "messages": count,
        "octets": received,
        "wall": time.perf_counter() - wall_start,
        "cpu": time.process_time() - cpu_start,
    }


def one_pass(args):
    if args.pipelined:
        return pipelined_pass(args)
    client_class = QuickAckPOP3 if args.quickack else poplib.POP3
    context = None
    if args.tls_ca:
        # Verifying: the CA's chain and the host name, as ssl.create_default_context does.
        context = ssl.create_default_context(cafile=args.tls_ca)
    wall_start = time.perf_counter()
    cpu_start = time.process_time()
    if context:
        pop = poplib.POP3_SSL(args.host, args.port, timeout=60, context=context)
    else:
        pop = client_class(args.host, args.port, timeout=60)
    pop.user(args.user)
    pop.pass_(args.password)
    count, _ = pop.stat()
    received = 0
    if args.uidl_only:
        _, lines, received = pop.uidl()
        if len(lines) != count:
            raise poplib.error_proto("UIDL listed %d of %d messages" % (len(lines), count))
    else:
        for n in range(1, count + 1):
            _, lines, octets = pop.top(n, 1)
            received += octets
    pop.quit()
    return {
        "messages": count,
        "octets": received,
        "wall": time.perf_counter() - wall_start,
        "cpu": time.process_time() - cpu_start,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--quickack", action="store_true")
    parser.add_argument("--uidl-only", action="store_true")
    parser.add_argument("--pipelined", action="store_true")
    parser.add_argument("--tls-ca", help="CA certificate file: TLS from the first byte")
    args = parser.parse_args()
    try:
        result = one_pass(args)
    except (OSError, poplib.error_proto, ssl.SSLError) as error:
        print(json.dumps({"error": str(error)}))
        return 1
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
