"""The README's demo and the private-set-intersection example run on real encryption and stay accurate."""
import os
import re
import subprocess
import sys

import _pyulvarix_cppwrappers as ulv

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def run_example(name):
    module_dir = os.path.dirname(ulv.__file__)
    env = dict(os.environ, PYTHONPATH=module_dir + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.run([sys.executable, name], cwd=os.path.join(ROOT, "examples"), env=env,
                          capture_output=True, text=True, check=True).stdout


def test_demo_runs_and_reports_small_errors():
    out = run_example("demo.py")
    assert "SealCkksContext, 8192 slots, 128-bit security" in out
    errors = [float(e) for e in re.findall(r"largest error against numpy (\S+)", out)]
    assert len(errors) == 4 and max(errors) < 1e-5


def test_psi_example_finds_the_common_samples():
    # The example passes a fresh session nonce, as privacy requires.
    out = run_example("psi_federated_learning.py")
    lines = re.findall(r"client (\d): samples held by every client: \[(.*?)\]; first rows of its compacted data: "
                       r"\[(.*?)\]; left out for want of a bin: \[(.*?)\]", out)
    assert len(lines) == 3, out
    for _, common, rows, left in lines:
        common, left = ({int(x) for x in s.split(",") if x.strip()} for s in (common, left))
        assert common == {22, 33} - left
        assert sorted(int(x) for x in rows.split(",") if x.strip()) == sorted(common)
