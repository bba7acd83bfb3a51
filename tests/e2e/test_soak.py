"""scripts/soak's short form against the build under test: churn of connect, handshake,
first frame, disconnect leaves korva with the descriptors it started with, no link open
on the inner server, and running (its resident-memory target needs a build without a
sanitizer: scripts/soak against the Release build)."""
import subprocess

import pytest

from conftest import BIN, KORVA, ROOT

pytestmark = pytest.mark.skipif(not ((BIN / "zlmp-source").exists() and (BIN / "zlmp-play").exists() and
                                     KORVA.exists()), reason="korva, zlmp-source or zlmp-play not built")


def test_short_soak():
    r = subprocess.run(["/usr/bin/python3", str(ROOT / "scripts" / "soak"), "--short", "--korva", str(KORVA),
                        "--bin-dir", str(BIN)], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr[-3000:]
