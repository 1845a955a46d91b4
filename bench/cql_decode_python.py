#!/usr/bin/env python3
"""Decodes recorded CQL v4 RESULT frames (9-byte header + body each, one
after another in FILE) with python3-cassandra's compiled ProtocolHandler;
prints the rows and the seconds taken. Run by cql_decode_bench."""
import struct
import sys
import time

from cassandra.protocol import ProtocolHandler


def main():
    data = open(sys.argv[1], "rb").read()
    frames, at = [], 0
    while at < len(data):
        _, flags, stream, opcode, length = struct.unpack("!BBhBi", data[at:at + 9])
        frames.append((flags, stream, opcode, data[at + 9:at + 9 + length]))
        at += 9 + length
    rows = 0
    start = time.perf_counter()
    for flags, stream, opcode, body in frames:
        message = ProtocolHandler.decode_message(4, {}, stream, flags, opcode, body, None, None)
        rows += len(message.parsed_rows)
    print(rows, time.perf_counter() - start)


if __name__ == "__main__":
    main()
