"""Makes the real-data fixtures from the data sets that scikit-learn ships (nothing is downloaded).

Writes, next to this script:
  digits_test.npz      the held-out images (uint8 pixels 0..16) and their labels
  digits_cnn.onnx      Conv 3x3 (4 filters) -> square -> AveragePool 2x2 -> Flatten -> Gemm (36 -> 10),
                       trained here with numpy
  digits_logreg.onnx   a multinomial logistic regression of scikit-learn, written as one Gemm (64 -> 10)
  iris_xgboost.json    an XGBoost classifier of the iris flowers, also bundled, in XGBoost's JSON format: 2 rounds
                       of depth-2 trees, since every comparison of a tree node is costly under encryption
  iris_test.npz        the held-out flowers and their labels

The networks take pixels divided by 16.
Run: python3 make_fixtures.py   (needs numpy, onnx, scikit-learn, xgboost)
"""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
FILTERS, KERNEL, SIDE = 4, 3, 8
CONV_SIDE = SIDE - KERNEL + 1  # 6
POOLED = CONV_SIDE // 2  # 3
HIDDEN = FILTERS * POOLED * POOLED  # 36


def load_split():
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    digits = load_digits()
    return train_test_split(digits.images.astype(np.uint8), digits.target, test_size=0.2, random_state=0,
                            stratify=digits.target)


# ---- the CNN, forward and backward in numpy ----

def patches(x):
    """[N, 8, 8] -> [N, 36, 9]: the 3x3 window at each of the 6x6 positions, row-major."""
    cols = [x[:, r:r + CONV_SIDE, c:c + CONV_SIDE] for r in range(KERNEL) for c in range(KERNEL)]
    return np.stack(cols, axis=-1).reshape(x.shape[0], CONV_SIDE * CONV_SIDE, KERNEL * KERNEL)


def cnn_forward(p, x):
    """Logits of images x [N, 8, 8] in [0, 1], with the intermediate values the gradient needs."""
    pt = patches(x)
    conv = pt @ p["cw"].reshape(FILTERS, -1).T + p["cb"]  # [N, 36, F]
    sq = conv**2
    img = sq.transpose(0, 2, 1).reshape(-1, FILTERS, CONV_SIDE, CONV_SIDE)
    pooled = img.reshape(-1, FILTERS, POOLED, 2, POOLED, 2).mean(axis=(3, 5))  # [N, F, 3, 3]
    flat = pooled.reshape(-1, HIDDEN)
    return flat @ p["fw"] + p["fb"], (pt, conv, flat)


def cnn_gradients(p, x, y):
    logits, (pt, conv, flat) = cnn_forward(p, x)
    prob = np.exp(logits - logits.max(axis=1, keepdims=True))
    prob /= prob.sum(axis=1, keepdims=True)
    prob[np.arange(len(y)), y] -= 1
    d_logits = prob / len(y)
    g = {"fw": flat.T @ d_logits, "fb": d_logits.sum(axis=0)}
    d_pooled = (d_logits @ p["fw"].T).reshape(-1, FILTERS, POOLED, 1, POOLED, 1)
    d_img = np.broadcast_to(d_pooled / 4, (len(y), FILTERS, POOLED, 2, POOLED, 2)).reshape(-1, FILTERS, CONV_SIDE,
                                                                                         CONV_SIDE)
    d_conv = d_img.reshape(-1, FILTERS, CONV_SIDE * CONV_SIDE).transpose(0, 2, 1) * 2 * conv
    g["cw"] = np.einsum("npf,npk->fk", d_conv, pt).reshape(p["cw"].shape)
    g["cb"] = d_conv.sum(axis=(0, 1))
    return g


def train_cnn(x, y, epochs=60, batch=32, rate=0.01, decay=1e-4):
    rng = np.random.default_rng(7)
    p = {
        "cw": rng.normal(0, 0.3, (FILTERS, 1, KERNEL, KERNEL)),
        "cb": np.zeros(FILTERS),
        "fw": rng.normal(0, 0.3, (HIDDEN, 10)),
        "fb": np.zeros(10),
    }
    # Adam.
    m = {k: np.zeros_like(v) for k, v in p.items()}
    v = {k: np.zeros_like(v) for k, v in p.items()}
    step = 0
    for _ in range(epochs):
        order = rng.permutation(len(y))
        for start in range(0, len(y), batch):
            idx = order[start:start + batch]
            g = cnn_gradients(p, x[idx], y[idx])
            step += 1
            for k in p:
                g[k] = g[k] + decay * p[k]
                m[k] = 0.9 * m[k] + 0.1 * g[k]
                v[k] = 0.999 * v[k] + 0.001 * g[k] ** 2
                p[k] -= rate * (m[k] / (1 - 0.9**step)) / (np.sqrt(v[k] / (1 - 0.999**step)) + 1e-8)
    return {k: val.astype(np.float32) for k, val in p.items()}


def cnn_onnx(p):
    inits = [numpy_helper.from_array(p[k], k) for k in ("cw", "cb", "fw", "fb")]
    inits.append(numpy_helper.from_array(np.array(2, dtype=np.float32), "two"))
    nodes = [
        helper.make_node("Conv", ["x", "cw", "cb"], ["conv"], name="conv", kernel_shape=[KERNEL, KERNEL]),
        helper.make_node("Pow", ["conv", "two"], ["sq"], name="square"),
        helper.make_node("AveragePool", ["sq"], ["pool"], name="pool", kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Flatten", ["pool"], ["flat"], name="flatten"),
        helper.make_node("Gemm", ["flat", "fw", "fb"], ["logits"], name="dense"),
    ]
    graph = helper.make_graph(nodes, "digits_cnn",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, SIDE, SIDE])],
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", 10])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="numpy")


def logreg_onnx(coef, intercept):
    inits = [numpy_helper.from_array(coef.T.astype(np.float32), "w"),
             numpy_helper.from_array(intercept.astype(np.float32), "b")]
    graph = helper.make_graph([helper.make_node("Gemm", ["x", "w", "b"], ["logits"], name="logreg")], "digits_logreg",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", SIDE * SIDE])],
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", 10])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="scikit-learn")


def save_onnx(model, name):
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(HERE, name))


def main():
    from sklearn.linear_model import LogisticRegression
    from xgboost import XGBClassifier

    x_train, x_test, y_train, y_test = load_split()
    np.savez_compressed(os.path.join(HERE, "digits_test.npz"), images=x_test, labels=y_test.astype(np.uint8))
    scaled_train, scaled_test = x_train / 16.0, x_test / 16.0

    p = train_cnn(scaled_train, y_train)
    save_onnx(cnn_onnx(p), "digits_cnn.onnx")
    cnn_acc = (cnn_forward(p, scaled_test)[0].argmax(axis=1) == y_test).mean()

    lr = LogisticRegression(max_iter=5000, C=1.0).fit(scaled_train.reshape(-1, 64), y_train)
    save_onnx(logreg_onnx(lr.coef_, lr.intercept_), "digits_logreg.onnx")
    lr_acc = lr.score(scaled_test.reshape(-1, 64), y_test)

    from sklearn.datasets import load_iris
    from sklearn.model_selection import train_test_split

    iris = load_iris()
    f_train, f_test, t_train, t_test = train_test_split(iris.data, iris.target, test_size=0.2, random_state=0,
                                                        stratify=iris.target)
    small = XGBClassifier(n_estimators=2, max_depth=2, learning_rate=0.5, random_state=0, n_jobs=1)
    small.fit(f_train.astype(np.float32), t_train)
    small.get_booster().save_model(os.path.join(HERE, "iris_xgboost.json"))
    np.savez_compressed(os.path.join(HERE, "iris_test.npz"), features=f_test, labels=t_test.astype(np.uint8))
    iris_acc = (small.predict(f_test.astype(np.float32)) == t_test).mean()

    print(f"test images {len(y_test)}: accuracy CNN {cnn_acc:.4f}, logistic regression {lr_acc:.4f}; "
          f"test flowers {len(t_test)}: accuracy XGBoost {iris_acc:.4f}")


if __name__ == "__main__":
    main()
