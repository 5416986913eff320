"""A small client of Pyrelle's native line protocol (the test library).

The protocol code lives in the package `pyrelle` beside this file (the
command-line client `pyrelle`); this module keeps the names the system
tests use. See pyrelle/protocol.py for the protocol in brief.
"""
from pyrelle.protocol import (FINAL_TAGS, Connection, ConnectError, Greeting, LineSocket,  # noqa: F401
                              NativeClient, ProtocolError, Reply, encode_argument)
