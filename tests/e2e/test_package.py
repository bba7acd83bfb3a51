"""Operations: the systemd unit (systemd-analyze verify and security), the readiness notices
korva sends to systemd's notify socket, the Debian packages that scripts/package makes
(their scripts, documents, stripped binaries and debug symbols, lintian; unpacked with dpkg-deb
into a temporary root, the daemon started from there against the dev agent under the unit's
system-call filter), and the Grafana dashboard's expressions against the metrics korva exports."""
import errno
import gzip
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import types
import urllib.request

import pytest
import yaml

from conftest import BUILD, KORVA, ROOT, base_config, free_port, listening, read, stop_process, wait_for, write_config

UNIT = ROOT / "packaging" / "korva.service"
DASHBOARD = ROOT / "packaging" / "grafana-korva.json"


def unit_settings():
    out = {}
    for line in UNIT.read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            out[k.strip()] = v.strip()
    return out


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="no systemd-analyze")
def test_unit_verifies(tmp_path):
    s = unit_settings()
    assert s["Type"] == "notify" and s["User"] == "korva" and s["ProtectSystem"] == "strict"
    assert "/var/log/korva" in s["ReadWritePaths"].split() and s["LogsDirectory"] == "korva"
    assert int(s["LimitNOFILE"]) >= 200000  # the capacity table's viewers, a descriptor each
    assert s["ExecStart"] == "/usr/bin/korva -c /etc/korva/config.yaml"
    # Core dumps would carry the decrypted secrets; no capability is needed above port 1024.
    assert s["LimitCORE"] == "0" and s["CapabilityBoundingSet"] == "" and s["UMask"] == "0077"
    # The agent's socket is its own: a RuntimeDirectory of korva's would go with every stop.
    assert "RuntimeDirectory" not in s
    # verify checks that ExecStart is an executable: the built binary stands in for the
    # installed one (no running systemd is needed).
    copy = tmp_path / "korva.service"
    copy.write_text(UNIT.read_text().replace("ExecStart=/usr/bin/korva", "ExecStart=%s" % KORVA))
    r = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stderr == "" and r.stdout == "", r.stderr
    # systemd's own exposure score of the sandbox, at most 2.0 (the threshold counts tenths;
    # 6.0 before the sandbox was tightened).
    r = subprocess.run(["systemd-analyze", "security", "--offline=true", "--threshold=20", "--no-pager", str(copy)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout[-3000:]
    # and it does speak up about a broken one
    copy.write_text(copy.read_text().replace("Type=notify", "Type=notfy"))
    r = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True, text=True, timeout=60)
    assert "Failed to parse service type" in r.stderr


def test_ready_once_started_and_stopping_on_sigterm(tmp_path, dev_agent, korva):
    """Type=notify: READY=1 only after "service Start success", STOPPING=1 after SIGTERM,
    on the datagram socket named by NOTIFY_SOCKET, as systemd would receive them."""
    path = str(tmp_path / "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(60)  # an ASan korva on a busy host can take a while to start
    try:
        agent = dev_agent()
        k = korva(base_config(tmp_path, agent.sock), env={"NOTIFY_SOCKET": path})
        msg = sock.recv(4096).decode()
        assert msg == "READY=1"
        assert "service Start success" in k.stack_log
        k.proc.send_signal(signal.SIGTERM)
        msg = sock.recv(4096).decode()
        assert msg == "STOPPING=1"
        assert k.finish() == 0
        assert "Got signal: terminated" in k.stack_log
    finally:
        sock.close()


def unit_values(key):
    """Every value of `key` in the unit, in order (SystemCallFilter may come more than once)."""
    return [line.split("=", 1)[1].strip() for line in UNIT.read_text().splitlines()
            if line.startswith(key + "=")]


def syscall_groups():
    """systemd's own system-call groups, as `systemd-analyze syscall-filter` lists them."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True, check=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        name = line.strip()
        if not name or name.startswith("#"):
            continue
        if line.startswith("@"):
            current = groups.setdefault(name, set())
        elif current is not None:
            current.add(name)
    return groups


def unit_seccomp_filter():
    """The unit's SystemCallFilter, RestrictAddressFamilies and MemoryDenyWriteExecute as the
    seccomp filter systemd loads before korva runs, made with libseccomp from systemd's own
    groups. Calls outside it fail with EPERM (SystemCallErrorNumber=EPERM), as under the unit."""
    import mmap
    import seccomp

    groups = syscall_groups()

    def expand(names):
        out = set()
        for n in names:
            out |= expand(groups[n]) if n.startswith("@") else {n}
        return out

    allowed = set()
    for value in unit_values("SystemCallFilter"):
        names = expand(value.lstrip("~").split())
        allowed = allowed - names if value.startswith("~") else allowed | names
    assert unit_values("SystemCallErrorNumber") == ["EPERM"] and unit_values("MemoryDenyWriteExecute") == ["true"]
    f = seccomp.SyscallFilter(defaction=seccomp.ERRNO(errno.EPERM))
    for name in sorted(allowed - {"socket", "mmap", "mprotect", "pkey_mprotect"}):
        try:
            f.add_rule(seccomp.ALLOW, name)
        except (RuntimeError, ValueError):
            pass  # a call of another architecture
    for family in unit_values("RestrictAddressFamilies")[0].split():
        f.add_rule(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.EQ, getattr(socket, family)))
    wx = mmap.PROT_WRITE | mmap.PROT_EXEC
    for prot in (0, mmap.PROT_WRITE, mmap.PROT_EXEC):
        f.add_rule(seccomp.ALLOW, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, wx, prot))
    for call in ("mprotect", "pkey_mprotect"):
        f.add_rule(seccomp.ALLOW, call, seccomp.Arg(2, seccomp.MASKED_EQ, mmap.PROT_EXEC, 0))
    return f


def sandbox_env():
    """The sanitizers' own needs outside the unit's filter: LeakSanitizer stops the world with
    ptrace and ASan lowers RLIMIT_CORE itself (the unit's LimitCORE=0 does that here)."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(o for o in env.get("ASAN_OPTIONS", "").split(":") if o and
                                   not o.startswith(("detect_leaks=", "disable_coredump="))) + \
        ":detect_leaks=0:disable_coredump=0"
    return env


def elf_build_id(path):
    out = subprocess.run(["readelf", "-n", str(path)], capture_output=True, text=True, check=True).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", out).group(1)


def elf_sections(path):
    out = subprocess.run(["readelf", "-S", "-W", str(path)], capture_output=True, text=True, check=True).stdout
    return set(re.findall(r"\]\s+(\.\S+)", out))


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """scripts/package's packages of the test build (--quick: uncompressed, no library
    dependencies), unpacked into one root with their control files beside it."""
    tmp = tmp_path_factory.mktemp("packages")
    out = tmp / "debs"
    r = subprocess.run([str(ROOT / "scripts" / "package"), "--no-build", "--quick", "--build-dir", str(BUILD),
                        "--out", str(out)], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    debs = {p.name.split("_")[0]: p for p in out.glob("*.deb")}
    assert set(debs) == {"korva", "korva-tools", "korva-dbgsym", "korva-tools-dbgsym"}
    root = tmp / "root"
    (tmp / "control").mkdir()
    for name, deb in debs.items():
        subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
        subprocess.run(["dpkg-deb", "-e", str(deb), str(tmp / "control" / name)], check=True)
    yield types.SimpleNamespace(debs=debs, root=root, control=tmp / "control")
    shutil.rmtree(tmp)  # half a GiB of sanitizer builds


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_packages_hold_the_files_scripts_and_documents(packages):
    root, control = packages.root, packages.control
    for f in ("usr/bin/korva", "etc/korva/config.yaml", "lib/systemd/system/korva.service", "usr/bin/zlmp-play",
              "usr/bin/zlmp-source", "usr/bin/korva-dev-agent", "usr/bin/korva-api", "usr/bin/korva-config-center",
              "usr/share/korva/web-viewer/index.html", "usr/share/korva/grafana-korva.json"):
        assert (root / f).exists(), f
    assert (root / "var/log/korva").is_dir()
    assert (root / "lib/systemd/system/korva.service").read_text() == UNIT.read_text()
    for program in (root / "usr/bin").iterdir():
        pages = list((root / "usr/share/man").glob("man[18]/%s.[18].gz" % program.name))
        assert len(pages) == 1 and gzip.decompress(pages[0].read_bytes()).startswith(b".TH "), program.name
    assert (control / "korva" / "conffiles").read_text().split() == ["/etc/korva/config.yaml"]
    assert "adduser" in field(packages.debs["korva"], "Depends")
    # What the Python tools import beyond the standard library.
    tools_depends = [d.strip() for d in field(packages.debs["korva-tools"], "Depends").split(",")]
    assert {"python3", "python3-jwt", "python3-yaml"} <= set(tools_depends)

    # Maintainer scripts: POSIX shell that parses, stops on errors, and handles the unit the
    # way Debian's helpers do.
    scripts = {s: (control / "korva" / s).read_text() for s in ("postinst", "prerm", "postrm")}
    for name, text in scripts.items():
        assert text.startswith("#!/bin/sh\n") and "\nset -e\n" in text, name
        r = subprocess.run(["sh", "-n", str(control / "korva" / name)], capture_output=True, text=True)
        assert r.returncode == 0, (name, r.stderr)
    assert "deb-systemd-helper enable" in scripts["postinst"] and "try-restart" in scripts["postinst"]
    assert "deb-systemd-invoke stop" in scripts["prerm"] and "deb-systemd-helper purge" in scripts["postrm"]

    # copyright and changelog in each package's documentation folder; a debug-symbol
    # package's folder is a link to the one of the package it serves.
    version = field(packages.debs["korva"], "Version")
    for pkg in ("korva", "korva-tools"):
        doc = root / "usr/share/doc" / pkg
        copyright = (doc / "copyright").read_text()
        assert copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        assert "\nFiles: *\nCopyright: " in copyright and "\nLicense: " in copyright
        changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
        assert re.match(r"korva \(%s\) \w+; urgency=\w+\n" % re.escape(version), changelog), changelog[:80]
        assert re.search(r"\n -- .+ <.+@.+>  \w{3}, \d{2} \w{3} \d{4} [\d:]{8} [+-]\d{4}\n", changelog)
        assert field(packages.debs[pkg], "Version") == version
        assert os.readlink(root / "usr/share/doc" / (pkg + "-dbgsym")) == pkg

    # The packaged configuration is config/local.yaml with the installed paths, the agent's
    # own socket (korva's runtime directory goes with every stop) and no signing secret.
    text = (root / "etc/korva/config.yaml").read_text()
    cfg, local = yaml.safe_load(text), yaml.safe_load((ROOT / "config/local.yaml").read_text())
    assert cfg["log"]["path"] == "/var/log/korva" and cfg["apollo"]["cache_dir"] == "/var/lib/korva/apollo"
    assert cfg["quib_agent"]["sock"] == "/run/quib-agent/quib-agent.sock"
    assert cfg["jwt"] == {"secret": ""} and local["jwt"]["secret"] not in text and "korva-demo-secret" not in text
    for key in ("zlmp_service", "http", "wsserver", "trace_port", "redis"):
        assert cfg[key] == local[key], key


def test_binaries_are_stripped_and_the_debug_packages_hold_their_symbols(packages):
    root = packages.root
    for binary, dbgsym in (("korva", "korva-dbgsym"), ("zlmp-play", "korva-tools-dbgsym"),
                           ("zlmp-source", "korva-tools-dbgsym")):
        path = root / "usr/bin" / binary
        sections = elf_sections(path)
        assert not sections & {".symtab", ".debug_info", ".debug_line"}, (binary, sections)
        build_id = elf_build_id(path)
        debug = root / "usr/lib/debug/.build-id" / build_id[:2] / (build_id[2:] + ".debug")
        assert debug.is_file(), (binary, debug)
        assert elf_build_id(debug) == build_id and {".debug_info", ".symtab"} <= elf_sections(debug), binary
        assert build_id in field(packages.debs[dbgsym], "Build-Ids").split()
        assert field(packages.debs[dbgsym], "Depends") == "%s (= %s)" % (
            dbgsym[:-len("-dbgsym")], field(packages.debs[dbgsym], "Version"))


@pytest.mark.skipif(not shutil.which("lintian"), reason="no lintian")
def test_lintian_finds_no_error(packages):
    # The quick packages are uncompressed and carry no library dependencies on purpose;
    # scripts/package's own have both.
    quick = "missing-dependency-on-libc,uses-no-compression-for-data-tarball,uses-no-compression-for-control-tarball"
    r = subprocess.run(["lintian", "--suppress-tags", quick, *map(str, packages.debs.values())],
                       capture_output=True, text=True, timeout=600)
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    assert errors == [] and r.returncode == 0, r.stdout + r.stderr


def packaged_run_config(packages, tmp_path, secret):
    """The packaged configuration, moved to this run's ports and directories."""
    cfg = yaml.safe_load((packages.root / "etc/korva/config.yaml").read_text())
    log_dir = tmp_path / "log"
    log_dir.mkdir()
    cfg["log"]["path"] = str(log_dir)
    cfg["quib_agent"]["sock"] = str(tmp_path / "agent.sock")
    cfg["zlmp_service"]["listening_port"] = free_port()
    cfg["http"]["listening_port"] = free_port()
    cfg["trace_port"] = free_port()
    cfg["agent_api_service"]["listening_port"] = free_port()
    if secret is not None:
        cfg["jwt"]["secret"] = secret
    write_config(tmp_path / "korva.yaml", cfg)
    return cfg, log_dir


def start_packaged(packages, tmp_path, cfg):
    """The packaged dev agent, and the packaged korva under the unit's system-call filter."""
    agent = subprocess.Popen(["/usr/bin/python3", str(packages.root / "usr/bin/korva-dev-agent"), "--sock",
                              cfg["quib_agent"]["sock"]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(cfg["quib_agent"]["sock"]), what="packaged dev agent")
    sandbox = unit_seccomp_filter()
    k = subprocess.Popen([str(packages.root / "usr/bin/korva"), "-c", str(tmp_path / "korva.yaml")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=sandbox_env(), preexec_fn=sandbox.load)
    return agent, k


@pytest.mark.parametrize("secret", [None, "ENC()"], ids=["packaged", "decrypts-to-empty"])
def test_packaged_configuration_refuses_to_start_without_a_secret(packages, tmp_path, secret):
    cfg, log_dir = packaged_run_config(packages, tmp_path, secret)
    agent, k = start_packaged(packages, tmp_path, cfg)
    try:
        out, err = k.communicate(timeout=60)
    finally:
        stop_process(agent)
        stop_process(k)
    reason = "jwt.secret is empty in %s: set the signing secret" % (tmp_path / "korva.yaml")
    assert k.returncode == 1, err.decode()
    assert reason in err.decode() and reason in read(log_dir / "stack.log")
    assert "service Start success" not in err.decode()


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="no systemd-analyze")
def test_the_daemon_runs_from_the_packages_in_the_units_sandbox(packages, tmp_path):
    """The packaged korva with the packaged configuration and a secret set, under the unit's
    system-call filter and address families: it lists the interfaces (netlink), talks to the
    agent (AF_UNIX), serves a viewer, and stops cleanly."""
    cfg, log_dir = packaged_run_config(packages, tmp_path, "ENC(a29ydmEtcGFja2FnZS1zZWNyZXQ=)")
    secret = "korva-package-secret"  # the value above, decrypted by the agent
    source = subprocess.Popen([str(packages.root / "usr/bin/zlmp-source"), "--listen", "127.0.0.1:0", "--no-stdin"],
                              stdout=subprocess.PIPE, text=True)
    agent, k = start_packaged(packages, tmp_path, cfg)
    try:
        camera = source.stdout.readline().split()[1]
        wait_for(lambda: "service Start success" in read(log_dir / "stack.log") or k.poll() is not None, 60,
                 what="packaged korva start")
        if k.poll() is not None:
            out, err = k.communicate()
            pytest.fail("packaged korva exited %d: %s" % (k.returncode, (out + err).decode(errors="replace")[-3000:]))
        # Listening, as /proc shows its sockets.
        wait_for(lambda: cfg["zlmp_service"]["listening_port"] in listening(k.pid), 60, what="the ZLMP listener")
        play = subprocess.run([str(packages.root / "usr/bin/zlmp-play"), "zlmp://127.0.0.1:%d/live/cam1" %
                               cfg["zlmp_service"]["listening_port"], "--make-token", "--key", secret, "--inner", camera,
                               "--first-frame-only", "--duration", "60", "--json", "-q"], capture_output=True,
                              text=True, timeout=120)
        out = json.loads(play.stdout)
        assert out["handshakes"] == 1 and out["aggregate"]["all"]["frames"] > 0, play.stderr
        text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % cfg["trace_port"], timeout=10).read().decode()
        assert 'korva_sessions_started_total{mode="live",transport="zlmp"} 1' in text
        k.terminate()
        k.wait(30)
    finally:
        for p in (k, source, agent):
            stop_process(p)
    assert k.returncode == 0, k.stderr.read().decode(errors="replace")[-3000:]


def dashboard_expressions():
    d = json.loads(DASHBOARD.read_text())
    exprs = [t["expr"] for p in d["panels"] for t in p.get("targets", [])]
    exprs += [v["query"]["query"] if isinstance(v.get("query"), dict) else v["query"]
              for v in d["templating"]["list"] if v["type"] == "query"]
    return d, exprs


PROMQL_WORDS = {"sum", "by", "rate", "irate", "increase", "histogram_quantile", "label_values", "without", "avg",
                "max", "min", "le", "instance", "mode", "transport", "reason", "kind", "result", "route", "code",
                "refused", "accepted", "bool", "on", "ignoring"}


def test_dashboard_expressions_name_exported_metrics(tmp_path, dev_agent, korva):
    """Every metric name in the dashboard's expressions is one korva's /metrics lists (a
    histogram's _bucket, _sum and _count included), and every label it filters or groups
    by is one that metric carries."""
    agent = dev_agent()
    cfg = base_config(tmp_path, agent.sock)
    cfg["trace_port"] = free_port()
    k = korva(cfg)
    k.wait_started()
    from prometheus_client.parser import text_string_to_metric_families
    text = wait_for(lambda: urllib.request.urlopen("http://127.0.0.1:%d/metrics" % cfg["trace_port"],
                                                   timeout=5).read().decode(), what="metrics")
    labels = {}
    for fam in text_string_to_metric_families(text):
        for s in fam.samples:
            labels.setdefault(s.name, set()).update(s.labels)
    d, exprs = dashboard_expressions()
    assert len(exprs) >= 10
    titles = " ".join(p["title"].lower() for p in d["panels"])
    for topic in ("viewers", "throughput", "dropped", "set-up", "token"):
        assert topic in titles, topic
    used = set()
    for e in exprs:
        plain = re.sub(r'"[^"]*"', '""', e)  # label values and regexes
        plain = re.sub(r"\[[^\]]*\]", "", plain)  # range selectors
        for name in re.findall(r"[a-zA-Z_:][a-zA-Z0-9_:]*", plain):
            if name in PROMQL_WORDS or name.startswith("$") or name.isdigit():
                continue
            assert name in labels, "%s in %s is not exported" % (name, e)
            used.add(name)
        for metric, selector in re.findall(r"([a-zA-Z_:][a-zA-Z0-9_:]*)\{([^}]*)\}", e):
            for label in re.findall(r"([a-zA-Z_]+)\s*=~?", selector):
                assert label == "instance" or label in labels[metric], (metric, label)
        for group in re.findall(r"by \(([^)]*)\)", e):
            for label in [g.strip() for g in group.split(",")]:
                assert label == "le" or any(label in labels[n] for n in used), (label, e)
    assert {"korva_sessions_open", "korva_viewer_bytes_total", "korva_viewer_frames_dropped_total",
            "korva_sessions_started_total", "korva_token_checks_total"} <= used
    k.stop()
