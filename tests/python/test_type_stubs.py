"""The type stubs the build writes: a PEP 561 stub package that type checkers find, with every parameter and
result typed."""
import ast
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv

STUBS = os.path.join(os.path.dirname(ulv.__file__), "_pyulvarix_cppwrappers-stubs")


@pytest.fixture(scope="module")
def stub_tree():
    path = os.path.join(STUBS, "__init__.pyi")
    if not os.path.exists(path):
        flat = os.path.join(os.path.dirname(ulv.__file__), "_pyulvarix_cppwrappers.pyi")
        assert not os.path.exists(flat), "a .pyi beside the module is not found by type checkers"
        pytest.skip("sanitizer builds write no stubs (the wheel check requires them in the wheel)")
    with open(path) as f:
        return ast.parse(f.read())


def _functions(body, owner=""):
    for node in body:
        if isinstance(node, ast.ClassDef):
            yield from _functions(node.body, node.name + ".")
        elif isinstance(node, ast.FunctionDef):
            yield owner, node


def test_stubs_type_every_parameter_and_result(stub_tree):
    classes = {node.name for node in stub_tree.body if isinstance(node, ast.ClassDef)}
    assert {"HeContext", "CTile", "Encoder", "CTileTensor", "StatisticOutput", "CTileVector"} <= classes
    functions = list(_functions(stub_tree.body))
    assert len(functions) > 1000
    untyped = []
    for owner, f in functions:
        a = f.args
        params = a.posonlyargs + a.args + a.kwonlyargs
        static = any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in f.decorator_list)
        if owner and not static and params:
            params = params[1:]  # self or cls
        missing = [p.arg for p in params + [x for x in (a.vararg, a.kwarg) if x] if p.annotation is None]
        if missing or f.returns is None:
            untyped.append(owner + f.name + str(missing))
    assert untyped == []
    assert "ulvarix::" not in ast.unparse(stub_tree)


def test_module_names_the_stub_package_it_ships(stub_tree):
    assert "_pyulvarix_cppwrappers-stubs" in ulv.__doc__ and ".pyi" not in ulv.__doc__


def test_stub_parameters_accept_what_the_bindings_convert(stub_tree):
    signatures = {owner + f.name: f for owner, f in _functions(stub_tree.body)}
    load = signatures["load_ctile"]
    assert [ast.unparse(p.annotation) for p in load.args.args] == ["HeContext", "bytes"]
    assert ast.unparse(load.returns) == "CTile"
    vals = next(p for p in signatures["TTEncoder.encode_encrypt"].args.args if p.arg == "vals")
    assert ast.unparse(vals.annotation) == "numpy.typing.ArrayLike"


def test_stub_vector_reprs_keep_their_docstring(stub_tree):
    classes = {node.name: node for node in stub_tree.body if isinstance(node, ast.ClassDef)}
    for name in ("CTileVector", "ProtocolMessageVector", "CTileTensorVector"):
        repr_stub = next(f for owner, f in _functions(classes[name].body) if f.name == "__repr__")
        assert ast.get_docstring(repr_stub) == "Return the canonical string representation of this list.", name


def _typed_python(tmp_path):
    """An environment whose site-packages holds the stub package as pip installs it from the wheel.
    numpy comes from this interpreter's site-packages, which may be a virtual environment's own."""
    env = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env)], check=True)
    python = str(env / "bin" / "python")
    site_dir = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                              check=True, capture_output=True, text=True).stdout.strip()
    os.symlink(STUBS, os.path.join(site_dir, "_pyulvarix_cppwrappers-stubs"))
    numpy_dir = os.path.dirname(os.path.dirname(np.__file__))
    with open(os.path.join(site_dir, "outer.pth"), "w") as f:
        f.write(numpy_dir + "\n")
    return python


def test_mypy_finds_the_installed_stubs_and_reports_misuse(stub_tree, tmp_path):
    python = _typed_python(tmp_path)
    program = tmp_path / "program.py"
    program.write_text(textwrap.dedent("""\
        import numpy as np
        import _pyulvarix_cppwrappers as ulv
        he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement(num_slots=8192, multiplication_depth=3,
                                  fractional_part_precision=40, integer_part_precision=10, security_level=128))
        encoder = ulv.Encoder(he)
        c = encoder.encode_encrypt(np.linspace(-1, 1, 8192))
        c.square()
        values: np.ndarray = encoder.decrypt_decode_double(c)
        tiles = ulv.TTEncoder(he).encode_encrypt(ulv.TTShape([8192]), [[1.0, 2.0]])
        ulv.load_ctile(he, "not bytes")
        c.rotate("3")
        ulv.HeConfigRequirement.insecure(num_slots=1.5, multiplication_depth=2)
        stats = ulv.SimpleStats(he)
        mockup = ulv.MockupContext()
        ulv.StatisticApi()
        ulv.HeContext(he)
        ulv.TrackingContext()
        ulv.StatisticsCalculator(he, {"simpleStats": {"confidence_level": 0.9}, "heatmap": None})
        ulv.StatisticsCalculator(he, 3)
        calc = ulv.StatisticsCalculator(he, {"simpleStats": None})
        simple: ulv.StatisticOutput = calc.compute().get_output("simpleStats")
        heat: ulv.HeatmapOutput = ulv.Heatmap(he).compute()
        ulv.SimpleStats(he).compute().get_output("simpleStats")
        """))
    result = subprocess.run([sys.executable, "-m", "mypy", "--python-executable", python, "--no-incremental",
                             "--no-error-summary", str(program)], cwd=tmp_path, capture_output=True, text=True)
    errors = [line.split(": error: ")[0].rsplit(":", 1)[1] + ": " + line.split(": error: ")[1]
              for line in result.stdout.splitlines() if ": error: " in line]
    assert errors == [
        '10: Argument 2 to "load_ctile" has incompatible type "str"; expected "bytes"  [arg-type]',
        '11: Argument 1 to "rotate" of "CTile" has incompatible type "str"; expected "int"  [arg-type]',
        '12: Argument "num_slots" to "insecure" of "HeConfigRequirement" has incompatible type "float"; '
        'expected "int"  [arg-type]',
        # Classes without a constructor, whose construction raises TypeError; their subclasses construct.
        '15: Cannot instantiate abstract class "StatisticApi" with abstract attribute "__init__"  [abstract]',
        '16: Cannot instantiate abstract class "HeContext" with abstract attribute "__init__"  [abstract]',
        '17: Cannot instantiate abstract class "TrackingContext" with abstract attribute "__init__"  [abstract]',
        # The settings are a mapping from statistic type to settings.
        '19: Argument 2 to "StatisticsCalculator" has incompatible type "int"; expected '
        '"Mapping[str, Any] | None"  [arg-type]',
        # compute() is typed with each statistic's own output class: a calculator's holds the others.
        '23: "SimpleStatsOutput" has no attribute "get_output"  [attr-defined]',
    ], result.stdout + result.stderr
    for name in ("StatisticApi", "HeContext", "TrackingContext"):
        with pytest.raises(TypeError, match="cannot be constructed directly"):
            getattr(ulv, name)()


def test_examples_type_check_against_the_stubs(stub_tree, tmp_path):
    examples = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
    programs = sorted(os.path.join(examples, name) for name in os.listdir(examples) if name.endswith(".py"))
    assert programs
    result = subprocess.run([sys.executable, "-m", "mypy", "--python-executable", _typed_python(tmp_path),
                             "--no-incremental", *programs], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_finds_the_stubs_beside_the_built_module_through_pythonpath(stub_tree, tmp_path):
    # README: on the PYTHONPATH route the same variable shows mypy the stub package; MYPYPATH alone does not.
    program = tmp_path / "program.py"
    program.write_text('import _pyulvarix_cppwrappers as ulv\nulv.load_he_context("name")\n')
    module_dir = os.path.dirname(ulv.__file__)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}

    def mypy(**extra):
        result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--no-error-summary",
                                 "--cache-dir", str(tmp_path / "cache"), str(program)], cwd=tmp_path,
                                capture_output=True, text=True, env={**env, **extra})
        return [line.split(": error: ")[1] for line in result.stdout.splitlines() if ": error: " in line]

    assert mypy(PYTHONPATH=module_dir) == [
        'Argument 1 to "load_he_context" has incompatible type "str"; expected "bytes"  [arg-type]']
    # Where the stubs are installed too (a wheel's test environment) mypy finds those whatever the variables say.
    if any("Cannot find implementation or library stub" in e for e in mypy()):
        assert any("Cannot find implementation or library stub" in e for e in mypy(MYPYPATH=module_dir))
