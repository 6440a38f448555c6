"""Ordinary pipelines, written as users write them, run end to end on SEAL_CKKS and compared with numpy.

One table of workflows: every example of the README, statistics over a dim, centring then a product, dense
layers with activations, a convolution with a bias then pooling, logistic-regression training steps, chains of
matrix products, and k-means, trees, ARIMA and statistics as models. The data are realistic (scikit-learn's data
sets, standardised; sizes that do not fill a tile, counts that are not powers of two) and each workflow must run,
at the depth the README's rule gives, without a refusal: a refusal here is a fault of the library, not of the
workflow. Tolerances are the README's: element-wise arithmetic, sums over a dimension, matrix products and
convolutions stay within 128 times a fresh encryption's error (3 S 2^-f) times the magnitude of the values they
multiply or sum.

Contexts are small and insecure, made once per parameter set for the module.
"""
import functools
import json
import os
import tempfile

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits, load_iris, load_wine
from sklearn.linear_model import LogisticRegression
from sklearn.preprocessing import MinMaxScaler, StandardScaler
from statsmodels.tsa.arima_process import arma_generate_sample

import _pyulvarix_cppwrappers as ulv


@functools.lru_cache(maxsize=None)
def context(slots, depth, frac=40, integer=10):
    return ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(slots, depth, frac, integer))


def fresh_error(he, frac=40):
    return 3.0 * he.slot_count() * 2.0 ** -frac


def tolerance(he, magnitude, frac=40):
    """The README's bound for tile-tensor arithmetic, sums and products: 128 fresh errors times the magnitude."""
    return 128 * fresh_error(he, frac) * max(1.0, magnitude)


def layout(*dims):
    """A shape from (original size, tile size[, duplicated]) per dim."""
    s = ulv.TTShape()
    for d in dims:
        s.add_dim(*d)
    return s


class Decrypted:
    """A tile tensor and the context to decrypt it with."""

    def __init__(self, he, tensor):
        self.he, self.tensor = he, tensor

    def value(self):
        return ulv.TTEncoder(self.he).decrypt_decode_double(self.tensor)


def standardised(data):
    return StandardScaler().fit_transform(data)


@functools.lru_cache(maxsize=None)
def breast_cancer():
    data = load_breast_cancer()
    return standardised(data.data), data.target.astype(float)


# ---------------------------------------------------------------------------------------------------------------
# The README's examples, as printed there (128-bit contexts made insecure of the same slots and depth).

def readme_quickstart():
    he = context(8192, 3)
    encoder = ulv.Encoder(he)
    c = encoder.encode_encrypt(np.linspace(-1, 1, 8192))
    c.square()
    return encoder.decrypt_decode_double(c), np.linspace(-1, 1, 8192) ** 2, tolerance(he, 1)


def readme_matrix_product():
    he = context(8192, 2)
    enc = ulv.TTEncoder(he)
    a, b = np.random.default_rng(1).uniform(-1, 1, (8, 4)), np.random.default_rng(2).uniform(-1, 1, (4, 16))
    tiles = ulv.TTShape([8, 4, 256])
    ca = enc.encode_encrypt(tiles.get_with_duplicated_dim(2), a.reshape(8, 4, 1))
    cb = enc.encode_encrypt(tiles.get_with_duplicated_dim(0), b.reshape(1, 4, 16))
    product = ca.get_matrix_multiplication(cb, 1)
    # The README promises below 1e-6.
    return enc.decrypt_decode_double(product).reshape(8, 16), a @ b, 1e-6


def readme_logistic_regression_json():
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(),
                                  [json.dumps({"coef_": [[0.5, -0.25]], "intercept_": [0.2]}).encode()], ["lr.json"])
    # The default activation, SIGMOID_POLY_9, is within 0.017 of the sigmoid for logits within +-8.
    return plain.predict([np.array([[1.0, 2.0]])])[0].ravel(), [1 / (1 + np.exp(-0.2))], 0.017


def readme_breast_cancer_logistic_regression():
    x, y = load_breast_cancer(return_X_y=True)
    x = MinMaxScaler((-1, 1)).fit_transform(x)
    for C in (0.3, 0.1, 0.03):
        fitted = LogisticRegression(C=C, max_iter=5000).fit(x, y)
        if np.abs(fitted.decision_function(x)).max() <= 8:
            break
    doc = {"coef_": fitted.coef_.tolist(), "intercept_": fitted.intercept_.tolist()}
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [json.dumps(doc).encode()], ["lr.json"])
    return plain.predict([x])[0].ravel(), fitted.predict_proba(x)[:, 1], 0.017


def simple_stats_mean(he, table):
    """The README's statistics example on a table (a header and rows), through a CSV file as it reads them."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "t.csv")
        with open(path, "w") as f:
            f.write(table)
        data = ulv.AnalysisData(he)
        data.encode_encrypt(ulv.AnalysisDataPlain(path))
    stats = ulv.SimpleStats(he)
    stats.set_metadata(data.get_metadata())
    stats.add_data(data.get_data())
    return stats.compute().decrypt_decode()


def readme_statistics():
    mean = simple_stats_mean(context(8192, 6, 40, 20), "a,b\n1,2\n2,4\n3,7\n4,8\n")["mean"]
    return [mean["a"], mean["b"]], [2.5, 5.25], 1e-6


def readme_bootstrap():
    req = ulv.HeConfigRequirement.insecure(512, 30, 52, 8)
    req.bootstrappable = True
    he = ulv.HeContext.create("SEAL_CKKS", req)
    encoder = ulv.Encoder(he)
    c = encoder.encode_encrypt(np.linspace(-1, 1, 512), chain_index=he.get_min_chain_index_for_bootstrapping())
    c.bootstrap()
    assert c.get_chain_index() > he.get_min_chain_index_for_bootstrapping()
    # About 2^-20 absolute after a bootstrap (help(CTile.bootstrap)).
    return encoder.decrypt_decode_double(c), np.linspace(-1, 1, 512), 2.0 ** -20


# ---------------------------------------------------------------------------------------------------------------
# Statistics over a dim of a tile tensor.

def normal_rows(rows, features=8):
    return np.random.default_rng(rows).normal(size=(rows, features))


def breast_cancer_rows():
    """569 standardised samples of 30 features: five tiles of 128 rows, the last one not full."""
    return breast_cancer()[0]


def column_mean(slots, tile_rows, x):
    he = context(slots, 4)
    enc = ulv.TTEncoder(he)
    m = enc.encode_encrypt(ulv.TTShape([tile_rows, slots // tile_rows]), x).get_multiply_scalar(1 / len(x))
    m.sum_over_dim(0)
    return Decrypted(he, m), x.mean(0, keepdims=True), tolerance(he, np.abs(x).max())


def column_variance(slots, tile_rows, x):
    """The mean over dim 0, subtracted, squared and averaged: the population variance of every column."""
    he = context(slots, 4)
    enc = ulv.TTEncoder(he)
    n = len(x)
    X = enc.encode_encrypt(ulv.TTShape([tile_rows, slots // tile_rows]), x)
    m = X.get_multiply_scalar(1 / n)
    m.sum_over_dim(0)
    d = X.get_sub(m)
    d.square()
    d.multiply_scalar(1 / n)
    d.sum_over_dim(0)
    return Decrypted(he, d), x.var(0, keepdims=True), tolerance(he, np.abs(x - x.mean(0)).max() ** 2)


def mean_after_add_scalar(n):
    """[n/1, 100/8192]: a scalar added, then a sum over the tiles of dim 0 and a division by their count."""
    he = context(8192, 4)
    enc = ulv.TTEncoder(he)
    x = np.random.default_rng(n).normal(size=(n, 100))
    t = enc.encode_encrypt(layout((n, 1), (100, 8192)), x)
    t.add_scalar(-0.25)
    t.sum_over_dim(0)
    t.multiply_scalar(1 / n)
    return Decrypted(he, t), (x - 0.25).mean(0, keepdims=True), tolerance(he, np.abs(x).max() + 0.25)


def mean_after_duplicated_plain_bias(n, per_feature=False):
    """[n/1, 100/8192] plus a plain bias of 0.5 duplicated over the rows and the whole tile (or, per_feature, one
    bias per feature, duplicated over the rows), summed over the rows and divided by n."""
    he = context(8192, 4)
    enc = ulv.TTEncoder(he)
    x = np.random.default_rng(n).normal(size=(n, 100))
    t = enc.encode_encrypt(layout((n, 1), (100, 8192)), x)
    if per_feature:
        bias = enc.encode(ulv.TTShape([1, 8192]).get_with_duplicated_dim(0), np.full((1, 100), 0.5))
    else:
        bias = enc.encode(ulv.TTShape([1, 8192]).get_with_duplicated_dim(0).get_with_duplicated_dim(1),
                          np.full((1, 1), 0.5))
    t.add_plain(bias)
    t.sum_over_dim(0)
    t.multiply_scalar(1 / n)
    return Decrypted(he, t), (x + 0.5).mean(0, keepdims=True), tolerance(he, np.abs(x).max() + 0.5)


def centred_covariance():
    """Wine's 13 standardised features of 178 samples, centred by their encrypted mean, then the product of two
    columns' deviations averaged: their covariance."""
    he = context(4096, 4)
    enc = ulv.TTEncoder(he)
    x = standardised(load_wine().data)
    n = len(x)
    X = enc.encode_encrypt(ulv.TTShape([256, 16]), x)
    m = X.get_multiply_scalar(1 / n)
    m.sum_over_dim(0)
    d = X.get_sub(m)
    # Each column's deviations times the first column's, which the encoder lays along every column.
    first = enc.encode_encrypt(ulv.TTShape([256, 16]), np.repeat(x[:, :1], 13, axis=1))
    f = first.get_multiply_scalar(1 / n)
    f.sum_over_dim(0)
    e = first.get_sub(f)
    d.multiply(e)
    d.multiply_scalar(1 / n)
    d.sum_over_dim(0)
    c = x - x.mean(0)
    return Decrypted(he, d), (c * c[:, :1]).mean(0, keepdims=True), tolerance(he, np.abs(c).max() ** 2)


def centred(t, n, dim=0):
    """t minus its mean over dim, the mean encrypted: a `?` on dim where t leaves slots unused."""
    m = t.get_multiply_scalar(1 / n)
    m.sum_over_dim(dim)
    return t.get_sub(m)


def iris_unscaled():
    """150 rows in tiles of 64 (the last one 22 full), 4 features whose means (1.2 to 5.8) are far from 0, so that
    the mean a centring leaves in the unused rows would show in a product-and-sum that let it in."""
    return load_iris().data


def diabetes_unscaled():
    """442 rows, 10 features each divided by its largest value: means from 0.3 to 0.7, so a mean left in the
    unused rows would show."""
    x = load_diabetes(scaled=False).data
    return x / x.max(0)


def covariance_matrix(x, tiles, product="matrix", slots=8192, depth=4):
    """The covariance matrix of x's columns: x centred by its encrypted mean as [n, f, 1] and as [n, 1, f], then
    their product summed over the rows, which span several tiles. Both factors have a `?` on the rows, so the
    depth is the README's count: the mean's 1/n, the clearing, the product, and 1/n."""
    he = context(slots, depth)
    enc = ulv.TTEncoder(he)
    n = len(x)
    t = ulv.TTShape(list(tiles))
    a = centred(enc.encode_encrypt(t.get_with_duplicated_dim(2), x[:, :, None]), n)
    b = centred(enc.encode_encrypt(t.get_with_duplicated_dim(1), x[:, None, :]), n)
    c = a.get_matrix_multiplication(b, 0) if product == "matrix" else a.get_multiply_and_sum(b, 0)
    c.multiply_scalar(1 / n)
    dev = x - x.mean(0)
    return Decrypted(he, c), np.cov(x.T, bias=True)[None], tolerance(he, np.abs(dev).max() ** 2)


def correlation_matrix():
    """Iris's correlation matrix: the centred product-and-sum above, divided by n and by the columns' standard
    deviations in one plaintext product, as a data owner who publishes those deviations would."""
    he = context(8192, 4)
    enc = ulv.TTEncoder(he)
    x = iris_unscaled()
    n, sd = len(x), x.std(0)
    t = ulv.TTShape([64, 8, 16])
    a = centred(enc.encode_encrypt(t.get_with_duplicated_dim(2), x[:, :, None]), n)
    b = centred(enc.encode_encrypt(t.get_with_duplicated_dim(1), x[:, None, :]), n)
    c = a.get_multiply_and_sum(b, 0)
    c.multiply_plain(enc.encode(t, (1 / (n * np.outer(sd, sd)))[None], c.get_chain_index()))
    dev = x - x.mean(0)
    return Decrypted(he, c), np.corrcoef(x.T)[None], tolerance(he, np.abs(dev).max() ** 2 / sd.min() ** 2)


def centred_xty():
    """Diabetes's centred Xᵀy over its 442 rows in tiles of 64: x centred as [n, f], the target y (in hundreds)
    centred as [n, 1] laid along the features, their product summed over the rows, divided by n."""
    he = context(1024, 4)
    enc = ulv.TTEncoder(he)
    x, y = diabetes_unscaled(), load_diabetes().target / 100
    n = len(x)
    t = ulv.TTShape([64, 16])
    a = centred(enc.encode_encrypt(t, x), n)
    b = centred(enc.encode_encrypt(t.get_with_duplicated_dim(1), y[:, None]), n)
    c = a.get_multiply_and_sum(b, 0)
    c.multiply_scalar(1 / n)
    dx, dy = x - x.mean(0), y - y.mean()
    return Decrypted(he, c), (dx.T @ dy / n)[None], tolerance(he, np.abs(dx).max() * np.abs(dy).max())


def centred_row_norms():
    """Breast cancer's rows centred on their own means over the 30 features, which lie along dim 0 in two tiles
    of 16 (the second 14 full), then each row's squared norm: the product of the centred rows with themselves
    summed over the features. A row's mean is not 0, and a product-and-sum that let it in from the unused
    features would show it."""
    he = context(1024, 4)
    enc = ulv.TTEncoder(he)
    x = breast_cancer_rows()[:100]
    d = centred(enc.encode_encrypt(ulv.TTShape([16, 64]), x.T), 30)
    norms = d.get_multiply_and_sum(d, 0)
    dev = x - x.mean(1, keepdims=True)
    return Decrypted(he, norms), (dev ** 2).sum(1)[None], tolerance(he, np.abs(dev).max() ** 2)


# ---------------------------------------------------------------------------------------------------------------
# Layers.

def dense_layer(enc, h, weights, bias, tiles, dim):
    """h [batch, inputs, 1] (dim 1 summed) or [batch, 1, inputs] (dim 2 summed) times weights, plus a bias."""
    if dim == 1:
        w = enc.encode_encrypt(ulv.TTShape(list(tiles)).get_with_duplicated_dim(0), weights[None, :, :],
                               h.get_chain_index())
        out = h.get_matrix_multiplication(w, 1)
        b = bias.reshape(1, 1, -1)
    else:
        w = enc.encode_encrypt(ulv.TTShape(list(tiles)).get_with_duplicated_dim(0), weights.T[None, :, :],
                               h.get_chain_index())
        out = h.get_matrix_multiplication(w, 2)
        b = bias.reshape(1, -1, 1)
    shape = ulv.TTShape(list(tiles)).get_with_duplicated_dim(0).get_with_duplicated_dim(dim)
    out.add_plain(enc.encode(shape, b, out.get_chain_index()))
    return out


def digits_batch(batch=12):
    return load_digits().data[:batch] / 16


def dense_then_square(slots=4096, depth=4):
    """A dense layer of sqrt(S) = 64 inputs (digits' pixels) to 10 outputs, its bias duplicated along dims 0 and
    1, then a square: two levels, which a context of depth 2 holds."""
    he = context(slots, depth)
    enc = ulv.TTEncoder(he)
    x = digits_batch()
    rng = np.random.default_rng(11)
    w, b = rng.normal(0, 0.15, (64, 10)), rng.normal(0, 0.1, 10)
    tiles = (4, 64, slots // 256)
    h = enc.encode_encrypt(ulv.TTShape(list(tiles)).get_with_duplicated_dim(2), x[:, :, None])
    h = dense_layer(enc, h, w, b, tiles, 1)
    h.square()
    expected = (x @ w + b) ** 2
    return Decrypted(he, h), expected[:, None, :], tolerance(he, 64 * np.abs(x @ w + b).max())


# The degree-3 sigmoid of a logistic regression, 0.5 + 1.20096 (z / 8) - 0.81562 (z / 8)^3, in powers of z.
SIGMOID_3 = np.array([0.5, 1.20096 / 8, 0, -0.81562 / 8 ** 3])


def dense_activation_dense(activation, depth=6, hidden=10, outputs=3):
    """Dense (64 -> hidden), an activation (a square, or a polynomial sigmoid), dense (hidden -> outputs): the second
    layer of a network written by hand (the polynomial takes two levels, and may take a third to bring its scale
    down). With a square: dense, square, clear_unknowns and dense take a level each, four in all."""
    he = context(4096, depth)
    enc = ulv.TTEncoder(he)
    x = digits_batch()
    rng = np.random.default_rng(12)
    w1, b1 = rng.normal(0, 0.15, (64, hidden)), rng.normal(0, 0.1, hidden)
    w2, b2 = rng.normal(0, 0.3, (hidden, outputs)), rng.normal(0, 0.1, outputs)
    tiles = (4, 64, 16)
    h = enc.encode_encrypt(ulv.TTShape(list(tiles)).get_with_duplicated_dim(2), x[:, :, None])
    h = dense_layer(enc, h, w1, b1, tiles, 1)
    if activation == "square":
        h.square()
        hidden = (x @ w1 + b1) ** 2
    else:
        ulv.TTFunctionEvaluator(he).poly_eval_in_place(h, SIGMOID_3)
        hidden = np.polynomial.polynomial.polyval(x @ w1 + b1, SIGMOID_3)
    # [batch, 1, 10], its sum's unknown slots cleared and laid along 3 outputs, times [1, 3, 10], summed over dim 2.
    h.clear_unknowns()
    h.duplicate_over_dim(1)
    h = dense_layer(enc, h, w2, b2, tiles, 2)
    magnitude = 64 * np.abs(x @ w1 + b1).max() * np.abs(SIGMOID_3).sum() * 3 * max(1, np.abs(hidden).max())
    return Decrypted(he, h), (hidden @ w2 + b2)[:, :, None], tolerance(he, magnitude)


def dense_then_sigmoid(depth=3):
    """x w + b, then the degree-3 sigmoid: one level and two, a context of depth 3."""
    he = context(4096, depth)
    enc = ulv.TTEncoder(he)
    x = digits_batch()
    rng = np.random.default_rng(13)
    w, b = rng.normal(0, 0.15, (64, 10)), rng.normal(0, 0.1, 10)
    tiles = (4, 64, 16)
    h = enc.encode_encrypt(ulv.TTShape(list(tiles)).get_with_duplicated_dim(2), x[:, :, None])
    h = dense_layer(enc, h, w, b, tiles, 1)
    ulv.TTFunctionEvaluator(he).poly_eval_in_place(h, SIGMOID_3)
    z = x @ w + b
    magnitude = 64 * np.abs(z).max() * np.abs(SIGMOID_3).sum() * 3
    return Decrypted(he, h), np.polynomial.polynomial.polyval(z, SIGMOID_3)[:, None, :], tolerance(he, magnitude)


def digits_images(count=100, size=6):
    """Digits' 8 x 8 images, their middle 6 x 6 pixels scaled to [0, 1], as [rows, cols, images]."""
    images = load_digits().images[:count, 1:1 + size, 1:1 + size] / 16
    return np.moveaxis(images, 0, 2)


def convolve(image, weights, biases):
    """image (a, b, n), weights (c, d, e), biases (e,): out (rows, cols, e, n), stride 1, no padding."""
    a, b, n = image.shape
    c, d, e = weights.shape
    out = np.zeros((a - c + 1, b - d + 1, e, n))
    for r in range(a - c + 1):
        for s in range(b - d + 1):
            out[r, s] = np.einsum("ijn,ijf->fn", image[r:r + c, s:s + d], weights) + biases[:, None]
    return out


def convolution_then_pooling(encrypted_bias):
    """Image [6/1, 6/1, 100/8192], 3 x 3 x 2 filters, a bias [1, 1, 2, *8192] of 0.5; the 32 outputs of each
    image summed and divided by 32: a global average pooling."""
    he = context(8192, 4)
    enc = ulv.TTEncoder(he)
    image = digits_images()
    weights = np.random.default_rng(6).normal(0, 0.3, (3, 3, 2))
    top = he.get_top_chain_index()
    img = enc.encode_encrypt(layout((6, 1), (6, 1), (100, 8192)), image, top)
    filters = enc.encode_encrypt(layout((3, 1), (3, 1), (2, 1), (1, 8192, 8192)), weights[..., None], top)
    make = enc.encode_encrypt if encrypted_bias else enc.encode
    bias = make(layout((1, 1), (1, 1), (2, 1), (1, 8192, 8192)), np.full((1, 1, 2, 1), 0.5), top - 1)
    out = img.get_convolution(filters, bias, 1, 1)
    out.sum_over_dim(1)
    out.multiply_scalar(1 / 32)
    conv = convolve(image, weights, np.full(2, 0.5))
    expected = conv.reshape(32, 100).mean(0).reshape(1, 1, 100)
    return Decrypted(he, out), expected, tolerance(he, 32 * np.abs(conv).max())


def logistic_regression_steps(steps=2, lr=1.0):
    """Gradient steps of a logistic regression on 100 standardised breast-cancer samples of 30 features, the
    sigmoid taken as 0.5 + z / 4 (its first-order expansion): w <- w - lr X^T (sigmoid(X w) - y) / n, with the
    residual kept as 4 (sigmoid - y) = z + 2 - 4 y and its 1 / 4 folded into the step."""
    he = context(4096, 4 * steps)
    enc = ulv.TTEncoder(he)
    x, y = breast_cancer()
    x, y = x[:100] / 4, y[:100]
    n, features = x.shape
    tiles = ulv.TTShape([128, 32])
    X = enc.encode_encrypt(tiles, x)
    w = enc.encode_encrypt(tiles.get_with_duplicated_dim(0), np.zeros((1, features)))
    expected = np.zeros(features)
    for _ in range(steps):
        z = X.get_set_chain_index(w.get_chain_index()).get_multiply(w)
        z.sum_over_dim(1)
        z.add_scalar(2)
        z.sub_plain(enc.encode(ulv.TTShape([128, 32]), 4 * y[:, None], z.get_chain_index()))
        # The sum left window sums beside the residuals: cleared, then laid along every feature.
        z.clear_unknowns()
        z.duplicate_over_dim(1)
        g = X.get_set_chain_index(z.get_chain_index()).get_multiply(z)
        g.sum_over_dim(0)
        g.multiply_scalar(-lr / (4 * n))
        w = g.get_add(w.get_set_chain_index(g.get_chain_index()))
        expected = expected - lr * x.T @ (0.5 + (x @ expected) / 4 - y) / n
    return Decrypted(he, w), expected[None, :], tolerance(he, n * np.abs(x).max())


def matrix_product_chain():
    """(A B) C with A the first 10 standardised wine samples [10, 13], B [13, 6] and C [6, 5]: two matrix
    products in a row, the first one's sum cleared and laid along the next one's outputs (the second sum a level
    above chain index 0, where no sum of several values fits)."""
    he = context(8192, 4)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(9)
    a = standardised(load_wine().data)[:10]
    b, c = rng.uniform(-0.5, 0.5, (13, 6)), rng.uniform(-0.5, 0.5, (6, 5))
    tiles = ulv.TTShape([16, 16, 32])
    ca = enc.encode_encrypt(tiles.get_with_duplicated_dim(2), a[:, :, None])
    cb = enc.encode_encrypt(tiles.get_with_duplicated_dim(0), b[None, :, :])
    ab = ca.get_matrix_multiplication(cb, 1)                     # [10, 1, 6]
    ab.clear_unknowns()
    ab.duplicate_over_dim(1)
    cc = enc.encode_encrypt(tiles.get_with_duplicated_dim(0), c.T[None, :, :], ab.get_chain_index())
    abc = ab.get_matrix_multiplication(cc, 2)                    # [10, 5, 1]
    return Decrypted(he, abc), (a @ b @ c)[:, :, None], tolerance(he, 13 * np.abs(a).max() * 6)


# ---------------------------------------------------------------------------------------------------------------
# Models and statistics.

def compiled(plain, req=None):
    """A plain model compiled with default requirements, its context and encrypted model."""
    profile = ulv.HeModel.compile(plain, req if req is not None else ulv.HeRunRequirements())
    if profile is None:
        raise ValueError("HeModel.compile found no profile (its reasons are printed)")
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return he, model


def predict(he, model, x):
    encoder = model.create_model_io_encoder()
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    model.predict(res, data)
    return encoder.decrypt_decode_output(res)


# The default activation, SIGMOID_POLY_9: its polynomial of 0.1 z, lowest degree first.
SIGMOID_9 = [0.5, 2.318583878945927, 0, -11.622557469576737, 0, 37.47469955977713, 0, -58.559563142590484, 0,
             34.36770115907552]


def logistic_regression_training(batch=30, batches=2):
    """The library's logistic regression trained, with default requirements, by gradient steps over batches of
    standardised breast-cancer samples, against the same steps in numpy (learning rate 0.1, the default sigmoid)."""
    x, y = breast_cancer()
    x, y = x[:batch * batches] / 4, y[:batch * batches]

    def hyper_params():
        hp = ulv.PlainModelHyperParams()
        hp.trainable = True
        hp.fit_hyper_params.fit_batch_size = batch
        hp.fit_hyper_params.number_of_iterations = batches
        return hp
    zeros = json.dumps({"coef_": [[0.0] * x.shape[1]], "intercept_": [0.0]}).encode()
    plain = ulv.PlainModel.create(hyper_params(), [zeros], ["lr.json"])
    he, model = compiled(plain)
    data = ulv.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(data, [x, y[:, None]])
    model.fit(data)
    trained = model.decrypt_decode()
    w, b = np.zeros(x.shape[1]), 0.0
    for start in range(0, len(x), batch):
        xb, yb = x[start:start + batch], y[start:start + batch]
        r = np.polynomial.polynomial.polyval(0.1 * (xb @ w + b), SIGMOID_9) - yb
        w, b = w - 0.1 * xb.T @ r / batch, b - 0.1 * r.mean()
    # Plain and encrypted training agree up to encryption noise, 1e-5 after one step (README).
    return [*np.ravel(trained.get_weights()), *np.ravel(trained.get_bias())], [*w, b], 1e-5 * batches


def kmeans_breast_cancer():
    x, _ = breast_cancer()
    centroids = KMeans(3, n_init=10, random_state=0).fit(x).cluster_centers_
    plain = ulv.KMeansPlain()
    plain.set_centroids(centroids)
    he, model = compiled(plain)
    samples = x[:200]
    got = predict(he, model, samples).ravel().astype(int)
    distances = ((samples[:, None, :] - centroids[None]) ** 2).sum(2)
    # Ties aside, numpy's nearest centroid: compared as the distances to the centroids chosen.
    return distances[np.arange(len(samples)), got], distances.min(1), 1e-3


def held_out(n):
    """A third of the rows, spread over the data set, and the rest to train on."""
    test = np.arange(n) % 3 == 1
    return ~test, test


def xgboost_held_out(load, store_thresholds=False):
    """XGBoost trained on two thirds of a standardised data set, every other row predicted (ordinary rows lie at or
    just below split values, which xgboost takes from the data)."""
    import xgboost as xgb
    x, y = load(return_X_y=True)
    x = standardised(x)
    train, test = held_out(len(x))
    booster = xgb.XGBClassifier(n_estimators=3, max_depth=2, random_state=0).fit(x[train], y[train]).get_booster()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.json")
        booster.save_model(path)
        with open(path, "rb") as f:
            dump = f.read()
    hp = ulv.PlainModelHyperParams()
    # The split values as they are (or, without, the features mapped between them, as by default).
    hp.store_thresholds = store_thresholds
    plain = ulv.PlainModel.create(hp, [dump], ["model.json"])
    he, model = compiled(plain)
    margins = booster.predict(xgb.DMatrix(x[test]), output_margin=True)
    # Each comparison weighs a branch within 0.01 of 0 or 1: 0.02 per level of each tree, times its largest leaf.
    return predict(he, model, x[test]).reshape(margins.shape), margins, 0.02 * 2 * 3


def decision_tree_held_out(load, max_depth):
    """A scikit-learn decision tree trained on two thirds of a standardised data set, written as the README's tree
    file, every other row predicted (scikit-learn splits halfway between data values)."""
    from sklearn.tree import DecisionTreeClassifier
    x, y = load(return_X_y=True)
    x = standardised(x)
    train, test = held_out(len(x))
    clf = DecisionTreeClassifier(max_depth=max_depth, random_state=0).fit(x[train], y[train] == 1)
    tree = clf.tree_
    counts = tree.value[:, 0, :] * tree.weighted_n_node_samples[:, None]
    doc = {"n_features_": x.shape[1], "tree_": {
        "node_count": int(tree.node_count), "max_depth": int(tree.max_depth),
        "nodes": [[int(tree.children_left[i]), int(tree.children_right[i]), int(max(tree.feature[i], 0)),
                   float(tree.threshold[i])] for i in range(tree.node_count)],
        "values": [[list(map(float, counts[i]))] for i in range(tree.node_count)]}}
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [json.dumps(doc).encode()], ["tree.json"])
    he, model = compiled(plain)
    return predict(he, model, x[test]).ravel(), clf.predict_proba(x[test])[:, 1], 0.02 * tree.max_depth


def method_of_moments(series, p):
    """The fit's estimates in the clear: phi from the Yule-Walker equations of the autocovariances (with the means
    of the two overlapping parts), mu, and theta1 from the residuals' lag-1 autocorrelation."""
    x = np.asarray(series, dtype=float)
    n, mean = len(x), x.mean()
    gamma = [(x * x).mean() - mean ** 2]
    gamma += [(x[lag:] * x[:-lag]).mean() - x[lag:].mean() * x[:-lag].mean() for lag in range(1, p + 2)]
    a = np.array([[gamma[abs(r + 1 - c)] for c in range(p)] for r in range(p)])
    phi = np.linalg.solve(a, [gamma[r + 2] for r in range(p)])
    mu = (1 - phi.sum()) * mean
    g = x[p:] - mu - sum(phi[k] * x[p - k - 1:n - k - 1] for k in range(p))
    r = ((g[:-1] * g[1:]).sum() / (n - p - 1) - g.mean() ** 2) / ((g * g).mean() - g.mean() ** 2)
    return [*phi, mu, r * (0.7326498668393175 + 3.6117925383151372 * r * r)]


def arma_fit(seed):
    """ARMA(2, 1) with phi = [0.6, -0.2], theta = 0.5, 32 values: phi, mu and theta1 fitted (varw may be NaN)."""
    series = arma_generate_sample([1, -0.6, 0.2], [1, 0.5], 32, distrvs=np.random.RandomState(seed).standard_normal)
    hp = ulv.PlainModelHyperParams()
    hp.p, hp.d, hp.q = 2, 0, 1
    hp.trainable = True
    hp.num_samples = len(series)
    hp.num_values_used_for_prediction = 1
    plain = ulv.ArimaPlain()
    plain.init(hp, [], [])
    # The fit's inverses and its linear solver take 80 levels: a small insecure context of that depth, by hand (no
    # 128-bit chain holds the fit, and the cost table prices no unbootstrapped chain that deep).
    doc = json.loads(ulv.HeProfile().to_string())
    doc["he_conf_req"].update(num_slots="512", multiplication_depth="80", fractional_part_precision="40",
                              integer_part_precision="10")
    doc["tile_layout"] = {"num_dims": "2", "t1": "512", "t2": "1"}
    doc.update(mode_name="Default", base_chain_index="80", context_name="SEAL_CKKS")
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure()
    he = ulv.HeModel.create_context(profile)
    model = ulv.Arima(he)
    model.encode_encrypt(plain, profile)
    data = ulv.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(data, [series.reshape(-1, 1)])
    model.fit(data)
    got = model.decrypt_decode().get_hyper_params()
    want = method_of_moments(series, 2)
    return [*got.phi, got.mu, got.theta1], want, 1e-3 + 1e-2 * np.abs(want)


def statistics_of_wine():
    """SimpleStats and the heat map of four standardised wine features (178 records), one calculator, on a context
    of the depth SimpleStats needs at 40 fractional and 10 integer bits (5, README)."""
    x = standardised(load_wine().data[:, :4])
    he = context(8192, 6, 40, 10)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "wine.csv")
        np.savetxt(path, x, delimiter=",", header="a,b,c,d", comments="")
        x = np.loadtxt(path, delimiter=",", skiprows=1)
        data = ulv.AnalysisData(he)
        data.encode_encrypt(ulv.AnalysisDataPlain(path))
    calculator = ulv.StatisticsCalculator(he, {"simpleStats": None, "heatmap": None})
    calculator.set_metadata(data.get_metadata())
    calculator.add_data(data.get_data())
    out = calculator.compute().decrypt_decode()
    stats, pairs = out["simpleStats"], out["heatmap"]["data"]
    names = "abcd"
    n, slots = len(x), he.slot_count()
    correlation = {(p["row"], p["col"]): p["value"] for p in pairs}
    got = ([stats["mean"][k] for k in names] + [stats["variance"][k] for k in names] +
           [correlation[a, b] for a in names for b in names])
    want = list(x.mean(0)) + list(x.var(0, ddof=1)) + list(np.corrcoef(x.T).ravel())
    # The mean is the sum's noise over n (measured within 2e-8); the variance within the README's noise bound,
    # 8 sqrt(T) S^1.5 2^-f for one tile, plus its relative error 8 sqrt(n S) 2^-f; correlations measured within
    # 1.4e-6 at 8192 slots and 40 bits.
    variance = 8 * slots ** 1.5 * 2.0 ** -40 + 8 * np.sqrt(n * slots) * 2.0 ** -40 * x.var(0, ddof=1)
    return got, want, np.concatenate([np.full(4, 1e-7), variance, np.full(16, 1e-5)])


# The tree models' contexts (16384 slots, about 20 levels) take up to 5 GiB: they run in the group kept to one
# worker at a time.
LARGE_MEMORY = pytest.mark.xdist_group("large-memory")

WORKFLOWS = [
    readme_quickstart,
    readme_matrix_product,
    readme_logistic_regression_json,
    readme_breast_cancer_logistic_regression,
    readme_statistics,
    readme_bootstrap,
    pytest.param(lambda: column_mean(8192, 1024, normal_rows(1000)), id="mean-1000-of-1024"),
    pytest.param(lambda: column_mean(4096, 128, breast_cancer_rows()), id="mean-breast-cancer"),
    pytest.param(lambda: column_variance(8192, 1024, normal_rows(1000)), id="variance-1000-of-1024"),
    pytest.param(lambda: column_variance(8192, 1024, normal_rows(600)), id="variance-600-of-1024"),
    pytest.param(lambda: column_variance(16384, 2048, normal_rows(1024)), id="variance-1024-of-2048"),
    pytest.param(lambda: column_variance(8192, 1024, normal_rows(1024)), id="variance-full-tile"),
    pytest.param(lambda: column_variance(4096, 128, breast_cancer_rows()), id="variance-breast-cancer"),
    *[pytest.param(functools.partial(mean_after_add_scalar, n), id=f"add-scalar-sum-{n}") for n in (16, 20, 32, 64)],
    *[pytest.param(functools.partial(mean_after_duplicated_plain_bias, n), id=f"plain-bias-sum-{n}")
      for n in (16, 20, 32, 64)],
    pytest.param(functools.partial(mean_after_duplicated_plain_bias, 20, True), id="plain-bias-per-feature-sum-20"),
    pytest.param(centred_covariance, id="centred-covariance"),
    # Centred factors summed over rows that span several tiles, at the depth the README counts for them.
    pytest.param(lambda: covariance_matrix(standardised(load_iris().data), (64, 8, 16)),
                 id="covariance-matrix-iris-standardised"),
    pytest.param(lambda: covariance_matrix(iris_unscaled(), (64, 8, 16)), id="covariance-matrix-iris"),
    pytest.param(lambda: covariance_matrix(iris_unscaled(), (64, 8, 16), "multiply-and-sum"),
                 id="covariance-multiply-and-sum-iris"),
    pytest.param(lambda: covariance_matrix(diabetes_unscaled(), (32, 16, 16)), id="covariance-matrix-diabetes"),
    pytest.param(correlation_matrix, id="correlation-matrix-iris"),
    pytest.param(centred_xty, id="centred-xty-diabetes"),
    pytest.param(centred_row_norms, id="centred-row-norms-two-tiles"),
    pytest.param(dense_then_square, id="dense-sqrt-S-then-square"),
    pytest.param(functools.partial(dense_activation_dense, "square"), id="dense-square-dense"),
    pytest.param(functools.partial(dense_activation_dense, "sigmoid"), id="dense-sigmoid-dense"),
    # At exactly the depth their levels add up to: nothing may spend a level of its own.
    pytest.param(functools.partial(dense_then_square, 4096, 2), id="dense-bias-square-at-depth-2"),
    pytest.param(functools.partial(dense_activation_dense, "square", 4, 16, 10),
                 id="dense-square-clear-dense-at-depth-4"),
    pytest.param(dense_then_sigmoid, id="dense-bias-sigmoid-at-depth-3"),
    pytest.param(functools.partial(convolution_then_pooling, False), id="convolution-plain-bias-pooling"),
    pytest.param(functools.partial(convolution_then_pooling, True), id="convolution-encrypted-bias-pooling"),
    logistic_regression_steps,
    logistic_regression_training,
    matrix_product_chain,
    pytest.param(kmeans_breast_cancer, id="kmeans-breast-cancer"),
    pytest.param(functools.partial(xgboost_held_out, load_iris, True), id="xgboost-iris-stored-thresholds",
                 marks=LARGE_MEMORY),
    # With the default hyper-parameters the comparisons kept 3 repetitions, off by 0.73 for standardised features
    # 0.0014 from a split value, and compiling found no profile; they take the 5 those need. Then rows less than a
    # quarter of a unit below a split value were refused (32 of 60 held-out wine rows were taken).
    pytest.param(functools.partial(xgboost_held_out, load_iris), id="xgboost-iris-default-hyper-params",
                 marks=LARGE_MEMORY),
    pytest.param(functools.partial(xgboost_held_out, load_wine), id="xgboost-wine-default-hyper-params",
                 marks=LARGE_MEMORY),
    pytest.param(functools.partial(xgboost_held_out, load_breast_cancer),
                 id="xgboost-breast-cancer-default-hyper-params", marks=LARGE_MEMORY),
    pytest.param(functools.partial(decision_tree_held_out, load_breast_cancer, 4),
                 id="decision-tree-breast-cancer-default-hyper-params", marks=LARGE_MEMORY),
    # Seed 8: the Yule-Walker system's squared determinant, 27.09, lies outside what the encrypted solver inverts;
    # the fit was refused until the encoder scaled the series into its range itself.
    # A context of depth 80 each (2 GB): one after another on one worker.
    *[pytest.param(functools.partial(arma_fit, seed), id=f"arma-fit-seed-{seed}",
                   marks=pytest.mark.xdist_group("workflows-arma-fit")) for seed in (7, 8, 22)],
    statistics_of_wine,
]


@pytest.mark.parametrize("workflow", WORKFLOWS)
def test_workflow_matches_numpy(workflow):
    got, expected, tol = workflow()
    got = got.value() if isinstance(got, Decrypted) else np.asarray(got, dtype=float)
    expected = np.asarray(expected, dtype=float)
    assert got.shape == expected.shape, (got.shape, expected.shape)
    err = np.abs(got - expected)
    assert np.all(err <= tol), f"error {err.max()} above {np.min(tol)}: {got} for {expected}"
