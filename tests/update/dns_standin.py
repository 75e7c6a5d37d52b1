#!/usr/bin/env python3
"""A stand-in name server for the resolver tests: answers UDP queries on
ADDRESS port 53, and how it answers depends on the name asked for:

    ddns.test          127.0.0.1 at once
    slow.ddns.test     127.0.0.1 after three seconds
    silent.ddns.test   never answers
    any other name     NXDOMAIN at once

Every query is appended to QUERY_LOG as "name type" on a line of its own.
READY_FILE is created once the socket is bound.

    dns_standin.py ADDRESS QUERY_LOG READY_FILE
"""

import socket
import struct
import sys
import threading

LOOPBACK = socket.inet_aton("127.0.0.1")
SLOW_SECONDS = 3.0
TYPE_A = 1
CLASS_IN = 1
NXDOMAIN = 3


def parse_question(packet):
    """The query's name, type and the bytes of its question section."""
    labels = []
    offset = 12
    while True:
        length = packet[offset]
        offset += 1
        if length == 0:
            break
        labels.append(packet[offset:offset + length].decode("ascii", "replace"))
        offset += length
    qtype, _qclass = struct.unpack("!HH", packet[offset:offset + 4])
    offset += 4
    return ".".join(labels).lower(), qtype, packet[12:offset]


def reply(query, question, rcode, address):
    """A reply to query: its question, and an A record when address is set."""
    query_id, query_flags = struct.unpack("!HH", query[:4])
    # QR, the query's opcode and RD, RA, and the response code.
    flags = 0x8000 | (query_flags & 0x7900) | 0x0080 | rcode
    answers = 1 if address else 0
    head = struct.pack("!HHHHHH", query_id, flags, 1, answers, 0, 0)
    body = question
    if address:
        # The name is a pointer to the question's name at offset 12.
        body += struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 60, 4) + address
    return head + body


def main():
    address, query_log, ready_file = sys.argv[1:4]
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, 53))
    with open(ready_file, "w", encoding="ascii"):
        pass
    log = open(query_log, "a", encoding="ascii", buffering=1)
    while True:
        packet, client = server.recvfrom(4096)
        try:
            name, qtype, question = parse_question(packet)
        except (IndexError, struct.error):
            continue
        log.write(f"{name} {qtype}\n")
        if name == "silent.ddns.test":
            continue
        if name not in ("ddns.test", "slow.ddns.test"):
            server.sendto(reply(packet, question, NXDOMAIN, None), client)
            continue
        # A known name of another type exists but has no such record.
        answer = reply(packet, question, 0, LOOPBACK if qtype == TYPE_A else None)
        if name == "slow.ddns.test":
            timer = threading.Timer(SLOW_SECONDS, server.sendto, (answer, client))
            timer.daemon = True
            timer.start()
        else:
            server.sendto(answer, client)


if __name__ == "__main__":
    main()
