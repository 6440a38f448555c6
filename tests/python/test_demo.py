"""The README's demo runs on real encryption and stays accurate."""
import os
import re
import subprocess
import sys

import _pyulvarix_cppwrappers as ulv

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def test_demo_runs_and_reports_small_errors():
    module_dir = os.path.dirname(ulv.__file__)
    env = dict(os.environ, PYTHONPATH=module_dir + os.pathsep + os.environ.get("PYTHONPATH", ""))
    out = subprocess.run([sys.executable, "demo.py"], cwd=os.path.join(ROOT, "examples"), env=env,
                         capture_output=True, text=True, check=True).stdout
    assert "SealCkksContext, 8192 slots, 128-bit security" in out
    errors = [float(e) for e in re.findall(r"largest error against numpy (\S+)", out)]
    assert len(errors) == 4 and max(errors) < 1e-5
