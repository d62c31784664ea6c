#!/usr/bin/env python3
"""The shipped bundle, as scripts/package.sh writes it.

  package_test.py build  --source S --out O --version V
      runs the package command into O and checks the archive: its name carries the project
      version, Info.plist too, and it holds the bundle with every file's mode kept.
  package_test.py elf    --out O
      every ELF file of O/SetupWizard.app finds each library it needs (DT_NEEDED) inside the
      bundle through its $ORIGIN-relative RUNPATH, or in the base-system list
      (cmake/BaseLibraries.txt); nothing else.
  package_test.py chroot --source S --out O --build B
      unpacks the archive into a root file system that holds only the base-system libraries
      (this machine's copies, with what they themselves need), fonts, the fontconfig
      configuration and a CA file in Fedora's place; binds /proc, /dev, /sys (read-only) and
      the X server's socket into it in a private mount namespace (unshare -m + chroot), and
      walks the trial install under Xvfb: the window title, the package installed, the
      reports delivered over HTTPS to the report collector, the hub started with its
      arguments, the machine identifier found by the bundle's own profiler stand-in.

Exit status 77 means skipped (CTest's SKIP_RETURN_CODE).
"""

import argparse
import ctypes
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import uuid

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import whole_program_test as wp  # noqa: E402  (the collector, the display, the key presses)

check = wp.check
Failure = wp.Failure
LIBDIR = "/usr/lib/x86_64-linux-gnu"
# Bundle file -> the library it opens at run time (dlopen).
RUNTIME_OPENED = {"Contents/MacOS/libsetupkit.so": "libcurl.so.4"}


def skip(why):
    print(f"skipped: {why}")
    return SKIP


def archive_path(out):
    found = [n for n in os.listdir(out) if re.fullmatch(r"SetupWizard-.+-linux-x86_64\.tar\.gz", n)]
    if len(found) != 1:
        raise Failure(f"one archive in {out} ({found})")
    return os.path.join(out, found[0])


def base_regexes(source):
    with open(os.path.join(source, "cmake", "BaseLibraries.txt")) as f:
        lines = [l.strip() for l in f]
    return [re.compile(l) for l in lines if l and not l.startswith("#")]


def is_base(name, regexes):
    return any(r.fullmatch(name) for r in regexes)


def is_elf(path):
    if os.path.islink(path) or not os.path.isfile(path):
        return False
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def dynamic_section(path):
    """(needed, runpath, rpath) of one ELF file, from readelf."""
    text = subprocess.run(["readelf", "-d", "-W", path], check=True, stdout=subprocess.PIPE,
                          text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", text)
    runpath = re.findall(r"\(RUNPATH\)\s+Library runpath: \[(.*?)\]", text)
    rpath = re.findall(r"\(RPATH\)\s+Library rpath: \[(.*?)\]", text)
    return needed, runpath, rpath


# ---------------------------------------------------------------------------------------
def cmd_build(args):
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ)
    env.setdefault("BUILD_DIR", os.path.join(os.path.dirname(out), "package-release"))
    subprocess.run(["bash", os.path.join(args.source, "scripts", "package.sh"), out], env=env,
                   check=True)
    app = os.path.join(out, "SetupWizard.app")
    archive = archive_path(out)
    check(os.path.basename(archive) == f"SetupWizard-{args.version}-linux-x86_64.tar.gz",
          f"the archive is named by the project version ({os.path.basename(archive)})")
    info = wp.read_plist(os.path.join(app, "Contents", "Info.plist"))
    check(info["CFBundleShortVersionString"] == info["CFBundleVersion"] == args.version,
          "Info.plist carries the version")
    with tarfile.open(archive) as tar:
        members = {m.name.rstrip("/"): m for m in tar.getmembers()}
    on_disk = {}
    for dirpath, dirnames, filenames in os.walk(app):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            on_disk[os.path.relpath(p, out)] = os.lstat(p)
    on_disk["SetupWizard.app"] = os.lstat(app)
    check(set(members) == set(on_disk), "the archive holds exactly the bundle")
    changed = [n for n, m in members.items() if m.mode != stat.S_IMODE(on_disk[n].st_mode)]
    check(not changed, f"every mode kept in the archive ({changed[:5]})")
    check(members["SetupWizard.app/Contents/MacOS/SetupWizard"].mode & 0o111 == 0o111,
          "the program is executable in the archive")
    return 0


# ---------------------------------------------------------------------------------------
def cmd_elf(args):
    out = os.path.abspath(args.out)
    app = os.path.join(out, "SetupWizard.app")
    if not os.path.isdir(app):
        raise Failure(f"no bundle at {app} (the package_build test makes it)")
    regexes = base_regexes(args.source)
    problems = []
    count = 0
    for dirpath, _, filenames in os.walk(app):
        for n in filenames:
            path = os.path.join(dirpath, n)
            if not is_elf(path):
                continue
            count += 1
            rel = os.path.relpath(path, app)
            needed, runpath, rpath = dynamic_section(path)
            if rpath:
                problems.append(f"{rel}: DT_RPATH {rpath} (RUNPATH only)")
            folders = []
            for entry in ":".join(runpath).split(":") if runpath else []:
                if not entry.startswith("$ORIGIN"):
                    problems.append(f"{rel}: RUNPATH entry {entry!r} not relative to $ORIGIN")
                    continue
                folder = os.path.realpath(entry.replace("$ORIGIN", dirpath, 1))
                if os.path.commonpath([folder, os.path.realpath(app)]) != os.path.realpath(app):
                    problems.append(f"{rel}: RUNPATH entry {entry!r} leaves the bundle")
                    continue
                folders.append(folder)
            if needed and not runpath:
                problems.append(f"{rel}: no RUNPATH")
            for lib in needed:
                if is_base(lib, regexes):
                    continue
                if not any(os.path.isfile(os.path.join(f, lib)) for f in folders):
                    problems.append(f"{rel}: needs {lib}, neither in the bundle nor in the base")
    check(count >= 10, f"the bundle holds its programs, libraries and plugins ({count} ELF files)")
    for p in problems:
        print(f"  {p}")
    check(not problems, "every ELF file resolves each DT_NEEDED in the bundle or the base list")
    # Libraries opened with dlopen, which no DT_NEEDED names: each is in the bundle where the
    # opening library's RUNPATH finds it (its own needs were checked with the rest above).
    for rel, opened in RUNTIME_OPENED.items():
        path = os.path.join(app, rel)
        with open(path, "rb") as f:
            check(opened.encode() + b"\0" in f.read(), f"{rel} opens {opened} by that name")
        _, runpath, _ = dynamic_section(path)
        folders = [os.path.realpath(e.replace("$ORIGIN", os.path.dirname(path), 1))
                   for e in ":".join(runpath).split(":") if e.startswith("$ORIGIN")]
        found = [f for f in folders if os.path.isfile(os.path.join(f, opened))]
        check(found and os.path.realpath(found[0]) ==
              os.path.realpath(os.path.join(app, "Contents", "Frameworks")),
              f"{opened} is in Contents/Frameworks, found through {rel}'s RUNPATH")
    for kind in ("platforms/libqxcb.so", "platforms/libqoffscreen.so",
                 "xcbglintegrations/libqxcb-glx-integration.so"):
        check(os.path.isfile(os.path.join(app, "Contents", "PlugIns", kind)), f"plugin {kind}")
    with open(os.path.join(app, "Contents", "MacOS", "qt.conf")) as f:
        conf = f.read()
    check("Prefix = ..\n" in conf and "Plugins = PlugIns\n" in conf,
          "qt.conf points Qt at Contents/PlugIns")
    return 0


# ---------------------------------------------------------------------------------------
def copy_library(root, name, source):
    dest = os.path.join(root, LIBDIR.lstrip("/"), name)
    if not os.path.exists(dest):
        shutil.copy2(os.path.realpath(source), dest)


def ldd(path):
    text = subprocess.run(["ldd", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True).stdout
    return re.findall(r"^\s*(\S+) => (/\S+)", text, re.M)


def assemble_root(root, regexes):
    """The base system and nothing more: the base libraries of this machine, what those need
    in turn, a shell, fonts, the fontconfig configuration, the X keyboard data, C.UTF-8."""
    for d in ("proc", "dev", "sys", "tmp/.X11-unix", "home/user/Downloads", "install", "bin",
              "etc/pki/tls/certs", "usr/share/fonts/truetype", "usr/share/X11", "usr/lib/locale",
              LIBDIR.lstrip("/"), "usr/lib64"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    os.chmod(os.path.join(root, "tmp"), 0o1777)
    os.symlink("usr/lib", os.path.join(root, "lib"))
    os.symlink("usr/lib64", os.path.join(root, "lib64"))
    base = []
    for name in sorted(os.listdir(LIBDIR)):
        if is_base(name, regexes):
            base.append(name)
            copy_library(root, name, os.path.join(LIBDIR, name))
    shutil.copy2(os.path.realpath("/lib64/ld-linux-x86-64.so.2"),
                 os.path.join(root, "usr/lib64/ld-linux-x86-64.so.2"))
    # What the base libraries need on this distribution comes with them on every other.
    brought = set()
    for name in base:
        for dep, path in ldd(os.path.join(LIBDIR, name)):
            if dep not in base and not os.path.exists(os.path.join(root, LIBDIR.lstrip("/"), dep)):
                brought.add(dep)
                copy_library(root, dep, path)
    print(f"root: {len(base)} base libraries; brought along by them: {' '.join(sorted(brought))}")
    shutil.copy2(os.path.realpath("/bin/sh"), os.path.join(root, "bin", "sh"))
    for dep, path in ldd("/bin/sh"):
        copy_library(root, dep, path)
    shutil.copytree("/etc/fonts", os.path.join(root, "etc", "fonts"), symlinks=False)
    shutil.copytree("/usr/share/fonts/truetype/dejavu",
                    os.path.join(root, "usr/share/fonts/truetype/dejavu"))
    for d in ("xkb", "locale"):
        if os.path.isdir(f"/usr/share/X11/{d}"):
            shutil.copytree(f"/usr/share/X11/{d}", os.path.join(root, "usr/share/X11", d))
    if os.path.isdir("/usr/lib/locale/C.utf8"):
        shutil.copytree("/usr/lib/locale/C.utf8", os.path.join(root, "usr/lib/locale/C.utf8"))
    with open(os.path.join(root, "etc", "passwd"), "w") as f:
        f.write("root:x:0:0:root:/home/user:/bin/sh\n")


def make_package(work, install_location, bundle_id):
    """A flat package holding a hub that records its arguments with shell built-ins only (the
    root has no other programs)."""
    stage = os.path.join(work, "pkgroot")
    app = os.path.join(stage, "Quorvane Hub.app")
    os.makedirs(os.path.join(app, "Contents", "MacOS"))
    os.makedirs(os.path.join(app, "Contents", "Resources"))
    wp.write_plist(os.path.join(app, "Contents", "Info.plist"), {
        "CFBundleName": "Quorvane Hub", "CFBundleIdentifier": bundle_id,
        "CFBundleExecutable": "Quorvane Hub"})
    wp.make_executable(os.path.join(app, "Contents", "MacOS", "Quorvane Hub"),
                       '#!/bin/sh\n'
                       'out="$HOME/hub-args.txt"\n'
                       ': > "$out"\n'
                       'for a in "$@"; do printf "%s\\n" "$a" >> "$out"; done\n'
                       ': > "$HOME/hub-done"\n')
    wp.write_plist(os.path.join(app, "Contents", "Resources", "hub.plist"),
                   {"Product Build": wp.PRODUCT_BUILD})
    return wp.flat_package(work, app, f"{bundle_id}.pkg", wp.PRODUCT_BUILD, install_location)


def host_machine_id(app):
    """This machine's identifier through the packaged library and its own profiler stand-in
    (PATH holds nothing)."""
    saved = os.environ.get("PATH", "")
    os.environ["PATH"] = ""
    try:
        lib = ctypes.CDLL(os.path.join(app, "Contents", "MacOS", "libmachineid.so"))
        buf = ctypes.create_string_buffer(13)
        lib.PASSGetID(buf, ctypes.c_uint64(13))
        return buf.value.decode()
    finally:
        os.environ["PATH"] = saved


def cmd_chroot(args):
    if os.geteuid() != 0:
        return skip("the packaged-bundle walk needs root (a private mount namespace and chroot)")
    for tool in ("Xvfb", "xdotool", "bsdtar", "cpio", "unshare", "chroot", "mount", "readelf"):
        if not shutil.which(tool):
            return skip(f"{tool} is not installed")
    if subprocess.run(["unshare", "--mount", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        return skip("no private mount namespace here (unshare --mount fails)")
    out = os.path.abspath(args.out)
    archive = archive_path(out)
    regexes = base_regexes(args.source)
    work = tempfile.mkdtemp(prefix="sw-package-")
    procs = []
    try:
        root = os.path.join(work, "root")
        assemble_root(root, regexes)
        with tarfile.open(archive) as tar:
            tar.extractall(os.path.join(root, "home/user/Downloads"))
        app_inside = "/home/user/Downloads/SetupWizard.app"
        app = root + app_inside
        res = os.path.join(app, "Contents", "Resources")
        bundle_id = f"com.quorvane.hub.pkg{uuid.uuid4().hex[:8]}"
        shutil.copy(make_package(work, "/install", bundle_id), os.path.join(res, "PreInstallQVL.pkg"))
        hub_inside = "/install/Quorvane Hub.app"
        wp.write_plist(os.path.join(res, "PatchSetup.plist"), {
            "Main Program": hub_inside,
            "Plist Path": hub_inside + "/Contents/Resources/hub.plist", "Bundle ID": bundle_id,
            "Version Code": "310", "NewBase Title": "Hub", "Product Build": wp.PRODUCT_BUILD,
            "VersionMajor": "3", "VersionMinor": "1", "PRODUCT": "Quorvane Hub",
            "Product Title": "Quorvane Hub", "Language": "English", "Language ID": "1",
            "Check Update Edition": "2", "EM2": ""})

        collector = wp.Collector(os.path.abspath(args.build), work)
        procs.append(collector)
        # The CA where Fedora keeps its bundle: no SSL_CERT_FILE, the library finds it there.
        shutil.copy(collector.ca, os.path.join(root, "etc/pki/tls/certs/ca-bundle.crt"))
        wp.write_plist(os.path.join(res, "SetupWizardSetting.plist"), {
            "Product Name": "Example Studio", "PID": "1234", "VID": 5, "LID": 1, "OEM": 0,
            "Report Endpoint": f"https://127.0.0.1:{collector.port}/installer/log",
            "Report Key": wp.REPORT_KEY})
        display = wp.Display(work)
        procs.append(display)
        machine_id = host_machine_id(os.path.join(out, "SetupWizard.app"))

        q = shlex.quote
        script = (f"mount --rbind /proc {q(root)}/proc && mount --rbind /dev {q(root)}/dev && "
                  f"mount --bind /sys {q(root)}/sys && "
                  f"mount -o remount,bind,ro {q(root)}/sys && "
                  f"mount --bind /tmp/.X11-unix {q(root)}/tmp/.X11-unix && "
                  f"exec chroot {q(root)} {q(app_inside + '/Contents/MacOS/SetupWizard')}")
        # Only what a desktop session sets; no library or plugin paths.
        env = {"HOME": "/home/user", "PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
               "DISPLAY": display.name, "QT_QPA_PLATFORM": "xcb", "LANG": "C.UTF-8"}
        host_env = dict(os.environ, DISPLAY=display.name)
        log_path = os.path.join(work, "wizard.log")
        log = open(log_path, "w")
        wizard = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                   script], env=env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(wp.Running(wizard))

        win = wp.wizard_window(host_env)
        check(wp.xdotool(host_env, "getwindowname", win) == "Example Studio Trial Setup",
              "the packaged wizard's window, trial title, in the base-only root")
        wp.wait_for(lambda: "Install-step1" in collector.names(), 20, "the Install-step1 report")
        wp.press_return(host_env)
        hub = root + hub_inside
        wp.wait_for(lambda: os.path.exists(os.path.join(hub, "Contents/Resources/hub.plist")), 60,
                    "the hub's installation")
        wp.wait_for(lambda: "execute result" in open(log_path).read(), 30, "the installation's end")
        check(os.access(os.path.join(hub, "Contents", "MacOS", "Quorvane Hub"), os.X_OK),
              "the bundle's installer tool installed the package inside the root")
        time.sleep(0.5)
        wp.press_return(host_env)
        wizard.wait(wp.scaled(30))
        log.close()
        check(wizard.returncode == 0, "the wizard ended after the launch step")
        home = os.path.join(root, "home", "user")
        wp.wait_for(lambda: os.path.exists(os.path.join(home, "hub-done")), 20, "the hub's start")
        with open(os.path.join(home, "hub-args.txt")) as f:
            hub_args = f.read().splitlines()
        check(hub_args == ["/LITE", "PID=1234@VID=5"], f"the hub got its arguments ({hub_args})")

        names = collector.names()
        check(names == ["Install-step1", "Install-step2", "Install-step3"],
              f"the reports arrived over HTTPS, trusting the CA in Fedora's place ({names})")
        ids = {r["report"]["UserActivityInfo"]["MachineID"] for r in collector.reports()}
        check(ids == {machine_id}, f"the reports carry this machine's identifier ({ids}, "
              f"{machine_id} through the bundle's profiler outside the root)")
        if wp_has_serial_disk():
            check(machine_id != "RFFFFFFFFFFF", "the identifier is real")
        patch = wp.read_plist(os.path.join(home, "Library", "Preferences", bundle_id + ".patch.plist"))
        check(patch["RealDigits"] == machine_id, "the patch list holds the identifier")
        text = open(log_path).read()
        check("no CA certificate bundle found" not in text and "sync ret = " in text,
              "the service's answers logged")

        # The same root without any CA bundle: a clear line, and the report fails.
        os.remove(os.path.join(root, "etc/pki/tls/certs/ca-bundle.crt"))
        before = len(collector.reports())
        log_path = os.path.join(work, "wizard-no-ca.log")
        log = open(log_path, "w")
        wizard = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                   script], env=env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(wp.Running(wizard))
        wp.wizard_window(host_env)
        wp.wait_for(lambda: "] fail\n" in open(log_path).read(), 20, "the failed report")
        text = open(log_path).read()
        check("] no CA certificate bundle found (set SSL_CERT_FILE to one)\n" in text,
              "no CA bundle anywhere: the log says so and the report fails")
        wizard.terminate()
        wizard.wait(wp.scaled(30))
        log.close()
        check(len(collector.reports()) == before, "nothing reached the collector without a CA")
        print("package: all checks passed in the base-only root")
        return 0
    except (Failure, subprocess.SubprocessError, OSError, KeyError, IndexError, ValueError) as e:
        wp.report_failure(e, work)
        return 1
    finally:
        # The mounts live only in the walk's own namespace; here the root is plain folders.
        wp.tear_down(procs, work, args.keep)


def wp_has_serial_disk():
    for name in os.listdir("/sys/block"):
        if re.match(r"(loop|ram|zram|dm-|md)", name):
            continue
        for f in ("serial", "device/serial", "device/vpd_pg80"):
            try:
                with open(os.path.join("/sys/block", name, f), "rb") as fh:
                    data = fh.read()
                    if data[4 if f.endswith("pg80") else 0:].strip(b" \t\r\n\0"):
                        return True
            except OSError:
                pass
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=("build", "elf", "chroot"))
    ap.add_argument("--source", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--build")
    ap.add_argument("--version")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    args.source = os.path.abspath(args.source)
    try:
        return {"build": cmd_build, "elf": cmd_elf, "chroot": cmd_chroot}[args.command](args)
    except (Failure, subprocess.CalledProcessError, OSError, KeyError) as e:
        print(f"FAILED: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
