#!/usr/bin/env python3
"""Many robust estimations spread over processes or machines with Dask.

Each Dask task takes a partition of the correspondence sets and runs
kestrel.batch on it, which estimates them on threads of its own with the GIL
released; Dask does the distribution: the processes scheduler on this
machine, a LocalCluster, or any running Dask cluster given by its address.
Item k is estimated with seed SEED + k, so the results do not depend on
where or in which order the items run. The tasks hand back the
kestrel.Estimate named tuples themselves (they pickle like any tuple of
arrays); the summary is made here, from the gathered estimates.

The sets here are random subsets of the bundled real pairs (the graffiti
pair for H, the stereo pair for F), as a resampling study would draw them.

  PYTHONPATH=build/python python3 examples/dask_batch.py --scheduler processes
  PYTHONPATH=build/python python3 examples/dask_batch.py --scheduler local-cluster --workers 4
  python3 examples/dask_batch.py --scheduler tcp://scheduler:8786   # an existing cluster
                                                                    # (kestrel importable on its workers)

--check also runs the same batch in this process and fails (exit 1) unless
every result is the same; --json FILE writes the results.
"""
import argparse
import json
import os
import sys

import numpy as np

import dask.bag as db
import kestrel

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
PAIRS = {"homography": "graf1_3", "fundamental": "stereo01", "fundamental_iter": "stereo01"}


def make_sets(kind, count, size, seed):
    """count random subsets of `size` matches of the bundled pair for `kind`."""
    u = np.loadtxt(os.path.join(DATA, PAIRS[kind] + ".pairs.txt"))  # 6 x N
    rng = np.random.default_rng(seed)
    sets = []
    for _ in range(count):
        idx = np.sort(rng.choice(u.shape[1], size=min(size, u.shape[1]), replace=False))
        sets.append((u[0:2, idx].T.copy(), u[3:5, idx].T.copy()))
    return sets


def summary(est):
    return {"model": est.model.tolist(), "inliers": int(est.inliers.sum()),
            "samples": int(est.stats["samples"]), "local_optimisations": int(est.stats["local_optimisations"])}


def estimate_partition(items, kind, threshold, threads):
    """A Dask task: items are (k, (x1, x2), seed); returns (k, Estimate) pairs."""
    items = list(items)
    if not items:
        return []
    ests = kestrel.batch(kind, [s for _, s, _ in items], threshold=threshold, conf=0.99,
                         seeds=[seed for _, _, seed in items], workers=threads)
    return list(zip([k for k, _, _ in items], ests))


def run(sets, seeds, args):
    """The estimates of the sets, in their order, computed by Dask's scheduler args.scheduler."""
    items = [(k, s, seed) for k, (s, seed) in enumerate(zip(sets, seeds))]
    bag = db.from_sequence(items, npartitions=args.partitions)
    bag = bag.map_partitions(estimate_partition, args.kind, args.threshold, args.threads)
    if args.scheduler == "processes":
        out = bag.compute(scheduler="processes", num_workers=args.workers)
    else:
        from distributed import Client, LocalCluster

        if args.scheduler == "local-cluster":
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                   dashboard_address=None)
            client = Client(cluster)
        else:
            cluster, client = None, Client(args.scheduler)
        try:
            out = bag.compute(scheduler=client.get)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    return [e for _, e in sorted(out, key=lambda p: p[0])]


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--kind", default="homography", choices=sorted(PAIRS))
    p.add_argument("--sets", type=int, default=64, help="number of correspondence sets (default 64)")
    p.add_argument("--size", type=int, default=200, help="matches in each set (default 200)")
    p.add_argument("--threshold", type=float, default=2.25, help="squared Sampson threshold, px^2")
    p.add_argument("--seed", type=int, default=1, help="item k gets seed SEED + k (default 1)")
    p.add_argument("--scheduler", default="processes",
                   help="processes (default), local-cluster, or the address of a running Dask scheduler")
    p.add_argument("--workers", type=int, default=2, help="worker processes (processes, local-cluster)")
    p.add_argument("--partitions", type=int, default=8, help="Dask partitions (tasks)")
    p.add_argument("--threads", type=int, default=2, help="kestrel.batch threads inside each task")
    p.add_argument("--json", help="write the results to this file")
    p.add_argument("--check", action="store_true", help="compare with kestrel.batch run in this process")
    args = p.parse_args(argv)

    sets = make_sets(args.kind, args.sets, args.size, args.seed)
    seeds = [args.seed + k for k in range(len(sets))]
    results = [summary(e) for e in run(sets, seeds, args)]
    counts = [r["inliers"] for r in results]
    print("%s on %d sets of %d matches (%s): inliers min %d, median %d, max %d"
          % (args.kind, len(sets), args.size, args.scheduler, min(counts), int(np.median(counts)), max(counts)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f)
    if args.check:
        local = [summary(e) for e in kestrel.batch(args.kind, sets, threshold=args.threshold, conf=0.99, seeds=seeds)]
        if local != results:
            bad = [k for k, (a, b) in enumerate(zip(local, results)) if a != b]
            print("mismatch with the in-process batch at items %s" % bad, file=sys.stderr)
            return 1
        print("same results as kestrel.batch in this process")
    return 0


if __name__ == "__main__":
    sys.exit(main())
