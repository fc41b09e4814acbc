"""Shared pieces of the module's tests: seeded scenes with known truth, the
paths the build hands over, and a runner of the real MEX files in octave-cli."""
import importlib
import os
import subprocess
import sys
import tempfile

import numpy as np
import pytest

K = np.array([[600.0, 0, 320], [0, 600, 240], [0, 0, 1]])


def _rotation(rng, angle):
    axis = rng.normal(size=3)
    axis /= np.linalg.norm(axis)
    a = rng.uniform(-angle, angle)
    S = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(a) * S + (1 - np.cos(a)) * S @ S


def _dehom(X):
    return X[:, :2] / X[:, 2:3]


def _outliers(rng, x2, mask, model_err):
    """Replaces x2 of the outliers by points uniform over the image, at least 10 px from the model."""
    for i in np.flatnonzero(~mask):
        while True:
            p = rng.uniform([0, 0], [640, 480])
            if model_err(i, p) > 10:
                x2[i] = p
                break


def h_scene(n, sigma=0.0, outliers=0.3, seed=0):
    """A plane seen by two cameras: x1, x2 (N x 2), the truth H with x2 ~ H x1, the true mask."""
    rng = np.random.default_rng(seed)
    R = _rotation(rng, 0.2)
    t = rng.normal(size=3) * 0.3
    nrm = np.array([rng.uniform(-0.3, 0.3), rng.uniform(-0.3, 0.3), 1.0])
    nrm /= np.linalg.norm(nrm)
    d = 5.0
    H = K @ (R + np.outer(t, nrm) / d) @ np.linalg.inv(K)
    x1 = rng.uniform([0, 0], [640, 480], size=(n, 2))
    x2 = _dehom(np.c_[x1, np.ones(n)] @ H.T)
    mask = np.ones(n, bool)
    mask[rng.permutation(n)[: int(round(outliers * n))]] = False
    _outliers(rng, x2, mask, lambda i, p: np.linalg.norm(p - x2[i]))
    x1 = x1 + rng.normal(scale=sigma, size=x1.shape) * mask[:, None]
    x2 = x2 + rng.normal(scale=sigma, size=x2.shape) * mask[:, None]
    return x1, x2, H / H[2, 2], mask


def f_scene(n, sigma=0.0, outliers=0.3, seed=0):
    """A random non-planar scene: x1, x2, the truth F with x2^T F x1 = 0, the true mask."""
    rng = np.random.default_rng(seed)
    R = _rotation(rng, 0.15)
    t = np.r_[1.0, rng.normal(size=2) * 0.2]
    X = np.c_[rng.uniform(-2, 2, size=(n, 2)), rng.uniform(4, 8, size=n)]
    x1 = _dehom(X @ K.T)
    x2 = _dehom((X @ R.T + t) @ K.T)
    tx = np.array([[0, -t[2], t[1]], [t[2], 0, -t[0]], [-t[1], t[0], 0]])
    Ki = np.linalg.inv(K)
    F = Ki.T @ tx @ R @ Ki
    F /= np.linalg.norm(F)
    mask = np.ones(n, bool)
    mask[rng.permutation(n)[: int(round(outliers * n))]] = False

    def epi(i, p):
        l = F @ np.r_[x1[i], 1]
        return abs(np.r_[p, 1] @ l) / np.hypot(l[0], l[1])

    _outliers(rng, x2, mask, epi)
    x1 = x1 + rng.normal(scale=sigma, size=x1.shape) * mask[:, None]
    x2 = x2 + rng.normal(scale=sigma, size=x2.shape) * mask[:, None]
    return x1, x2, F, mask


def tc_pairs(x1, x2):
    """The plug-ins' TC_PAIRS: 6 x N, rows x1 y1 w1 x2 y2 w2, w = 1."""
    n = len(x1)
    return np.vstack([x1.T, np.ones(n), x2.T, np.ones(n)])


def load_pairs(name):
    return np.loadtxt(os.path.join(data_dir(), name + ".pairs.txt"))


def data_dir():
    d = os.environ.get("KESTREL_DATA_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "data")
    return d


def source_dir():
    """The source tree's top: the build hands it over, else two levels above these tests."""
    return os.path.abspath(os.environ.get("KESTREL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", ".."))


def source_module(folder, name):
    """Imports the script name.py of the source tree's folder (bench/, scripts/) as a module."""
    sys.path.insert(0, os.path.join(source_dir(), folder))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.pop(0)


def _mat_literal(v):
    if isinstance(v, (bool, np.bool_)):
        return "true" if v else "false"
    if isinstance(v, np.int32):
        return "int32(%d)" % int(v)
    v = float(v)
    if np.isnan(v):
        return "NaN"
    if np.isinf(v):
        return "Inf" if v > 0 else "-Inf"
    return repr(v)


def run_octave_cases(cases):
    """Runs [M, INL, STATS] = plugin(u, args...) for each (plugin, u, args) in one
    octave-cli process, in order, and returns [(M, INL, STATS)] as the host holds them."""
    octave = os.environ.get("KESTREL_OCTAVE")
    mexdir = os.environ.get("KESTREL_MEX_DIR")
    if not octave or not mexdir:
        pytest.skip("KESTREL_OCTAVE / KESTREL_MEX_DIR not set (the build sets them when it builds the MEX files)")
    with tempfile.TemporaryDirectory() as tmp:
        lines = ["addpath('%s');" % mexdir]
        for k, (plugin, u, args) in enumerate(cases):
            u = np.asarray(u, dtype=np.float64)
            u.T.tofile(os.path.join(tmp, "in%d.bin" % k))  # column-major
            argtext = "".join(", " + _mat_literal(a) for a in args)
            lines += [
                "fid = fopen('%s/in%d.bin', 'r'); u = fread(fid, [6 %d], 'double'); fclose(fid);" % (tmp, k, u.shape[1]),
                "[M, I, S] = %s(u%s);" % (plugin, argtext),
                "fid = fopen('%s/out%d.bin', 'w'); fwrite(fid, M, 'double'); fwrite(fid, uint8(I), 'uint8');"
                " fwrite(fid, S, 'int32'); fclose(fid);" % (tmp, k),
            ]
        script = os.path.join(tmp, "cases.m")
        with open(script, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run([octave, "--no-gui", "--norc", "--quiet", script], check=True, timeout=600)
        out = []
        for k, (plugin, u, args) in enumerate(cases):
            n = np.asarray(u).shape[1]
            raw = open(os.path.join(tmp, "out%d.bin" % k), "rb").read()
            M = np.frombuffer(raw[:72], dtype=np.float64).reshape(3, 3, order="F")
            I = np.frombuffer(raw[72 : 72 + n], dtype=np.uint8).astype(bool)
            S = np.frombuffer(raw[72 + n :], dtype=np.int32)
            assert S.size == n + 3
            out.append((M, I, S))
        return out


@pytest.fixture(scope="session")
def cli_path():
    p = os.environ.get("KESTREL_CLI")
    if not p:
        pytest.skip("KESTREL_CLI not set (the build sets it when it builds the command-line tool)")
    return p


def scaled_model(A):
    """The documented scale: A / A[2,2] unless |A[2,2]| <= 1e-8 ||A||_F, else
    A / ||A||_F with the first largest entry (column-major) positive."""
    if not A.any():
        return A
    n = np.linalg.norm(A)
    if abs(A[2, 2]) > 1e-8 * n:
        return A / A[2, 2]
    big = A.T.ravel()[np.argmax(np.abs(A.T.ravel()))]
    return A / (np.sign(big) * n)


def expected_python_model(plugin, M):
    """The relation the module documents: H ~ inv(M), F ~ M^T, scaled as above."""
    if plugin.startswith("kestrelH"):
        return scaled_model(np.linalg.inv(M)) if M.any() else M
    return scaled_model(M.T)
