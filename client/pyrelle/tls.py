"""TLS for the command-line client: the server's certificate is checked
against the system's trust store, a given CA file (--cafile), or a pinned
SHA-256 fingerprint (--fingerprint, the configuration's "fingerprint", or
the one kept in known_servers beside the configuration file).

A server whose certificate neither the trust store nor a CA file vouches
for (a self-signed one, as the demo makes) is trusted on first use: its
fingerprint is printed and kept in known_servers, and a later certificate
with another fingerprint is refused. Compare the printed fingerprint with
the one the server's administrator gives you, or give it with
--fingerprint before the first connection.
"""
import hashlib
import os
import socket
import ssl
import sys


class TLSError(Exception):
    """The server's certificate is not the one it should be."""


def fingerprint(der):
    """SHA-256 of a DER certificate as colon-separated upper-case hex."""
    digest = hashlib.sha256(der).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def normalise(text):
    """A fingerprint as given (with or without colons, any case)."""
    digits = "".join(c for c in text.upper() if c in "0123456789ABCDEF")
    if len(digits) != 64:
        raise ValueError("a SHA-256 fingerprint has 64 hex digits: %r" % text)
    return ":".join(digits[i:i + 2] for i in range(0, 64, 2))


class KnownServers:
    """known_servers: one line per server, "HOST:PORT FINGERPRINT"."""

    def __init__(self, path):
        self.path = path

    def read(self):
        pins = {}
        try:
            with open(self.path, encoding="utf-8") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 2 and not parts[0].startswith("#"):
                        pins[parts[0]] = parts[1]
        except FileNotFoundError:
            pass
        return pins

    def get(self, where):
        return self.read().get(where)

    def add(self, where, print_):
        os.makedirs(os.path.dirname(self.path) or ".", mode=0o700, exist_ok=True)
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        with os.fdopen(fd, "a", encoding="utf-8") as f:
            f.write("%s %s\n" % (where, print_))


class Verifier:
    """Wraps the client's sockets in TLS and checks the certificate."""

    def __init__(self, cafile=None, pinned=None, known=None, warn=None):
        self.cafile = cafile
        self.pinned = normalise(pinned) if pinned else None
        self.known = known
        self.warn = warn or (lambda where, print_, text: sys.stderr.write("pyrelle: %s\n" % text))
        self.trusted_first_use = None   # the fingerprint kept on this run, if any

    def wrap(self, sock, host, port):
        where = "%s:%d" % (host, port)
        pin = self.pinned or (self.known.get(where) if self.known and not self.cafile else None)
        if pin:
            return self.check_pin(sock, host, where, pin)
        context = ssl.create_default_context(cafile=self.cafile)
        try:
            return context.wrap_socket(sock, server_hostname=host)
        except ssl.SSLCertVerificationError as e:
            sock.close()
            if self.cafile or not self.known:
                raise TLSError("the certificate of %s is not trusted: %s" % (where, e.verify_message or e))
        except (ssl.SSLError, OSError) as e:
            sock.close()
            raise TLSError("TLS with %s failed: %s" % (where, e))
        # Neither a pin nor a trust anchor: trust on first use.
        fresh = socket.create_connection((host, port), timeout=sock.gettimeout())
        tls = self.unverified(fresh, host)
        print_ = fingerprint(tls.getpeercert(binary_form=True))
        self.known.add(where, print_)
        self.trusted_first_use = print_
        self.warn(where, print_, "first TLS connection to %s; its certificate's SHA-256 fingerprint is %s, "
                  "kept in %s (compare it with the server's)" % (where, print_, self.known.path))
        return tls

    @staticmethod
    def unverified(sock, host):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        try:
            return context.wrap_socket(sock, server_hostname=host)
        except (ssl.SSLError, OSError) as e:
            sock.close()
            raise TLSError("TLS with %s failed: %s" % (host, e))

    def check_pin(self, sock, host, where, pin):
        tls = self.unverified(sock, host)
        got = fingerprint(tls.getpeercert(binary_form=True))
        if got != pin:
            tls.close()
            raise TLSError("the certificate of %s has the fingerprint %s, not the pinned %s; refused "
                           "(if the server's certificate was changed on purpose, remove its line from %s)"
                           % (where, got, pin, self.known.path if self.known else "the configuration"))
        return tls
