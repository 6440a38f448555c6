"""Ctrl-C during a circuit run: the waiting thread holds the interpreter lock, so the interrupt arrives from another
process, as a terminal delivers it. The scenario runs in a child process so that a run that ignores the signal
cannot hang the test run.

The child holds its run: the run's workers start and wait, and a file appears once all of them do. The parent sends
Ctrl-C only then, and the held run cannot end before it is interrupted: the test waits on the run's own state, never
on how fast the machine is. The hold is a test library (built beside the modules) that the child loads before the
module, so that the module finds the function it declares weak; the shipped module alone never holds a run."""
import ctypes
import importlib.util
import os
import signal
import subprocess
import sys
import time

import numpy as np

import test_real_data_models as digits

HERE = os.path.dirname(os.path.abspath(__file__))
# Only a guard against a child that hangs: a run that works ends within seconds on any machine.
HANG_GUARD_SECONDS = 1800


def interrupted_prediction(hold_file):
    """The child: one prediction of a threaded circuit, held until the parent interrupts it, then the same model
    again."""
    # As an interactive interpreter has it: a child started from a background job inherits Ctrl-C ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    images, _ = digits.held_out_images()
    samples = (images / 16).reshape(-1, 1, 8, 8)
    expected = digits.cnn_in_numpy(images / 16)
    req = digits.requirements(digits.NUM_IMAGES)
    req.set_circuit_optimization(True, "heft", 2)
    plain = digits.ulv.NeuralNetPlain()
    plain.init(digits.ulv.PlainModelHyperParams(), [digits.fixture_bytes("digits_cnn.onnx")], ["model.onnx"])
    compiled = digits.Compiled(plain, req)
    data = digits.ulv.EncryptedData(compiled.he)
    compiled.encoder.encode_encrypt(data, [samples])
    res = digits.ulv.EncryptedData(compiled.he)
    # Only this run is held: the compilation's own run is over. The library is the one loaded before the module.
    hold = ctypes.CDLL(hold_library())
    hold.ulvarixHoldCircuitRuns(hold_file.encode())
    try:
        compiled.model.predict(res, data)
        print("not interrupted", flush=True)
        sys.exit(2)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    finally:
        hold.ulvarixHoldCircuitRuns(None)
    # The failed run left nothing behind: the same model and inputs give the plain model's values.
    assert res.get_num_batches() == 0
    res = digits.ulv.EncryptedData(compiled.he)
    compiled.model.predict(res, data)
    np.testing.assert_allclose(compiled.encoder.decrypt_decode_output(res), expected, atol=1e-3)
    print("predicted again", flush=True)


def hold_library():
    """The test library that holds circuit runs, built beside the test-only module."""
    return os.path.join(os.path.dirname(importlib.util.find_spec("_pyulvarix_testsupport").origin),
                        "libulvarix_test_hold.so")


def test_ctrl_c_stops_a_threaded_circuit_run_and_the_model_predicts_again(tmp_path):
    hold_file = str(tmp_path / "workers_held")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
    # Loaded with its symbols global before the module is imported, so that the module binds to its hold.
    child_code = (f"import ctypes, os; ctypes.CDLL({hold_library()!r}, mode=os.RTLD_GLOBAL | os.RTLD_NOW); "
                  f"import test_interrupt; test_interrupt.interrupted_prediction({hold_file!r})")
    with open(tmp_path / "child.out", "w+") as out:
        child = subprocess.Popen(
            [sys.executable, "-c", child_code],
            cwd=HERE, env=env, stdout=out, stderr=subprocess.STDOUT, text=True)
        try:
            # The file stays until the run is interrupted: polling it cannot miss the run.
            guard = time.monotonic() + HANG_GUARD_SECONDS
            while not os.path.exists(hold_file) and child.poll() is None and time.monotonic() < guard:
                time.sleep(0.01)
            if os.path.exists(hold_file):
                child.send_signal(signal.SIGINT)
            child.wait(timeout=HANG_GUARD_SECONDS)
        finally:
            child.kill()
            child.wait()
        out.seek(0)
        text = out.read()
    assert os.path.exists(hold_file), "the run never held its workers:\n" + text
    assert child.returncode == 0, text
    outcome = [line for line in text.splitlines() if line in ("interrupted", "not interrupted", "predicted again")]
    assert outcome == ["interrupted", "predicted again"], text
