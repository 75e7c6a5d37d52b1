#!/usr/bin/python3
"""The packaged tollimar-update, run as its systemd service runs it, against
the stand-in activation service on 127.0.0.1:80.

    /usr/bin/python3 tests/cli/headless_update.py --build-dir BUILD [--cpack CPACK]
        [--service-host localhost]

Builds the tollimar-update package, installs it with dpkg into a scratch
root, and runs the ExecStart line of its service unit the way systemd would:
as a dynamic user of its own (a uid that no account holds), with the
settings file handed over as a credential, stdin from /dev/null, umask 0077,
no capabilities and no new privileges. Where systemd is PID 1 it could start
the unit itself; the line is run directly all the same, so that the run
stays inside a private network namespace of its own (its own 127.0.0.1:80).

Exit status: 0 when every run ends as it should, 1 when one does not, 77
when this machine cannot do it (not root, no unshare or ip, no dpkg, a
service host that is not this machine)."""

import argparse
import os
import pwd
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "harness"))
sys.dont_write_bytecode = True  # nothing written into the source tree

from tollimar_harness.service import REPLY_EMPTY, StandInService, expected_request, reply_with_body  # noqa: E402

SKIP = 77
IN_NAMESPACE = "TOLLIMAR_HEADLESS_NAMESPACE"
UNIT_DIR = "usr/lib/systemd/system"
SERVICE = "tollimar-update.service"
# systemd gives dynamic users uids from this range.
DYNAMIC_UIDS = range(61184, 65520)

# " мій код " in code page 1251: blanks to trim, a blank inside, Cyrillic letters.
SETTINGS = b"domain= \xEC\xB3\xE9 \xEA\xEE\xE4 \r\ntime=60\r\noption=000\r\n"
FORM_BODY = b"dmn=%EC%B3%E9+%EA%EE%E4"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--service-host", default="localhost")
    parser.add_argument("--keep-temp", action="store_true")
    return parser.parse_args()


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def enter_private_network():
    """Runs this script again in a network namespace of its own, with only a
    loopback interface: port 80 there is ours whatever else runs here."""
    if os.environ.get(IN_NAMESPACE):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, **{IN_NAMESPACE: "1"})
    completed = subprocess.run(["unshare", "--net", "--", sys.executable, *sys.argv], env=env)
    sys.exit(completed.returncode)


def pid1_name():
    try:
        with open("/proc/1/comm", encoding="utf-8") as comm:
            return comm.read().strip()
    except OSError:
        return "unknown"


def build_package(args, work):
    out = os.path.join(work, "packages")
    command = [args.cpack, "-G", "DEB", "--config", os.path.join(args.build_dir, "CPackConfig.cmake"),
               "-B", out, "-D", "CPACK_COMPONENTS_ALL=cli"]
    completed = subprocess.run(command, capture_output=True, text=True)
    if completed.returncode != 0:
        print(completed.stdout, completed.stderr)
        raise SystemExit("FAIL: cpack could not build the tollimar-update package")
    debs = [name for name in os.listdir(out) if name.startswith("tollimar-update_") and name.endswith(".deb")]
    if len(debs) != 1:
        raise SystemExit(f"FAIL: expected one tollimar-update package, got {debs}")
    return os.path.join(out, debs[0])


def install_into(root, deb):
    """dpkg installs the package into a root of its own, with an empty
    package database there; the libraries it depends on are this machine's."""
    for directory in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"):
        os.makedirs(os.path.join(root, directory), exist_ok=True)
    open(os.path.join(root, "var/lib/dpkg/status"), "ab").close()
    subprocess.run(["dpkg", f"--root={root}", "--force-depends", "-i", deb],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_service(root):
    """The [Service] settings of the installed unit, each key with its values."""
    settings = {}
    section = None
    with open(os.path.join(root, UNIT_DIR, SERVICE), encoding="utf-8") as unit:
        for line in unit:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


def free_dynamic_uid():
    for uid in DYNAMIC_UIDS:
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    skip("no free uid in the dynamic user range")


class ServiceRun:
    """What systemd sets up for one start of the service, done by hand."""

    def __init__(self, root, work, settings):
        self.root = root
        self.uid = free_dynamic_uid()
        if settings.get("DynamicUser") != ["yes"]:
            raise SystemExit("FAIL: the service does not run as a dynamic user")
        # LoadCredential=ID:PATH: systemd copies PATH into the credentials
        # directory, readable by the service's user only, and the unit names
        # that directory as %d.
        self.credentials = os.path.join(work, "credentials", SERVICE)
        os.makedirs(self.credentials)
        for credential in settings.get("LoadCredential", []):
            name, source = credential.split(":", 1)
            target = os.path.join(self.credentials, name)
            shutil.copyfile(os.path.join(root, source.lstrip("/")), target)
            os.chown(target, self.uid, self.uid)
            os.chmod(target, 0o400)
        os.chown(self.credentials, self.uid, self.uid)
        os.chmod(self.credentials, 0o500)
        (self.exec_start,) = settings["ExecStart"]

    def command(self):
        """The ExecStart line with its specifier expanded, as words."""
        words = shlex.split(self.exec_start.replace("%d", self.credentials))
        # The installed binary, inside the scratch root.
        words[0] = os.path.join(self.root, words[0].lstrip("/"))
        return words

    def run(self, words):
        """Runs words as the service's user would, and shows what came of it."""
        as_service_user = ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups",
                           "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all", "--"]
        with_umask = ["/bin/sh", "-c", 'umask 077 && exec "$@"', "sh"]
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "CREDENTIALS_DIRECTORY": self.credentials}
        run = subprocess.run(as_service_user + with_umask + words, cwd="/", env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        print(f"$ {shlex.join(words)}\n  status {run.returncode}, stdout {run.stdout.decode()!r}, "
              f"stderr {run.stderr.decode()!r}")
        return run


def main():
    args = parse_args()
    if os.geteuid() != 0:
        skip("needs root: port 80, a dpkg root, and a uid to run the service as")
    for tool, package in (("unshare", "util-linux"), ("setpriv", "util-linux"), ("ip", "iproute2"),
                          ("dpkg", "dpkg"), ("dpkg-shlibdeps", "dpkg-dev"), ("file", "file")):
        if shutil.which(tool) is None:
            skip(f"{tool} not found (Debian package {package})")
    if args.service_host not in ("localhost", "127.0.0.1"):
        skip(f"this build posts to {args.service_host}, not to this machine")
    enter_private_network()

    print(f"PID 1 is {pid1_name()}: the service's ExecStart line runs under its own dynamic uid, "
          "as systemd would run it")
    work = tempfile.mkdtemp(prefix="tollimar-headless.")
    os.chmod(work, 0o755)  # the service's user reaches the installed binary through it
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    service = StandInService()
    try:
        root = os.path.join(work, "root")
        install_into(root, build_package(args, work))
        config = os.path.join(root, "etc/tollimar/tollimar.cfg")
        os.makedirs(os.path.dirname(config), mode=0o700)
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as settings_file:
            settings_file.write(SETTINGS)

        unit = ServiceRun(root, work, read_service(root))
        service.start()
        expected = expected_request(FORM_BODY, host=args.service_host.encode())

        # The address is set: the stand-in gets the request byte for byte.
        service.answer(REPLY_EMPTY)
        run = unit.run(unit.command())
        check("address set: status", run.returncode, 0)
        check("address set: output", run.stdout.decode(), "Адресу встановлено\n")
        check("address set: standard error", run.stderr.decode(), "")
        requests = service.wait_for_requests(1, 10)
        check("requests after the first run", len(requests), 1)
        if requests:
            check("the request", requests[0].raw, expected)

        # A message from the service.
        service.answer(reply_with_body("Код не знайдено".encode("cp1251")))
        run = unit.run(unit.command())
        check("message: status", run.returncode, 1)
        check("message: output", run.stdout.decode(), "Код не знайдено\n")
        check("message: standard error", run.stderr.decode(), "")

        # The service's user cannot read the file itself: only the credential.
        run = unit.run(unit.command()[:1] + ["--config", config])
        check("settings file read directly: status", run.returncode, 3)
        check("settings file read directly: message", run.stderr.decode(), f"{config}: File access denied.\n")

        # The service is gone: no connection, and its cause for the journal.
        service.stop()
        run = unit.run(unit.command())
        check("no connection: status", run.returncode, 2)
        check("no connection: output", run.stdout.decode(), "Відсутній зв’язок\n")
        check("no connection: cause", run.stderr.decode(),
              f"tollimar-update: http://{args.service_host}/activate.php: cannot connect: Connection refused\n")
        check("requests in all", len(service.requests), 2)
        check("stand-in errors", service.errors, [])
    finally:
        service.stop()
        if args.keep_temp:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print("OK: the packaged tollimar-update posted as its service would")
    return 0


if __name__ == "__main__":
    sys.exit(main())
