"""The README's path for a newcomer: the scripts and commands it gives work from a fresh clone as written."""
import os
import re
import subprocess
import sys
import tomllib

from packaging.requirements import Requirement

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def readme(name="README.md"):
    with open(os.path.join(ROOT, name)) as f:
        return f.read()


def section(title, name="README.md"):
    text = readme(name)
    start = text.index("\n" + title + "\n")
    end = text.find("\n#", start + len(title) + 2)
    return text[start:end if end >= 0 else len(text)]


def shell_blocks(text):
    """Indented blocks that are shell commands (not Python)."""
    blocks = re.findall(r"(?:^    .*\n)+", text, re.M)
    return [[line[4:] for line in b.splitlines()] for b in blocks if not re.search(r"^    (import|from) ", b, re.M)]


def test_pip_path_starts_from_a_clone_in_a_virtual_environment_with_the_build_packages_installed():
    install = section("## Install")
    assert ["python3 -m venv ulvarix-env && . ulvarix-env/bin/activate", "pip install -v ."] in shell_blocks(install)
    # The build with the environment's own packages, which the README offers beside pip's isolated build.
    assert "`bash scripts/install-deps.sh --build-only`" in install
    assert "`pip install --no-build-isolation -v .`" in install
    # --no-build-isolation builds with what install-deps.sh --build-only installed: the requirements file
    # must hold every build requirement of pyproject.toml, within its range (pybind11: the developer build's
    # 2.13 of the 2.13 to 3.x the bindings support).
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        requires = tomllib.load(f)["build-system"]["requires"]
    with open(os.path.join(ROOT, "requirements-build.txt")) as f:
        listed = {r.name: r for r in (Requirement(line) for line in f if line.strip() and not line.startswith("#"))}
    for r in map(Requirement, requires):
        lowest = [s.version for s in listed[r.name].specifier if s.operator in (">=", "==")]
        assert lowest and all(r.specifier.contains(v) for v in lowest), (r, listed[r.name])
    # An isolated build must not probe a cmake or ninja of the outer environment, whose Python package it
    # cannot import ("Could not determine CMake version via --version ... No module named 'cmake'").
    names = {re.split(r"[<>=!~ \[]", r, maxsplit=1)[0] for r in requires}
    assert {"cmake", "ninja"} <= names


def test_readme_states_jobs_build_time_and_no_machine_specific_path():
    text, contributing = readme(), readme("CONTRIBUTING.md")
    assert "/work/" not in text and "/work/" not in contributing
    assert "`flock /tmp/ulvarix-fullsize.lock build/MeasureSealCosts`" in contributing
    build = section("## Building", "CONTRIBUTING.md")
    assert "two jobs held to two cores" in build and "load average" in build
    assert "8.5 minutes" not in text + contributing
    install = section("## Install")
    assert "ULVARIX_JOBS=2 bash scripts/demo.sh" in install and "one compile job per core" in install


def _python_after_env(tmp_path, **env_vars):
    env = {k: v for k, v in os.environ.items() if k != "VIRTUAL_ENV"}
    env.update(env_vars)
    script = '. "$1/scripts/python-env.sh" && ulvarix_python_env "$1" >/dev/null && ' \
             'python3 -c "import sys; print(sys.prefix)"'
    run = subprocess.run(["bash", "-c", script, "bash", ROOT], cwd=tmp_path, env=env, capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def test_demo_and_test_scripts_install_into_a_virtual_environment_by_default(tmp_path):
    venv = str(tmp_path / "venv")
    # Made on first use, seeing the system's packages, reused afterwards.
    assert _python_after_env(tmp_path, ULVARIX_VENV=venv) == venv
    with open(os.path.join(venv, "pyvenv.cfg")) as f:
        assert "include-system-site-packages = true" in f.read()
    assert _python_after_env(tmp_path, ULVARIX_VENV=venv) == venv
    # An active environment, or ULVARIX_VENV=none, is used as it is.
    outer = subprocess.run(["python3", "-c", "import sys; print(sys.prefix)"], capture_output=True,
                           text=True).stdout.strip()
    assert _python_after_env(tmp_path, ULVARIX_VENV="none") == outer
    assert _python_after_env(tmp_path, VIRTUAL_ENV=sys.prefix) == outer
    for script in ("demo.sh", "test.sh"):
        with open(os.path.join(ROOT, "scripts", script)) as f:
            text = f.read()
        assert text.index("ulvarix_python_env") < text.index("install-deps.sh\"")
