"""Where the client finds its server and account.

In order of precedence: command-line options, the environment variables
PYRELLE_SERVER (host or host:port, or several separated by commas),
PYRELLE_USER and PYRELLE_PASSWORD, then
the configuration file (~/.config/pyrelle/config, or $XDG_CONFIG_HOME/
pyrelle/config, or the file named by --config), whose lines are
"key = value" with the keys server, user, password, medium, speed,
connect, tls (on/off), cafile and fingerprint, and "#" comments. A file that holds a password must not be readable or
writable by anyone but its owner (mode 0600). No user means anonymous use.
A password is never taken from the command line.
"""
import os
import stat

from .protocol import DEFAULT_PORT

KEYS = ("server", "user", "password", "medium", "speed", "connect", "tls", "cafile", "fingerprint")


class ConfigError(Exception):
    pass


def default_path(env=None):
    env = os.environ if env is None else env
    base = env.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "pyrelle", "config")


def read_file(path, must_exist=False):
    """The settings of a configuration file as a dict; {} when it is missing."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        if must_exist:
            raise ConfigError("%s: no such file" % path)
        return {}
    except OSError as e:
        raise ConfigError("%s: %s" % (path, e.strerror))
    with os.fdopen(fd, encoding="utf-8", errors="replace") as f:
        mode = os.fstat(f.fileno()).st_mode
        values = {}
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            key, sep, value = line.partition("=")
            key = key.strip()
            if not sep or key not in KEYS:
                raise ConfigError("%s:%d: expected one of %s = value" % (path, number, ", ".join(KEYS)))
            values[key] = value.strip()
    if "password" in values and stat.S_IMODE(mode) & 0o077:
        raise ConfigError("%s holds a password but its mode is %04o; make it private with: chmod 600 %s"
                          % (path, stat.S_IMODE(mode), path))
    return values


def split_server(text):
    """host or host:port (or [v6]:port) -> (host, port)."""
    text = text.strip()
    if text.startswith("["):
        host, _, rest = text[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    elif text.count(":") == 1:
        host, _, port = text.partition(":")
    else:
        host, port = text, ""
    if not host:
        raise ConfigError("no host in server %r" % text)
    if port:
        if not port.isdigit() or not 0 < int(port) < 65536:
            raise ConfigError("invalid port in server %r" % text)
        return host, int(port)
    return host, DEFAULT_PORT


def split_servers(text, port=None):
    """"a, b:12412" -> [(host, port), ...], each server once, in order;
    a port given (--port) is every server's port."""
    servers = []
    for item in text.split(","):
        if not item.strip():
            raise ConfigError("an empty server in %r" % text)
        server = split_server(item)
        if port is not None:
            server = (server[0], port)
        if server not in servers:
            servers.append(server)
    return servers


class Settings:
    def __init__(self, host, port, user, password, medium, speed, connect, tls=False, cafile=None,
                 fingerprint=None, known_servers=None, servers=None):
        self.servers = servers or [(host, port)]    # every server given, the first is host:port
        self.host = host
        self.port = port
        self.user = user
        self.password = password
        self.medium = medium
        self.speed = speed
        self.connect = connect
        self.tls = tls
        self.cafile = cafile
        self.fingerprint = fingerprint
        self.known_servers = known_servers  # where first-use fingerprints are kept

    @property
    def anonymous(self):
        return not self.user


def resolve(server=None, port=None, user=None, config_path=None, env=None, connect=None, tls=None,
            cafile=None, fingerprint=None):
    env = os.environ if env is None else env
    path = config_path or env.get("PYRELLE_CONFIG") or default_path(env)
    values = read_file(path, must_exist=bool(config_path))
    server_text = server or env.get("PYRELLE_SERVER") or values.get("server") or "127.0.0.1"
    servers = split_servers(server_text, port)
    host, p = servers[0]
    user = user if user is not None else (env.get("PYRELLE_USER") or values.get("user") or "")
    password = env.get("PYRELLE_PASSWORD")
    if password is None and user and (user == values.get("user") or "user" not in values):
        password = values.get("password")
    speed = values.get("speed")
    if speed is not None and not speed.isdigit():
        raise ConfigError("%s: speed must be a number" % path)
    connect = connect or env.get("PYRELLE_CONNECT") or values.get("connect") or "auto"
    if connect not in ("auto", "pyrl", "wait"):
        raise ConfigError("connect must be auto, pyrl or wait, not %r" % connect)
    tls_text = values.get("tls", "off").lower()
    if tls_text not in ("on", "off", "yes", "no", "true", "false", "1", "0"):
        raise ConfigError("%s: tls must be on or off" % path)
    use_tls = bool(tls or cafile or fingerprint) or tls_text in ("on", "yes", "true", "1")
    return Settings(host, p, user, password, values.get("medium"), int(speed) if speed else None, connect,
                    tls=use_tls, cafile=cafile or values.get("cafile"),
                    fingerprint=fingerprint or values.get("fingerprint"),
                    known_servers=os.path.join(os.path.dirname(path), "known_servers"), servers=servers)
