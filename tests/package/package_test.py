#!/usr/bin/env python3
"""What `cmake --install` puts down, and the OpenWrt package that ships it.

  package_test.py install BUILD_DIR EXPECTED_LIST SOURCE_DIR
      A DESTDIR install into a scratch directory puts down exactly the files
      of EXPECTED_LIST (absolute paths, one a line), with the source files'
      contents, executables executable, no build-tree RPATH; the component
      `standins` exactly the stand-in ubusd and ubus.
  package_test.py makefile BUILD_DIR MAKEFILE PREFIX SOURCE_DIR REAL_LIBS
      The install section of the OpenWrt Makefile takes from the install tree
      exactly what cmake installs and puts each file at the same path;
      conffiles names the configuration; every library the installed binaries
      need (readelf -d) is provided by a DEPENDS entry or by libc, and with
      REAL_LIBS 1 (OpenWrt's libraries) every DEPENDS entry is needed. The
      Makefile, read by make with stand-ins of OpenWrt's include files
      (openwrt-stub/), builds the checkout it lives in through USE_SOURCE_DIR
      (a caller's own kept, none once moved elsewhere) and copies nothing
      itself; it names the licence (SPDX line, PKG_LICENSE, the LICENSE file);
      postinst and postrm reload rpcd, except in an image build
      ($IPKG_INSTROOT), which runs them in this sandbox against a stand-in
      /etc/init.d/rpcd; no init script is shipped. The README says the same
      about licence, dependencies, source and the on-demand start. Needs the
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


STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "openwrt-stub")


def read_makefile(makefile, extra=()):
    """What OpenWrt takes from the Makefile, as make expands it (openwrt-stub/)."""
    out = tempfile.mkdtemp(prefix="raru-makefile.", dir=os.environ.get("TMPDIR"))
    folder = os.path.dirname(os.path.abspath(makefile))
    r = subprocess.run(["make", "-s", "-C", folder, "-f", os.path.basename(makefile),
                        "-f", os.path.join(STUB, "dump.mk"), "TOPDIR=" + STUB,
                        "DUMP_DIR=" + out] + list(extra) + ["dump"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail("make cannot read %s:\n%s%s" % (makefile, r.stdout, r.stderr))
    got = {}
    for name in os.listdir(out):
        with open(os.path.join(out, name)) as f:
            text = f.read()
        got[name] = text[:-1] if text.endswith("\n") else text
    shutil.rmtree(out)
    return got


def check_source(makefile, source, got):
    # OpenWrt builds a USE_SOURCE_DIR checkout in place; a Build/Prepare of
    # the package's own would replace that (and copy a tree by hand).
    for step in ("Prepare", "Configure", "Compile", "Install"):
        if got.get("origin.Build." + step, "undefined") != "undefined":
            fail("the Makefile defines Build/%s of its own" % step)
    src = got.get("var.STUB_USE_SOURCE_DIR", "")
    if not src or os.path.realpath(src) != os.path.realpath(source):
        fail("USE_SOURCE_DIR is %r, not the checkout %s" % (src, source))
    if not got.get("var.CMAKE_BINARY_SUBDIR"):
        fail("no CMAKE_BINARY_SUBDIR: the build would write beside the sources' own files")
    # A git source is all there or not at all: pinned commit and mirror hash.
    if got.get("var.PKG_SOURCE_PROTO"):
        if got["var.PKG_SOURCE_PROTO"] != "git" or not got.get("var.PKG_SOURCE_URL") or \
                not re.fullmatch(r"[0-9a-f]{40}", got.get("var.PKG_SOURCE_VERSION", "")) or \
                not re.fullmatch(r"[0-9a-f]{64}", got.get("var.PKG_MIRROR_HASH", "")):
            fail("a git source without URL, full commit and PKG_MIRROR_HASH")
    # A caller's USE_SOURCE_DIR wins; a copy of the Makefile away from the
    # checkout (another feed) names no source rather than a wrong one.
    mine = read_makefile(makefile, ["USE_SOURCE_DIR=/elsewhere/checkout"])
    if mine.get("var.STUB_USE_SOURCE_DIR") != "/elsewhere/checkout":
        fail("a USE_SOURCE_DIR given to make is not kept")
    moved_dir = tempfile.mkdtemp(prefix="raru-feed.", dir=os.environ.get("TMPDIR"))
    moved = os.path.join(moved_dir, "Makefile")
    shutil.copy(makefile, moved)
    away = read_makefile(moved)
    if away.get("var.STUB_USE_SOURCE_DIR", "x") != "":
        fail("moved away from the checkout, USE_SOURCE_DIR is %r" % away.get("var.STUB_USE_SOURCE_DIR"))
    shutil.rmtree(moved_dir)


def check_licence(text, source, got):
    licence = got.get("var.PKG_LICENSE", "")
    if licence != "Apache-2.0":
        fail("PKG_LICENSE is %r, not Apache-2.0" % licence)
    if text.splitlines()[0] != "# SPDX-License-Identifier: " + licence:
        fail("the Makefile does not open with the SPDX line of %s" % licence)
    files = got.get("var.PKG_LICENSE_FILES", "").split()
    if files != ["LICENSE"]:
        fail("PKG_LICENSE_FILES is %s, not LICENSE" % files)
    for f in files:
        path = os.path.join(source, f)
        if not os.path.isfile(path):
            fail("PKG_LICENSE_FILES names %s, which the checkout lacks" % f)
            continue
        body = open(path).read()
        for words in ("Apache License", "Version 2.0, January 2004",
                      "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION",
                      "END OF TERMS AND CONDITIONS"):
            if words not in body:
                fail("%s is not the text of the Apache License 2.0 (lacks %r)" % (f, words))


def check_scripts(got):
    """postinst and postrm as opkg runs them, against a stand-in rpcd."""
    if not os.environ.get("RARU_SANDBOX"):
        print("note: maintainer scripts not run (outside the sandbox)")
        return
    for name in ("postinst", "postrm"):
        if "define." + name not in got:
            fail("no Package/<name>/%s: rpcd would not see the change" % name)
    init = "/etc/init.d/rpcd"
    calls = os.path.join(os.environ.get("TMPDIR", "/tmp"), "rpcd-calls")
    cases = [
        # label, IPKG_INSTROOT, a stand-in rpcd init script, the calls expected
        ("on the gateway rpcd is reloaded", None, True, ["reload"]),
        ("in an image build nothing runs", "/tmp/image-root", True, []),
        ("without rpcd nothing fails", None, False, []),
    ]
    for name in ("postinst", "postrm"):
        if "define." + name not in got:
            continue
        script = os.path.join(os.environ.get("TMPDIR", "/tmp"), name)
        with open(script, "w") as f:
            f.write(got["define." + name] + "\n")
        for label, instroot, present, want in cases:
            os.makedirs("/etc/init.d", exist_ok=True)
            if os.path.exists(init):
                os.unlink(init)
            if os.path.exists(calls):
                os.unlink(calls)
            if present:
                with open(init, "w") as f:
                    f.write('#!/bin/sh\necho "$*" >> %s\n' % calls)
                os.chmod(init, 0o755)
            env = {k: v for k, v in os.environ.items() if k != "IPKG_INSTROOT"}
            if instroot:
                env["IPKG_INSTROOT"] = instroot
            r = subprocess.run(["/bin/sh", script], env=env, capture_output=True, text=True)
            seen = open(calls).read().split("\n")[:-1] if os.path.exists(calls) else []
            if r.returncode != 0 or seen != want or r.stderr:
                fail("%s, %s: status %d, rpcd called with %s (want %s), stderr %r"
                     % (name, label, r.returncode, seen, want, r.stderr))
        if os.path.exists(init):
            os.unlink(init)


def check_readme(source, depends):
    """The README says what the Makefile says."""
    text = open(os.path.join(source, "README.md")).read()
    flat = " ".join(text.split())
    m = re.search(r"the package depends on ((?:`[\w+.-]+`(?:, | and )?)+)", flat, re.I)
    listed = set(re.findall(r"`([\w+.-]+)`", m.group(1))) if m else set()
    if listed != depends:
        fail("README: the package depends on %s, DEPENDS on %s" % (sorted(listed), sorted(depends)))
    for words, what in (("Apache-2.0", "the licence"), ("`LICENSE`", "the licence file"),
                        ("USE_SOURCE_DIR", "the source handling"),
                        ("no init script", "the on-demand start")):
        if words not in flat:
            fail("README does not name %s (%s)" % (what, words))


def check_makefile(build, makefile, prefix, source, real_libs):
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
    got = read_makefile(makefile)
    options = got.get("var.CMAKE_OPTIONS", "").split()
    if "-DOPENWRT_LIBS=ON" not in options or "-DBUILD_TESTING=OFF" not in options:
        fail("CMAKE_OPTIONS lack -DOPENWRT_LIBS=ON -DBUILD_TESTING=OFF")
    check_source(makefile, source, got)
    check_licence(text, source, got)
    check_scripts(got)
    section = makefile_define(text, "Package/%s/install" % name)
    if section is None:
        fail("no Package/%s/install" % name)
        return 1
    dest, files = install(build)

    # $(INSTALL_*) SRC DSTDIR/ and $(CP) SRC/* DSTDIR/: file taken -> file put down.
    placed = {}
    for line in section.splitlines():
        if "/etc/init.d" in line:
            fail("an init script is shipped; the service is started on demand: " + line.strip())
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

    conffiles = {l.strip() for l in got.get("define.conffiles", "").splitlines() if l.strip()}
    etc = {f for f in files if f.startswith("/etc/")}
    if conffiles != etc:
        fail("conffiles %s, installed configuration %s" % (sorted(conffiles), sorted(etc)))

    depends = set(d.lstrip("+") for d in got.get("var.DEPENDS", "").split())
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
        # With the stand-ins linked in, the OpenWrt libraries show in no NEEDED.
        if real_libs:
            fail("DEPENDS names %s, which no installed binary needs" % d)
        else:
            print("note: DEPENDS names %s, which no installed binary of this build needs" % d)
    check_readme(source, depends)
    shutil.rmtree(dest)
    return 0


def main():
    mode = sys.argv[1]
    if mode == "install":
        check_install(sys.argv[2], sys.argv[3], sys.argv[4])
        rc = 0
    elif mode == "makefile":
        rc = check_makefile(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5],
                            sys.argv[6] == "1")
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
