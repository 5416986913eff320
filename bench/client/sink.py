#!/usr/bin/env python3
"""A stand-in server for the client benchmark: greets, answers every
command with OK and throws the uploaded bytes away, so that the client's
own speed can be measured without the daemon's disk writes.
Usage: sink.py PORT"""
import socket
import sys
import threading


def serve(conn):
    conn.sendall(b"INFO Pyrelle Pro 2.6.3\nOK connected\n")
    buf = bytearray(4 << 20)
    view = memoryview(buf)
    start = end = 0          # unparsed bytes are buf[start:end]
    skip = 0
    while True:
        if start == end:
            start = end = 0
        elif end == len(buf):
            buf[:end - start] = buf[start:end]
            start, end = 0, end - start
        n = conn.recv_into(view[end:])
        if not n:
            return
        end += n
        out = []
        while start < end:
            if skip:
                k = min(skip, end - start)
                start += k
                skip -= k
                continue
            i = buf.find(b"\n", start, end)
            if i < 0:
                break
            words = bytes(buf[start:i]).split()
            start = i + 1
            if not words:
                continue
            c = words[0]
            if c == b"putFile" or c == b"putTrack":
                skip = int(words[2])
            elif c == b"putFileContinue":
                skip = int(words[1])
            out.append(b"ERR unknown command\n" if c == b"burnSession" else b"OK \n")
            if c == b"quit":
                conn.sendall(b"".join(out))
                conn.close()
                return
        if out:
            conn.sendall(b"".join(out))


def main():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen(5)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


if __name__ == "__main__":
    main()
