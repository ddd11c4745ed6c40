#!/usr/bin/env python3
"""The shipped systemd unit as systemd reads it: it verifies without a warning, and the user and
group it runs as are created by the shipped sysusers file (nothing else on a fresh machine
creates them).
   systemd_unit_test.py TOOL     (exit 77 = skipped: systemd-analyze or systemd-sysusers missing)"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(ROOT, "deploy", "systemd", "quorvane-serve@.service")
SYSUSERS = os.path.join(ROOT, "deploy", "systemd", "quorvane.sysusers")
FAILURES = []


def check(condition, what, detail=""):
    print(("ok: " if condition else "FAILED: ") + what + (f" ({detail})" if detail else ""),
          flush=True)
    if not condition:
        FAILURES.append(what)


def unit_setting(text, name):
    found = re.findall(rf"^{name}=(.*)$", text, re.MULTILINE)
    return found[-1].strip() if found else None


def check_verifies(tool, text, work):
    unit = os.path.join(work, "quorvane-serve@8101.service")
    with open(unit, "w") as f:
        f.write(text.replace("/usr/local/bin/quorvane-tool", tool))
    result = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True)
    check(result.returncode == 0 and not (result.stdout + result.stderr).strip(),
          "the unit verifies without a warning", (result.stdout + result.stderr).strip())


def names_in(path):
    with open(path) as f:
        return {line.split(":")[0]: line.rstrip("\n").split(":") for line in f if ":" in line}


def check_user_created(text, work):
    """systemd-sysusers on an empty root with the shipped file: the unit's user and group exist
    afterwards, as a system account without a login."""
    user, group = unit_setting(text, "User"), unit_setting(text, "Group")
    check(user is not None, "the unit names the user it runs as")
    if user is None:
        return
    if not os.path.exists(SYSUSERS):
        check(False, "the deployment steps create the unit's user", f"{SYSUSERS} missing")
        return
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "etc"))
    result = subprocess.run(["systemd-sysusers", f"--root={root}", SYSUSERS],
                            capture_output=True, text=True)
    check(result.returncode == 0, "systemd-sysusers reads the shipped file", result.stderr.strip())
    passwd = names_in(os.path.join(root, "etc", "passwd"))
    groups = names_in(os.path.join(root, "etc", "group"))
    check(user in passwd, f"the unit's user {user!r} is created", str(sorted(passwd)))
    check((group or user) in groups, f"the unit's group {group or user!r} is created",
          str(sorted(groups)))
    if user in passwd:
        uid, shell = int(passwd[user][2]), passwd[user][6]
        check(uid < 1000, "it is a system account", f"uid {uid}")
        check(shell.endswith("nologin"), "it has no login shell", shell)


def check_documented():
    readme = open(os.path.join(ROOT, "README.md")).read()
    check("deploy/systemd/quorvane.sysusers" in readme,
          "the README's deployment steps install the sysusers file")


def main():
    tool = os.path.abspath(sys.argv[1])
    os.environ["PATH"] += ":/usr/sbin:/sbin"
    missing = [p for p in ("systemd-analyze", "systemd-sysusers") if not shutil.which(p)]
    if missing:
        print(f"skipped: {', '.join(missing)} missing (scripts/setup-deps.sh installs systemd)")
        sys.exit(SKIP)
    text = open(UNIT).read()
    with tempfile.TemporaryDirectory(prefix="qv-systemd-") as work:
        check_verifies(tool, text, work)
        check_user_created(text, work)
    check_documented()
    if FAILURES:
        sys.exit(f"{len(FAILURES)} check(s) failed")
    print("The systemd unit checks passed.")


if __name__ == "__main__":
    main()
