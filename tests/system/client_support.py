"""Running the command-line client `pyrelle` against a daemon of the tests:
as a child process from the checkout, with a home directory of its own (so
that no configuration of the machine's user interferes) and only the
variables a test gives it."""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "..", "..", "client", "bin", "pyrelle")


class Run:
    def __init__(self, proc, stdout, stderr, seconds=None):
        self.code = proc.returncode
        self.stdout = stdout
        self.stderr = stderr
        self.seconds = seconds

    def events(self):
        return [json.loads(l) for l in self.stdout.splitlines() if l.startswith("{")]

    def event(self, name):
        found = [e for e in self.events() if e["event"] == name]
        return found[-1] if found else None

    def kinds(self):
        return [e["event"] for e in self.events()]

    def __repr__(self):
        return "Run(code=%r, stdout=%r, stderr=%r)" % (self.code, self.stdout[-3000:], self.stderr[-3000:])


def client_env(port=None, home=None, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYRELLE_") and k != "XDG_CONFIG_HOME"}
    env["HOME"] = home or tempfile.mkdtemp(prefix="pyrelle-client-home-")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if port is not None:
        env["PYRELLE_SERVER"] = "127.0.0.1:%d" % port
    env.update({k: str(v) for k, v in extra.items()})
    return env


def start(args, env, stdin=None):
    return subprocess.Popen([sys.executable, CLIENT] + list(args), env=env, stdin=stdin or subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def run(args, env, input=None, timeout=180):
    import time
    t = time.monotonic()
    proc = subprocess.Popen([sys.executable, CLIENT] + list(args), env=env,
                            stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(input, timeout=timeout)
    return Run(proc, out, err, time.monotonic() - t)


def run_all(jobs):
    """Runs several clients at once (each waits for its greeting alone)."""
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        return list(pool.map(lambda job: run(*job), jobs))


def server_takes_pyrl(port):
    """Whether the daemon greets at once after PYRL (probe with a raw socket)."""
    import socket
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        s.sendall(b"PYRL ")
        s.settimeout(5)
        try:
            data = s.recv(64)
        except socket.timeout:
            return False
        return data.startswith(b"INFO")
    finally:
        s.close()
