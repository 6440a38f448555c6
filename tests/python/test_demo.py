"""The README's demo, its code examples and every shipped example run on real encryption and stay accurate."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def run_example(name, *args):
    module_dir = os.path.dirname(ulv.__file__)
    env = dict(os.environ, PYTHONPATH=module_dir + os.pathsep + os.environ.get("PYTHONPATH", ""))
    run = subprocess.run([sys.executable, name, *args], cwd=os.path.join(ROOT, "examples"), env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, name + " failed:\n" + run.stdout + run.stderr
    return run.stdout


# Every shipped example at its smallest size, with what its output must say; each example also checks its own
# results against a clear computation (an assert that fails the run). The demo and the PSI example are run by
# the tests above and below.
# The AES example runs its widest size alone, the one whose fractional bits leave the fewest integer bits (about
# two minutes: every bit of every AES round is a ciphertext).
SMALLEST = {
    "aes_transciphering.py": (["512", "2", "0", "32"], [r"42 fractional and 18 integer bits",
                                                      r"32-bit integers: .* exact: True"]),
    "bootstrap.py": (["1024", "0", "2"], [r"40 products with [1-9]\d* bootstraps", r"largest error against numpy"]),
    "digits_on_encrypted_data.py": (["--images", "4", "--skip-trees", "--circuit-threads", "2"],
                                    [r"CNN, circuit on 2 thread\(s\):", r"logistic regression, circuit on 2"]),
    "first_model.py": ([], [r"16 samples predicted encrypted, largest error against the plain model"]),
}


def test_every_example_is_run_here():
    shipped = {f for f in os.listdir(os.path.join(ROOT, "examples")) if f.endswith(".py")}
    assert shipped == set(SMALLEST) | {"demo.py", "psi_federated_learning.py"}


@pytest.mark.parametrize("name", sorted(SMALLEST))
def test_example_runs_as_shipped_at_its_smallest_size(name):
    args, expected = SMALLEST[name]
    out = run_example(name, *args)
    for pattern in expected:
        assert re.search(pattern, out), (pattern, out)
    # The digits example prints its comparison with the plain models rather than asserting it.
    if name.startswith("digits"):
        assert re.findall(r"same class as the plain model: (\S+)%", out) == ["100.00"] * 4, out
        assert max(float(d) for d in re.findall(r"largest score difference (\S+)", out)) < 1e-3, out


def test_demo_runs_and_reports_small_errors():
    out = run_example("demo.py")
    assert "SealCkksContext, 8192 slots, 128-bit security" in out
    errors = [float(e) for e in re.findall(r"largest error against numpy (\S+)", out)]
    assert len(errors) == 4 and max(errors) < 1e-5


def test_psi_example_finds_the_common_samples():
    # The example passes a fresh session nonce, as privacy requires.
    out = run_example("psi_federated_learning.py")
    lines = re.findall(r"client (\d): samples held by every client: \[(.*?)\]; first rows of its compacted data: "
                       r"\[(.*?)\]", out)
    assert len(lines) == 3, out
    # Every client obtains the true intersection, and their compacted rows line up.
    for _, common, rows in lines:
        assert common == rows == "22, 33", out


def readme_examples():
    """The README's indented code blocks that import the module, as runnable scripts."""
    blocks, block = [], []
    for line in open(os.path.join(ROOT, "README.md")).read().split("\n") + [""]:
        if line.startswith("    ") or (block and not line.strip()):
            block.append(line[4:])
        else:
            if any(b.startswith("import ") and "_pyulvarix_cppwrappers" in b for b in block):
                blocks.append("\n".join(block).strip() + "\n")
            block = []
    return blocks


def test_readme_examples_run_and_print_what_they_say(tmp_path):
    blocks = readme_examples()
    assert len(blocks) >= 4
    module_dir = os.path.dirname(ulv.__file__)
    env = dict(os.environ, PYTHONPATH=module_dir + os.pathsep + os.environ.get("PYTHONPATH", ""))
    outputs = []
    for i, code in enumerate(blocks):
        folder = tmp_path / str(i)
        folder.mkdir()
        run = subprocess.run([sys.executable, "-c", code], cwd=folder, env=env, capture_output=True, text=True)
        assert run.returncode == 0, code + run.stderr
        outputs.append(run.stdout)
    text = "\n".join(outputs)
    # The values the comments promise, against the clear computations.
    squares = [float(v) for v in re.search(r"^\[([^\]]*)\]$", outputs[0], re.M).group(1).split()]
    np.testing.assert_allclose(squares, np.linspace(-1, 1, 8192)[:4] ** 2, atol=1e-6)
    # The default activation is a polynomial sigmoid within 0.017 of the true one on |x| <= 8.
    probability = float(re.search(r"^\[\[(\S+)\]\]$", text, re.M).group(1))
    assert abs(probability - 1 / (1 + np.exp(-0.2))) < 0.017
    assert "{'a': 2.5, 'b': 5.25}" in re.sub(r"(\d\.\d{2})\d*", r"\1", text), text
    # The k-means example assigns every sample as scikit-learn does.
    assert re.search(r"^k-means agreement 1\.0$", text, re.M), text
    # The ARIMA example compiles, fits and decrypts phi as the clear method of moments has it.
    fitted, clear = map(float, re.search(r"^ARIMA phi (\S+) clear (\S+)$", text, re.M).groups())
    assert abs(fitted - clear) < 1e-6 and abs(clear - 0.482) < 1e-3
    chain, error = re.search(r"^(\d+) (\S+)$", outputs[[i for i, b in enumerate(blocks) if "bootstrap()" in b][0]],
                             re.M).groups()
    assert int(chain) > 0 and float(error) < 1e-4
