#!/usr/bin/python3
"""Writes THIRD_PARTY_NOTICES.md from the real dependency set of the build.

  third_party_notices.py OUT --lib FILE_OR_NAME... --deb PACKAGE... --onnxruntime DIR --npm-lock LOCK

--lib: a shared library the programs link (a path, or a bare name such as "gomp" looked up in the
linker's cache); its Debian package is found with dpkg and its copyright file quoted.
--deb: a Debian package used without a shared library (header-only libraries).
--onnxruntime: the unpacked ONNX Runtime folder (its LICENSE and INSTALLED files).
--npm-lock: the UI's package-lock.json; every package that ships in the bundle (not a development,
optional or type-only package) is listed with the licence text from its node_modules folder.
"""
import argparse
import json
import os
import re
import subprocess
import sys


def linker_cache():
    out = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True).stdout
    cache = {}
    for line in out.splitlines():
        m = re.match(r"\s+(\S+) \(([^)]*)\) => (\S+)", line)
        if m and "x86-64" in m.group(2):
            cache.setdefault(m.group(1), m.group(3))
    return cache


def resolve_library(item, cache):
    if os.path.isabs(item):
        return os.path.realpath(item) if os.path.exists(item) else None
    for name in (item, "lib%s.so" % item):
        if name in cache:
            return os.path.realpath(cache[name])
        for soname, path in cache.items():
            if soname.startswith(name + "."):
                return os.path.realpath(path)
    return None


def package_of(path):
    candidates = [path]
    if path.startswith("/usr/lib/"):
        candidates.append(path[len("/usr"):])
    elif path.startswith("/lib/"):
        candidates.append("/usr" + path)
    for c in candidates:
        r = subprocess.run(["dpkg", "-S", c], capture_output=True, text=True)
        if r.returncode == 0:
            line = r.stdout.splitlines()[0]
            return line.split(":", 1)[0].split(",")[0].strip()
    return None


def version_of(pkg):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else ""


def copyright_of(pkg):
    path = "/usr/share/doc/%s/copyright" % pkg
    if os.path.exists(path):
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    return None


def licence_file(folder):
    if not os.path.isdir(folder):
        return None
    for name in sorted(os.listdir(folder)):
        if re.match(r"(?i)^(licen[cs]e|copying)(\.md|\.txt)?$", name):
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                return f.read()
    return None


def fence(text):
    # A fence longer than any run of backticks inside the text.
    longest = max((len(m) for m in re.findall(r"`+", text)), default=0)
    ticks = "`" * max(3, longest + 1)
    return "%s\n%s\n%s\n" % (ticks, text.rstrip("\n"), ticks)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--lib", nargs="*", default=[])
    ap.add_argument("--deb", nargs="*", default=[])
    ap.add_argument("--onnxruntime")
    ap.add_argument("--npm-lock")
    a = ap.parse_args()

    cache = linker_cache()
    packages = {}
    missing = []
    for item in a.lib:
        path = resolve_library(item, cache)
        pkg = package_of(path) if path else None
        if not pkg:
            missing.append(item)
            continue
        packages.setdefault(pkg, set()).add(os.path.basename(path))
    for pkg in a.deb:
        packages.setdefault(pkg, set())
    if missing:
        print("third_party_notices: no Debian package for: " + ", ".join(missing), file=sys.stderr)
        return 1

    parts = ["# Third-party notices\n",
             "Orvelo is built from the open-source components below. Each section names the component "
             "and carries its licence text as its authors publish it.\n"]

    parts.append("## Debian libraries\n")
    for pkg in sorted(packages):
        text = copyright_of(pkg)
        if text is None:
            print("third_party_notices: no copyright file for " + pkg, file=sys.stderr)
            return 1
        files = ", ".join(sorted(packages[pkg]))
        parts.append("### %s %s\n" % (pkg, version_of(pkg)))
        if files:
            parts.append("Shared libraries: %s\n" % files)
        parts.append(fence(text))

    if a.onnxruntime:
        text = licence_file(a.onnxruntime)
        if text is None:
            print("third_party_notices: no licence in " + a.onnxruntime, file=sys.stderr)
            return 1
        origin = ""
        installed = os.path.join(a.onnxruntime, "INSTALLED")
        if os.path.exists(installed):
            origin = open(installed).read().split()[0]
        parts.append("## ONNX Runtime\n")
        parts.append("### ONNX Runtime%s\n" % (" (npm %s)" % origin if origin else ""))
        parts.append("Shared library: libonnxruntime.so\n")
        parts.append(fence(text))

    if a.npm_lock:
        with open(a.npm_lock) as f:
            lock = json.load(f)
        modules = os.path.dirname(os.path.abspath(a.npm_lock))
        parts.append("## npm packages in the web interface\n")
        for key, meta in sorted(lock.get("packages", {}).items()):
            if not key or meta.get("dev") or meta.get("optional") or meta.get("devOptional"):
                continue
            name = key.split("node_modules/")[-1]
            if name.startswith("@types/"):
                continue
            text = licence_file(os.path.join(modules, key))
            if text is None:
                text = "Licence: %s (no licence file in the package)" % meta.get("license", "unknown")
            parts.append("### %s %s (%s)\n" % (name, meta.get("version", ""), meta.get("license", "unknown")))
            parts.append(fence(text))

    out = "\n".join(parts)
    tmp = a.out + ".tmp"
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(out)
    os.replace(tmp, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
