#!/usr/bin/env python3
"""What `cmake --install` puts down, and the OpenWrt package that ships it.

  package_test.py install BUILD_DIR EXPECTED_LIST SOURCE_DIR
      A DESTDIR install into a scratch directory puts down exactly the files
      of EXPECTED_LIST (absolute paths, one a line), with the source files'
      contents, executables executable, no build-tree RPATH; the component
      `standins` exactly the stand-in ubusd and ubus.
  package_test.py makefile BUILD_DIR MAKEFILE PREFIX
      The install section of the OpenWrt Makefile takes from the install tree
      exactly what cmake installs and puts each file at the same path;
      conffiles names the configuration; every library the installed binaries
      need (readelf -d) is provided by a DEPENDS entry or by libc. Needs the
      tree configured for /usr, as OpenWrt's cmake.mk does (else skipped).
Exit status 0 on success, 1 on a failure, 77 when skipped.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text)


def install(build, component=None):
    dest = tempfile.mkdtemp(prefix="raru-install.", dir=os.environ.get("TMPDIR"))
    cmd = ["cmake", "--install", build]
    if component:
        cmd += ["--component", component]
    r = subprocess.run(cmd, env=dict(os.environ, DESTDIR=dest), capture_output=True, text=True)
    if r.returncode != 0:
        fail("cmake --install failed:\n" + r.stdout + r.stderr)
    files = set()
    for root, _, names in os.walk(dest):
        for n in names:
            files.add("/" + os.path.relpath(os.path.join(root, n), dest))
    return dest, files


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def dynamic(path):
    """NEEDED entries and RPATH/RUNPATH of an ELF file."""
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    paths = re.findall(r"\((?:RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]", out)
    return needed, paths


def check_install(build, expected_list, source):
    with open(expected_list) as f:
        expected = {line.strip() for line in f if line.strip()}
    dest, files = install(build)
    for p in sorted(files - expected):
        fail("installed but not part of the package: " + p)
    for p in sorted(expected - files):
        fail("not installed: " + p)
    sources = {
        "/config/raru_verive": "src/config/raru_verive.example",
        "/rpcd/acl.d/raru_verive.json": "src/rpc/raru_verive.acl.json",
    }
    for p in sorted(files & expected):
        full = dest + p
        for tail, src in sources.items():
            if p.endswith(tail):
                with open(os.path.join(source, src), "rb") as a, open(full, "rb") as b:
                    if a.read() != b.read():
                        fail("%s differs from %s" % (p, src))
        executable = "/bin/" in p or "/sbin/" in p or "/libexec/" in p
        if executable != bool(os.stat(full).st_mode & 0o111):
            fail("%s: executable bit %s" % (p, "missing" if executable else "set"))
        if is_elf(full):
            for rp in dynamic(full)[1]:
                fail("%s keeps the run path %s" % (p, rp))
        if p.endswith("/raru_verive.devices"):
            text = open(full).read()
            bindir = [q for q in expected if q.endswith("/mbus-scan")]
            want = "#!/bin/sh\nexec %s rpcd \"$@\"\n" % (bindir[0] if bindir else "?")
            if text != want:
                fail("%s is %r, not %r" % (p, text, want))
    shutil.rmtree(dest)

    # The stand-ins, only as their own component (absent with OpenWrt's libraries).
    if os.path.exists(os.path.join(build, "bin", "ubusd")):
        dest, files = install(build, "standins")
        names = sorted(os.path.basename(p) for p in files)
        if names != ["ubus", "ubusd"]:
            fail("component standins installs %s, not ubus and ubusd" % names)
        shutil.rmtree(dest)


# Libraries that come with libc on OpenWrt (glibc's split libraries, musl's loader).
IMPLICIT = re.compile(r"^(libc|libm|libpthread|libdl|librt|ld-linux[-\w]*|ld-musl-[\w]+)\.so")
# Shared object stem -> OpenWrt package.
PROVIDERS = {
    "libubox": "libubox",
    "libubus": "libubus",
    "libuci": "libuci",
    "libsqlite3": "libsqlite3",
    "libblobmsg_json": "libblobmsg-json",
    "libjson-c": "libjson-c",
}


def makefile_define(text, name):
    m = re.search(r"^define %s\n(.*?)^endef" % re.escape(name), text, re.S | re.M)
    return m.group(1) if m else None


def check_makefile(build, makefile, prefix):
    if prefix != "/usr":
        print("skipped: the tree is configured for %s, OpenWrt's packages for /usr" % prefix)
        return 77
    text = open(makefile).read()
    pkg = re.search(r"^PKG_NAME:=(\S+)", text, re.M)
    if not pkg:
        fail("no PKG_NAME")
        return 1
    name = pkg.group(1)
    for inc in ("$(TOPDIR)/rules.mk", "$(INCLUDE_DIR)/package.mk", "$(INCLUDE_DIR)/cmake.mk"):
        if not re.search(r"^include %s$" % re.escape(inc), text, re.M):
            fail("does not include " + inc)
    if not re.search(r"^CMAKE_OPTIONS \+=.*-DOPENWRT_LIBS=ON", text, re.M) or \
            not re.search(r"^CMAKE_OPTIONS \+=.*-DBUILD_TESTING=OFF", text, re.M):
        fail("CMAKE_OPTIONS lack -DOPENWRT_LIBS=ON -DBUILD_TESTING=OFF")
    section = makefile_define(text, "Package/%s/install" % name)
    if section is None:
        fail("no Package/%s/install" % name)
        return 1
    dest, files = install(build)

    # $(INSTALL_*) SRC DSTDIR/ and $(CP) SRC/* DSTDIR/: file taken -> file put down.
    placed = {}
    for line in section.splitlines():
        m = re.match(r"\s*\$\((INSTALL_BIN|INSTALL_DATA|INSTALL_CONF|CP)\)\s+(\S+)\s+(\S+)\s*$", line)
        if not m:
            continue
        src, dst = m.group(2), m.group(3)
        if not src.startswith("$(PKG_INSTALL_DIR)/") or not dst.startswith("$(1)/"):
            fail("unexpected install line: " + line.strip())
            continue
        src = src[len("$(PKG_INSTALL_DIR)"):]
        dst = dst[len("$(1)"):]
        if src.endswith("/*"):
            folder = src[:-1]
            taken = [f for f in files if f.startswith(folder)]
            if not taken:
                fail("%s matches nothing that cmake installs" % line.strip())
            for f in taken:
                placed[f] = dst.rstrip("/") + "/" + f[len(folder):]
        else:
            placed[src] = dst.rstrip("/") + "/" + os.path.basename(src) if dst.endswith("/") else dst
    for f in sorted(files - placed.keys()):
        fail("cmake installs %s, the package does not ship it" % f)
    for f in sorted(placed.keys() - files):
        fail("the package takes %s, which cmake does not install" % f)
    for src, dst in sorted(placed.items()):
        if src in files and src != dst:
            fail("the package moves %s to %s" % (src, dst))

    conf = makefile_define(text, "Package/%s/conffiles" % name) or ""
    conffiles = {l.strip() for l in conf.splitlines() if l.strip()}
    etc = {f for f in files if f.startswith("/etc/")}
    if conffiles != etc:
        fail("conffiles %s, installed configuration %s" % (sorted(conffiles), sorted(etc)))

    body = makefile_define(text, "Package/%s" % name) or ""
    m = re.search(r"^\s*DEPENDS:=(.*)$", body, re.M)
    depends = set(d.lstrip("+") for d in (m.group(1).split() if m else []))
    if "libstdcpp" in depends:
        fail("DEPENDS names libstdcpp: what ships needs no C++ runtime")
    used = set()
    for f in sorted(files):
        if not is_elf(dest + f):
            continue
        for lib in dynamic(dest + f)[0]:
            if IMPLICIT.match(lib):
                continue
            stem = re.sub(r"\.so(\..*)?$", "", lib)
            provider = PROVIDERS.get(stem)
            if provider is None:
                fail("%s needs %s, which no package of DEPENDS provides" % (f, lib))
            elif provider not in depends:
                fail("%s needs %s, but DEPENDS lacks +%s" % (f, lib, provider))
            else:
                used.add(provider)
    for d in sorted(depends - used):
        print("note: DEPENDS names %s, which no installed binary of this build needs" % d)
    shutil.rmtree(dest)
    return 0


def main():
    mode = sys.argv[1]
    if mode == "install":
        check_install(sys.argv[2], sys.argv[3], sys.argv[4])
        rc = 0
    elif mode == "makefile":
        rc = check_makefile(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        print(__doc__)
        return 2
    if failures:
        print("%d failures" % len(failures))
        return 1
    if rc == 0:
        print("ok")
    return rc


if __name__ == "__main__":
    sys.exit(main())
