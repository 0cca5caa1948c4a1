#!/usr/bin/env python3
"""Idle keep-alive clients for forward_bench.sh.

Usage: idle_clients.py HOST PORT BODY_FILE SOAP_ACTION COUNT HOLD_SECONDS

Opens COUNT connections, prints "connected COUNT" once all are open, keeps them silent for
HOLD_SECONDS (the driver measures meanwhile), then every client sends one POST at the same
moment. Prints one line: how many were answered 200, how many otherwise, and how long the
slowest took from the common start.
"""
import asyncio
import sys
import time


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    await reader.readexactly(length)
    return status


async def main():
    host, port, body_file, action, count, hold = sys.argv[1:7]
    count, hold = int(count), float(hold)
    body = open(body_file, "rb").read()
    request = (
        f"POST /soap/OrvexPlexaWS HTTP/1.1\r\nHost: {host}:{port}\r\n"
        f'Content-Type: text/xml; charset="utf-8"\r\nSOAPAction: "{action}"\r\n'
        f"Content-Length: {len(body)}\r\n\r\n"
    ).encode() + body

    connections = []
    for _ in range(count):
        connections.append(await asyncio.open_connection(host, int(port)))
    print(f"connected {count}", flush=True)
    await asyncio.sleep(hold)

    start = time.monotonic()
    slowest = 0.0

    async def one(reader, writer):
        nonlocal slowest
        writer.write(request)
        await writer.drain()
        try:
            status = await asyncio.wait_for(read_answer(reader), 60)
        except Exception:  # closed, reset or timed out: not answered
            status = 0
        slowest = max(slowest, time.monotonic() - start)
        return status

    statuses = await asyncio.gather(*(one(r, w) for r, w in connections))
    ok = sum(1 for s in statuses if s == 200)
    print(
        f"answered {ok} of {count} with 200, {count - ok} otherwise; "
        f"the last answer after {slowest:.2f} s",
        flush=True,
    )
    for _, writer in connections:
        writer.close()


asyncio.run(main())
