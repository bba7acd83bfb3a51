"""The fleet test bed (tools/fleet, scripts/fleet) in its loopback form: three korva
processes sharing a Redis master, its replica and three sentinels, with a zlmp-source and a
dev agent per node. Requests registered through one node play through the others; the master
killed under registrations and viewers, then a node killed under viewers on every node."""
import sys

import pytest

from conftest import BIN, KORVA, ROOT

sys.path.insert(0, str(ROOT / "tools" / "fleet"))
import fleet  # noqa: E402

pytestmark = pytest.mark.skipif(not (KORVA.exists() and (BIN / "zlmp-play").exists()),
                                reason="korva or zlmp-play not built")


def test_the_fleet_plays_across_nodes_and_rides_out_a_master_and_a_node_killed(tmp_path):
    table = fleet.run(tmp_path, KORVA, BIN, fleet.Loopback(), ["plays", "master-kill", "node-kill"], viewers=5,
                      requests=10)
    assert not table.failed(), table.failed()
    figures = {(r["scenario"], r["figure"]) for r in table.rows}
    # Every scenario ran to its end.
    assert ("master-kill", "frames those viewers missed") in figures
    assert ("node-kill", "viewers on the killed node ended (of 5)") in figures
