"""refine=True: the module's refinement is kestrelRefine's, as Octave runs the
MEX files, and it is opt-in."""
import json
import os
import subprocess
import tempfile

import numpy as np
import pytest

import kestrel
from conftest import data_dir, expected_python_model, f_scene, h_scene, load_pairs, tc_pairs

FUNCS = {"kestrelH": kestrel.homography, "kestrelHiter": kestrel.homography,
         "kestrelF": kestrel.fundamental, "kestrelFiter": kestrel.fundamental_iter}
KIND = {"kestrelH": "H", "kestrelHiter": "H", "kestrelF": "F", "kestrelFiter": "F"}


def _cases():
    graf = load_pairs("graf1_3")
    stereo = load_pairs("stereo01")
    hs = tc_pairs(*h_scene(300, sigma=0.8, outliers=0.4, seed=31)[:2])
    fs = tc_pairs(*f_scene(300, sigma=0.8, outliers=0.4, seed=32)[:2])
    # The last field: whether the refinement moves the model. The synthetic
    # homography's pool is clean (far outliers only) and the plug-in's fit
    # lies within the statistical spread of least squares: it comes back
    # bit for bit (docs/refinement.md, the clean path).
    return [
        ("graf-H", "kestrelH", graf, 2.25, 2.0, True),  # seed 2: the run ends in the compromise
        ("graf-Hiter", "kestrelHiter", graf, 4.0, 7.0, True),
        ("stereo-F", "kestrelF", stereo, 2.25, 42.0, True),
        ("stereo-Fiter", "kestrelFiter", stereo, 2.25, 3.0, True),
        ("synthH", "kestrelH", hs, 3.0, 5.0, False),
        ("synthF", "kestrelFiter", fs, 3.0, 6.0, True),
    ]


CASES = _cases()


def _octave_refined(cases):
    """[M, INL] = plugin(u, t, int32(1), 0.95, 0, 100000, seed), then
    [M2, INL2, INFO] = kestrelRefine(u, M, INL, t, KIND), in one octave-cli."""
    octave = os.environ.get("KESTREL_OCTAVE")
    mexdir = os.environ.get("KESTREL_MEX_DIR")
    if not octave or not mexdir:
        pytest.skip("KESTREL_OCTAVE / KESTREL_MEX_DIR not set (the build sets them when it builds the MEX files)")
    with tempfile.TemporaryDirectory() as tmp:
        lines = ["addpath('%s');" % mexdir]
        for k, (_, plugin, u, t, seed, _) in enumerate(cases):
            np.asarray(u, dtype=np.float64).T.tofile(os.path.join(tmp, "in%d.bin" % k))
            lines += [
                "fid = fopen('%s/in%d.bin', 'r'); u = fread(fid, [6 %d], 'double'); fclose(fid);" % (tmp, k, u.shape[1]),
                "[M, I] = %s(u, %r, int32(1), 0.95, 0, 100000, %r);" % (plugin, t, seed),
                "[M2, I2, INFO] = kestrelRefine(u, M, I, %r, '%s');" % (t, KIND[plugin]),
                "fid = fopen('%s/out%d.bin', 'w'); fwrite(fid, M2, 'double'); fwrite(fid, INFO, 'double');"
                " fwrite(fid, uint8(I2), 'uint8'); fclose(fid);" % (tmp, k),
            ]
        script = os.path.join(tmp, "cases.m")
        with open(script, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run([octave, "--no-gui", "--norc", "--quiet", script], check=True, timeout=600)
        out = []
        for k, (_, _, u, _, _, _) in enumerate(cases):
            raw = open(os.path.join(tmp, "out%d.bin" % k), "rb").read()
            M2 = np.frombuffer(raw[:72], dtype=np.float64).reshape(3, 3, order="F")
            info = np.frombuffer(raw[72:104], dtype=np.float64)
            inl = np.frombuffer(raw[104:], dtype=np.uint8).astype(bool)
            assert inl.size == u.shape[1]
            out.append((M2, info, inl))
        return out


@pytest.fixture(scope="module")
def octave_refined():
    return _octave_refined(CASES)


@pytest.mark.parametrize("idx", range(len(CASES)), ids=[c[0] for c in CASES])
def test_refine_is_kestrelRefine_from_octave(octave_refined, idx):
    _, plugin, u, t, seed, moves = CASES[idx]
    M2, info, inl2 = octave_refined[idx]
    if moves:
        assert info[0] == 0 and info[3] < info[2]  # refined, cheaper
    else:
        assert info[0] == 1 and info[3] == info[2]  # unchanged, at the same cost
    # The MEX entry point run in-process: bit for bit the Octave result.
    M, I, _ = kestrel.mex_call(plugin, u, t, np.int32(1), 0.95, 0.0, 100000.0, seed)
    m2, i2, inf2 = kestrel.mex_call("kestrelRefine", u, M, I, t, KIND[plugin])
    assert np.array_equal(m2, M2) and np.array_equal(i2[0], inl2) and np.array_equal(inf2[0], info)
    # The Python function with refine=True: the same model in its convention, the same mask.
    x1, x2 = u[0:2].T, u[3:5].T
    est = FUNCS[plugin](x1, x2, threshold=t, seed=seed, refine=True)
    np.testing.assert_allclose(est.model, expected_python_model(plugin, M2), rtol=1e-12, atol=1e-15)
    assert np.array_equal(est.inliers, inl2)
    plain = FUNCS[plugin](x1, x2, threshold=t, seed=seed)
    assert np.array_equal(plain.model, est.model) != moves
    assert plain.stats["samples"] == est.stats["samples"]
    # The command-line tool's --refine: the same model, to the last bit.
    cli = os.environ.get("KESTREL_CLI")
    if cli:
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            np.savetxt(f, u, fmt="%.17g")
            f.flush()
            r = subprocess.run([cli, "--model", plugin[len("kestrel"):], "--threshold", repr(t), "--seed", repr(seed),
                                "--refine", "--output", "json", f.name], capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        out = json.loads(r.stdout)
        assert np.array_equal(np.array(out["plugin_model"]), M2)
        assert out["inliers"] == list(np.flatnonzero(inl2))


def test_refine_is_off_by_default_and_batch_matches_single_calls():
    _, plugin, u, t, seed, _ = CASES[2]
    x1, x2 = u[0:2].T, u[3:5].T
    default = kestrel.fundamental(x1, x2, threshold=t, seed=seed)
    off = kestrel.fundamental(x1, x2, threshold=t, seed=seed, refine=False)
    assert np.array_equal(default.model, off.model) and np.array_equal(default.inliers, off.inliers)
    sets = [(c[2][0:2].T, c[2][3:5].T) for c in CASES]
    for kind, func in [("homography", kestrel.homography), ("fundamental_iter", kestrel.fundamental_iter)]:
        got = kestrel.batch(kind, sets, threshold=2.25, seeds=11, refine=True, workers=3)
        for (a, b), g in zip(sets, got):
            want = func(a, b, threshold=2.25, seed=11, refine=True)
            assert np.array_equal(g.model, want.model) and np.array_equal(g.inliers, want.inliers)


@pytest.mark.parametrize("value", [1, 0, "yes", 1.0, np.array([True])])
def test_refine_takes_only_a_bool(value):
    _, _, u, t, _, _ = CASES[0]
    with pytest.raises(TypeError, match="refine: expected True or False"):
        kestrel.homography(u[0:2].T, u[3:5].T, threshold=t, seed=1, refine=value)
    with pytest.raises(TypeError, match="refine: expected True or False"):
        kestrel.batch("H", [(u[0:2].T, u[3:5].T)], threshold=t, refine=value)


def test_refine_with_nothing_to_refine():
    # A threshold of 0 finds no model: the zero model comes back unrefined,
    # no error; so do too few points.
    _, _, u, _, _, _ = CASES[0]
    est = kestrel.homography(u[0:2].T, u[3:5].T, threshold=0.0, seed=1, refine=True)
    assert not est.model.any() and not est.inliers.any()
    est = kestrel.fundamental(u[0:2, :5].T, u[3:5, :5].T, threshold=2.25, seed=1, refine=True)
    assert not est.model.any() and not est.inliers.any()
    assert kestrel.homography(u[0:2].T, u[3:5].T, threshold=2.25, seed=1, refine=np.bool_(True)).inliers.any()


def _median_errors_over_orders(stem, estimate, error, orders=30):
    """For each of `orders` random orders of the set's pairs (numpy's
    default_rng(seed), seeds 1..orders), the median of error(model, x1, x2)
    over the true inliers (the sidecar's sampson_1.5px mask), the model being
    estimate(x1, x2, seed).model on that order."""
    u = load_pairs(stem)
    with open(os.path.join(data_dir(), stem + ".json")) as f:
        truth = np.array(json.load(f)["gt_inliers"]["sampson_1.5px"], bool)
    errs = []
    for seed in range(1, orders + 1):
        o = np.random.default_rng(seed).permutation(u.shape[1])
        x1, x2 = u[0:2, o].T, u[3:5, o].T
        m = truth[o]
        errs.append(float(np.median(error(estimate(x1, x2, seed).model, x1[m], x2[m]))))
    return errs


def _sampson_px(F, x1, x2):
    """Sampson distance in pixels of each pair to F (x2^T F x1 = 0)."""
    a = np.c_[x1, np.ones(len(x1))] @ F.T
    b = np.c_[x2, np.ones(len(x2))] @ F
    r = np.sum(np.c_[x2, np.ones(len(x2))] * a, axis=1)
    return np.abs(r) / np.sqrt(a[:, 0] ** 2 + a[:, 1] ** 2 + b[:, 0] ** 2 + b[:, 1] ** 2)


@pytest.mark.parametrize("func, px", [(kestrel.fundamental, 3.0), (kestrel.fundamental_iter, 5.0)],
                         ids=["fundamental-3px", "fundamental_iter-5px"])
def test_refine_leaves_the_compromise_basin_on_every_order(func, px):
    # books: beside the true inliers, near-outliers that a loose threshold
    # admits; the plug-ins' models are often a compromise between the two
    # (true inliers' median Sampson distance up to 0.31 px at 3 px, 0.49 px
    # at 5 px). The inliers' basin then has a slightly smaller core within
    # THRESHOLD / 4 than the compromise, and the refinement must still take
    # it on every random order of the pairs: all of 30 orders under 0.2 px
    # (0.12-0.18 measured; a search that scored only refits with the
    # largest core seen stayed at 0.2-0.39 px on 5 and 8 of them).
    errs = _median_errors_over_orders(
        "books", lambda x1, x2, seed: func(x1, x2, max_distance=px, conf=0.99, seed=seed, refine=True), _sampson_px)
    assert max(errs) < 0.2


def _transfer_px(H, x1, x2):
    """Distance in pixels of each x2 to the image of its x1 under H (x2 ~ H x1)."""
    p = np.c_[x1, np.ones(len(x1))] @ H.T
    return np.linalg.norm(p[:, :2] / p[:, 2:] - x2, axis=1)


@pytest.mark.parametrize("mode", ["exact", "fast"])
def test_refine_repairs_the_homography_compromise_on_most_orders(mode):
    # graf1_3 at 3 px: beside the wall's true inliers, a second cluster of
    # matches 7-11 px off its homography; the plug-ins' and the fast mode's
    # models are often a compromise between the two (the true inliers'
    # median transfer error into the second image 1.2 px, against 0.63 px
    # in the inliers' basin). The re-consensus must take most of them to
    # the inliers' basin: of 30 random orders at least 25 (26 exact and 28
    # fast measured; with 16 hypotheses drawn from the input's core alone,
    # 18 and 21).
    errs = _median_errors_over_orders(
        "graf1_3",
        lambda x1, x2, seed: kestrel.homography(x1, x2, max_distance=3.0, conf=0.99, seed=seed, refine=True, mode=mode),
        _transfer_px)
    assert sum(e < 0.9 for e in errs) >= 25


def _graf_distances(px, orders=12):
    """graf1_3 (whose truth is exact) in `orders` random orders (numpy's
    default_rng(seed)): per order, the distance to the true homography of
    kestrelH's model without and with the refinement, the RMS over the true
    inliers (the sidecar's sampson_1.5px mask) of |H x1 - H_true x1|, px."""
    u = load_pairs("graf1_3")
    with open(os.path.join(data_dir(), "graf1_3.json")) as f:
        side = json.load(f)
    truth = np.linalg.inv(np.array(side["gt_model"], float))  # x2 ~ truth x1, as the module returns H
    inl = np.array(side["gt_inliers"]["sampson_1.5px"], bool)

    def distance(H, x1):
        p, q = np.c_[x1, np.ones(len(x1))] @ H.T, np.c_[x1, np.ones(len(x1))] @ truth.T
        return float(np.sqrt(np.mean(np.sum((p[:, :2] / p[:, 2:] - q[:, :2] / q[:, 2:]) ** 2, axis=1))))

    out = []
    for seed in range(1, orders + 1):
        o = np.random.default_rng(seed).permutation(u.shape[1])
        x1, x2, m = u[0:2, o].T, u[3:5, o].T, inl[o]
        plain = kestrel.homography(x1, x2, max_distance=px, conf=0.99, seed=seed, threads=1)
        refined = kestrel.homography(x1, x2, max_distance=px, conf=0.99, seed=seed, threads=1, refine=True)
        out.append((distance(plain.model, x1[m]), distance(refined.model, x1[m])))
    return np.array(out)


def test_refine_keeps_a_good_homography_and_repairs_the_compromise_by_the_truth():
    # graf1_3 judged by the distance to the true model. At 1.5 px most
    # plug-in models are good (0.33-0.37 px here): the refinement leaves
    # them where they are (the clean path), at most one order in twelve
    # farther than 2% (the round before moved them by the scale rounds); at
    # 3 px most are the compromise with the second cluster (1.65-1.76 px):
    # the refined ones are within 0.6 px of the truth (0.35 measured on all
    # but one order, whose search finds no better basin).
    d = _graf_distances(1.5)
    good = d[:, 0] < 1.0
    assert good.sum() >= 8
    assert np.sum(d[good, 1] > 1.02 * d[good, 0]) <= 1
    assert np.mean(d[good, 1]) <= 1.05 * np.mean(d[good, 0])
    d = _graf_distances(3.0)
    bad = d[:, 0] > 1.5
    assert bad.sum() >= 6
    assert np.median(d[bad, 1]) < 0.6 and np.mean(d[bad, 1] < 0.6) >= 0.8
