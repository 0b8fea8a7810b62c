#!/usr/bin/env python3
"""A POP3 server on 127.0.0.1 that answers as a hostile one does: STAT claims a huge number of
messages, and every TOP reply holds a size, a sender, a subject and a date far longer than any
list shows. Knows no CAPA, UIDL or LIST. Serves one connection at a time until killed.

With --endless, STAT is answered by a status line that never ends: "+OK " and then the byte x,
written in small pieces for as long as the client listens.

Prints the port it listens on as the first line of standard output.
"""

import argparse
import socket


def endless(connection, piece):
    connection.sendall(b"+OK ")
    chunk = b"x" * piece
    while True:
        connection.sendall(chunk)


def serve(connection, count, length, piece):
    reply = (b"+OK " + b"9" * length + b" octets\r\n"
             + b"From: " + b"f" * length + b"\r\n"
             + b"Subject: " + b"s" * length + b"\r\n"
             + b"Date: " + b"d" * length + b"\r\n\r\nbody\r\n.\r\n")
    stream = connection.makefile("rb")
    connection.sendall(b"+OK hostile\r\n")
    for line in stream:
        command = line.strip().split(b" ")[0].upper()
        if command in (b"USER", b"PASS"):
            connection.sendall(b"+OK\r\n")
        elif command == b"STAT" and piece:
            endless(connection, piece)
        elif command == b"STAT":
            connection.sendall(b"+OK %d 0\r\n" % count)
        elif command == b"TOP":
            connection.sendall(reply)
        elif command == b"QUIT":
            connection.sendall(b"+OK bye\r\n")
            return
        else:
            connection.sendall(b"-ERR unknown command\r\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--count", type=int, default=2**31 - 1)
    parser.add_argument("--length", type=int, default=2000)
    parser.add_argument("--endless", type=int, default=0, metavar="PIECE",
                        help="answer STAT with a line that never ends, in pieces of PIECE bytes")
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        with connection:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                serve(connection, args.count, args.length, args.endless)
            except OSError:
                pass


if __name__ == "__main__":
    main()
