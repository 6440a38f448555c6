"""Ctrl-C during a circuit run: the waiting thread holds the interpreter lock, so the interrupt arrives from another
process, as a terminal delivers it. The scenario runs in a child process so that a run that ignores the signal
fails the test on a timeout instead of hanging it."""
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import numpy as np

import test_real_data_models as digits

HERE = os.path.dirname(os.path.abspath(__file__))


def thread_count(pid="self"):
    return len(os.listdir(f"/proc/{pid}/task"))


def interrupted_prediction():
    """The child: one prediction of a threaded circuit, interrupted by the parent, then the same model again."""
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
    # The parent sends SIGINT once the run's threads exist.
    print(f"running {thread_count()}", flush=True)
    try:
        compiled.model.predict(res, data)
        print("not interrupted", flush=True)
        sys.exit(2)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    # The failed run left nothing behind: the same model and inputs give the plain model's values.
    assert res.get_num_batches() == 0
    res = digits.ulv.EncryptedData(compiled.he)
    compiled.model.predict(res, data)
    np.testing.assert_allclose(compiled.encoder.decrypt_decode_output(res), expected, atol=1e-3)
    print("predicted again", flush=True)


def test_ctrl_c_stops_a_threaded_circuit_run_and_the_model_predicts_again():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
    child = subprocess.Popen(
        [sys.executable, "-c", "import test_interrupt; test_interrupt.interrupted_prediction()"],
        cwd=HERE, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()

    def read():
        for line in child.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    output = []
    try:
        # The scheduler prints its estimate first.
        while not (output and (output[-1] is None or output[-1].startswith("running "))):
            output.append(lines.get(timeout=60))
        assert output[-1] is not None, output
        before = int(output[-1].split()[1])
        # The run starts its workers right after the line; a count that never grows means the run is over.
        deadline = time.monotonic() + 10
        while child.poll() is None and thread_count(child.pid) <= before and time.monotonic() < deadline:
            time.sleep(0.0005)
        if child.poll() is None:
            os.kill(child.pid, signal.SIGINT)
        while output[-1] is not None:
            output.append(lines.get(timeout=60))
        child.wait(timeout=10)
    finally:
        child.kill()
        child.wait()
    text = "\n".join(output[:-1])
    assert child.returncode == 0, text
    outcome = [line for line in output if line in ("interrupted", "not interrupted", "predicted again")]
    assert outcome == ["interrupted", "predicted again"], text
