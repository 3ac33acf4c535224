#!/usr/bin/env python3
"""The LuCI app's package (openwrt/luci-app-raru-verive) against its install.

  luci_package_test.py BUILD_DIR SOURCE_DIR PREFIX WWWDIR DATADIR
      The component luci-app-raru-verive of a DESTDIR install puts down
      exactly the app's htdocs/ under WWWDIR and root/usr/share/ under
      DATADIR, with the source files' contents, none executable; the default
      install (the service's package) none of them. With the prefix /usr that
      is exactly what LuCI's luci.mk installs (htdocs/ into /www, root/ into
      /), which the Makefile includes. The default install puts the modules
      the page shares with the app (htdocs/.../raru_verive/*.js) beside the
      page in WWWDIR/raru_verive/shared/, the same files; its LUCI_DEPENDS names luci-base and
      the service's package. The menu entry opens a view that is there and
      depends on the app's ACL group, named as the package; every class the
      app's scripts require is there or LuCI's; the ACL's read part grants the
      watching calls only, its write part the rest, and together they grant
      every call the app declares.
Exit status 0 on success, 1 on a failure.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

failures = []
COMPONENT = "luci-app-raru-verive"
# What each part of the ACL grants: (object, method) -> part.
GRANTS = {
    ("raru_verive.scan", "status"): "read",
    ("raru_verive.scan", "found"): "read",
    ("raru_verive.devices", "found"): "read",
    ("raru_verive.scan", "start_primary"): "write",
    ("raru_verive.scan", "start_secondary"): "write",
    ("raru_verive.scan", "stop"): "write",
    ("raru_verive.devices", "start_service"): "write",
}
# The classes luci-base brings (what a view may require besides its own).
LUCI_CLASSES = {"baseclass", "dom", "form", "fs", "network", "poll", "request", "rpc",
                "session", "uci", "ui", "validation", "view", "firewall", "tools.widgets",
                "tools.views", "tools.prng"}


def fail(text):
    failures.append(text)
    print("FAIL: " + text)


def install(build, component=None):
    """Files a DESTDIR install puts down: {absolute path: path in the scratch tree}."""
    dest = tempfile.mkdtemp(prefix="raru-install.", dir=os.environ.get("TMPDIR"))
    cmd = ["cmake", "--install", build] + (["--component", component] if component else [])
    r = subprocess.run(cmd, env=dict(os.environ, DESTDIR=dest), capture_output=True, text=True)
    if r.returncode != 0:
        fail("%s failed:\n%s%s" % (" ".join(cmd), r.stdout, r.stderr))
    files = {}
    for root, _, names in os.walk(dest):
        for n in names:
            full = os.path.join(root, n)
            files["/" + os.path.relpath(full, dest)] = full
    return dest, files


def tree(folder):
    """Files below folder, relative to it."""
    out = []
    for root, _, names in os.walk(folder):
        out += [os.path.relpath(os.path.join(root, n), folder) for n in names]
    return sorted(out)


def check_install(build, app, prefix, wwwdir, datadir):
    htdocs, root = os.path.join(app, "htdocs"), os.path.join(app, "root")
    for rel in tree(root):
        if not rel.startswith("usr/share/"):
            fail("root/%s: cmake installs only root/usr/share of the app" % rel)
    want = {os.path.join(wwwdir, rel): os.path.join(htdocs, rel) for rel in tree(htdocs)}
    want.update({os.path.join(datadir, rel[len("usr/share/"):]): os.path.join(root, rel)
                 for rel in tree(root) if rel.startswith("usr/share/")})
    if prefix == "/usr":
        # luci.mk: htdocs/* into /www, root/* into /.
        luci_mk = {"/www/" + rel for rel in tree(htdocs)} | {"/" + rel for rel in tree(root)}
        if luci_mk != set(want):
            fail("luci.mk installs %s, cmake %s" % (sorted(luci_mk), sorted(want)))
    dest, files = install(build, COMPONENT)
    for p in sorted(set(files) - set(want)):
        fail("the component installs %s, which is not the app's" % p)
    for p in sorted(set(want) - set(files)):
        fail("the component does not install %s" % p)
    for p in sorted(set(files) & set(want)):
        with open(files[p], "rb") as a, open(want[p], "rb") as b:
            if a.read() != b.read():
                fail("%s differs from %s" % (p, want[p]))
        if os.stat(files[p]).st_mode & 0o111:
            fail("%s is executable" % p)
    shutil.rmtree(dest)
    dest, default = install(build)
    for p in sorted(set(default) & set(want)):
        fail("the default install (the service's package) ships %s" % p)
    shared = os.path.join(htdocs, "luci-static", "resources", "raru_verive")
    mine = {os.path.join(wwwdir, "raru_verive", "shared", n): os.path.join(shared, n)
            for n in os.listdir(shared) if n.endswith(".js")}
    theirs = {p for p in default if p.startswith(os.path.join(wwwdir, "raru_verive", "shared") + "/")}
    if set(mine) != theirs:
        fail("the page's shared modules are %s, the app's %s" % (sorted(theirs), sorted(mine)))
    for p in sorted(set(mine) & theirs):
        with open(default[p], "rb") as a, open(mine[p], "rb") as b:
            if a.read() != b.read():
                fail("%s differs from %s" % (p, mine[p]))
    shutil.rmtree(dest)


def check_makefile(source, app):
    text = open(os.path.join(app, "Makefile")).read()
    service = re.search(r"^PKG_NAME:=(\S+)",
                        open(os.path.join(source, "openwrt", "raru-verive", "Makefile")).read(), re.M)
    if not re.search(r"^include \$\(TOPDIR\)/rules\.mk$", text, re.M):
        fail("the Makefile does not include $(TOPDIR)/rules.mk")
    if not re.search(r"^include (\.\./\.\./luci\.mk|\$\(TOPDIR\)/feeds/luci/luci\.mk)$", text, re.M):
        fail("the Makefile does not include LuCI's luci.mk")
    for own in ("Package/", "Build/Prepare", "Build/Compile"):
        if re.search(r"^define %s" % re.escape(own), text, re.M):
            fail("the Makefile defines %s itself: luci.mk's is what cmake's install matches" % own)
    m = re.search(r"^LUCI_DEPENDS:=(.*)$", text, re.M)
    depends = set(m.group(1).split()) if m else set()
    for d in ["+luci-base"] + (["+" + service.group(1)] if service else []):
        if d not in depends:
            fail("LUCI_DEPENDS lacks %s" % d)


def check_app(app):
    name = os.path.basename(app)
    htdocs = os.path.join(app, "htdocs", "luci-static", "resources")
    with open(os.path.join(app, "root/usr/share/luci/menu.d", name + ".json")) as f:
        menu = json.load(f)
    with open(os.path.join(app, "root/usr/share/rpcd/acl.d", name + ".json")) as f:
        acl = json.load(f)
    for path, entry in menu.items():
        if not path.startswith("admin/services/"):
            fail("menu entry %s is not under Services" % path)
        view = os.path.join(htdocs, "view", entry.get("action", {}).get("path", "?") + ".js")
        if entry.get("action", {}).get("type") != "view" or not os.path.isfile(view):
            fail("menu entry %s opens no view of the app (%s)" % (path, view))
        if entry.get("depends", {}).get("acl") != [name]:
            fail("menu entry %s does not depend on the ACL group %s" % (path, name))
    if list(acl) != [name]:
        fail("the ACL defines %s, not the one group %s" % (list(acl), name))
    group = acl.get(name, {})
    granted = {}
    for part in ("read", "write"):
        for obj, methods in group.get(part, {}).get("ubus", {}).items():
            for method in methods:
                granted.setdefault((obj, method), set()).add(part)
    for call in sorted(set(GRANTS) | set(granted)):
        parts, belongs = sorted(granted.get(call, ())), GRANTS.get(call)
        if parts != ([belongs] if belongs else []):
            fail("%s.%s: the ACL grants it in %s, it belongs in %s" % (call + (parts or "no part", belongs or "none")))
    declared = set()
    for path in [os.path.join(htdocs, rel) for rel in tree(htdocs) if rel.endswith(".js")]:
        text = open(path).read()
        declared |= set(re.findall(r"\bdeclare\(\s*'([^']+)',\s*'([^']+)'", text))
        declared |= set(re.findall(r"object:\s*'([^']+)',\s*method:\s*'([^']+)'", text))
        for dep in re.findall(r"^'require ([^' ]+)", text, re.M):
            if dep not in LUCI_CLASSES and not os.path.isfile(os.path.join(htdocs, dep.replace(".", "/") + ".js")):
                fail("%s requires %s, which is neither the app's nor LuCI's" % (path, dep))
    if not declared:
        fail("no call declared in the app's scripts")
    for call in sorted(declared - set(granted)):
        fail("the app calls %s.%s, which its ACL does not grant" % call)


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    build, source, prefix, wwwdir, datadir = sys.argv[1:]
    app = os.path.join(source, "openwrt", COMPONENT)
    check_install(build, app, prefix, wwwdir, datadir)
    check_makefile(source, app)
    check_app(app)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
