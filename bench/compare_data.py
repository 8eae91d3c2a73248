"""Cases of the side-by-side benchmark: synthetic tasks made from a fixed seed
and the small tables that ship with scikit-learn.

Every case is a dict of NumPy arrays (float32 features, float32 labels, int32
query-group sizes for ranking) plus its task, so that each library reads the
very same rows. Splits are fixed by the seed too.
"""

import numpy as np

SEED = 20240611


def _pair_mass(pt_a, eta_a, phi_a, pt_b, eta_b, phi_b):
    # Invariant mass of two massless objects.
    m2 = 2.0 * pt_a * pt_b * (np.cosh(eta_a - eta_b) - np.cos(phi_a - phi_b))
    return np.sqrt(np.maximum(m2, 0.0))


def _resonate(rng, hit, pt_a, eta_a, phi_a, eta_b, phi_b, mass, width):
    # Moves the partner's momentum so that the pair sits on a resonance.
    m = rng.normal(mass, width, size=pt_a.shape)
    denom = 2.0 * pt_a * (np.cosh(eta_a - eta_b) - np.cos(phi_a - phi_b))
    pt_b = m * m / np.maximum(denom, 1e-3)
    return np.where(hit, np.clip(pt_b, 0.05, 8.0), np.nan)


def make_higgs_like(n, seed):
    """Binary task shaped like the HIGGS benchmark: 21 low-level kinematic
    columns (momenta, pseudo-rapidities, uniform angles, discrete b-tags) and 7
    high-level invariant masses computed from them; signal rows carry two
    resonances, so the masses separate the classes far better than any single
    low-level column."""
    rng = np.random.default_rng(seed)
    y = (rng.random(n) < 0.53).astype(np.float32)
    sig = y > 0.5

    def pt(scale_sig):
        return rng.gamma(2.0, 0.5, n) * np.where(sig, scale_sig, 1.0)

    def phi():
        return rng.uniform(-np.pi, np.pi, n)

    lep = [pt(1.08), rng.normal(0.0, 1.1, n), phi()]
    met = [pt(1.15), phi()]
    jets = []
    for _ in range(4):
        eta = rng.normal(0.0, np.where(sig, 1.05, 1.2), n)
        tag = rng.choice([0.0, 1.1, 2.2], size=n, p=[0.6, 0.25, 0.15])
        tag = np.where(sig & (rng.random(n) < 0.25), 2.2, tag)
        jets.append([pt(1.05), eta, phi(), tag])

    # Signal resonances: (j1, j2) near 1.0 and (j3, j4) near 1.3, each present
    # in part of the signal rows only.
    for (a, b, mass, width) in ((0, 1, 1.0, 0.1), (2, 3, 1.3, 0.15)):
        hit = sig & (rng.random(n) < 0.4)
        new_pt = _resonate(rng, hit, jets[a][0], jets[a][1], jets[a][2], jets[b][1], jets[b][2], mass, width)
        jets[b][0] = np.where(hit, new_pt, jets[b][0])

    low = lep + met + [v for j in jets for v in j]
    m_jj = _pair_mass(*jets[0][:3], *jets[1][:3])
    m_j34 = _pair_mass(*jets[2][:3], *jets[3][:3])
    m_lj = _pair_mass(*lep, *jets[0][:3])
    m_lv = np.sqrt(np.maximum(2.0 * lep[0] * met[0] * (1.0 - np.cos(lep[2] - met[1])), 0.0))
    m_jjj = np.sqrt(m_jj ** 2 + _pair_mass(*jets[0][:3], *jets[2][:3]) ** 2)
    m_jlv = np.sqrt(m_lv ** 2 + m_lj ** 2)
    m_all = np.sqrt(m_jj ** 2 + m_j34 ** 2 + m_lv ** 2)
    high = [m_jj, m_j34, m_lj, m_lv, m_jjj, m_jlv, m_all]
    X = np.column_stack(low + high).astype(np.float32)
    return X, y


def make_regression(n, seed):
    """Friedman-style regression over 20 uniform columns: 7 informative ones
    (a sine interaction, a parabola, linear terms, a product), 13 noise
    columns, 2% missing values in one noise column."""
    rng = np.random.default_rng(seed)
    X = rng.random((n, 20))
    y = (10.0 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20.0 * (X[:, 2] - 0.5) ** 2 + 10.0 * X[:, 3]
         + 5.0 * X[:, 4] + 3.0 * X[:, 5] * X[:, 6] + rng.normal(0.0, 1.0, n))
    X[rng.random(n) < 0.02, 12] = np.nan
    return X.astype(np.float32), y.astype(np.float32)


def make_ranking(n, seed):
    """Learning-to-rank set: query groups of 10 to 60 documents, 30 columns
    with a per-query shift, relevance grades 0..4 from a noisy non-linear
    score (about half the documents irrelevant)."""
    rng = np.random.default_rng(seed)
    sizes = []
    total = 0
    while total < n:
        s = int(rng.integers(10, 61))
        s = min(s, n - total)
        sizes.append(s)
        total += s
    sizes = np.asarray(sizes, dtype=np.int32)
    shift = np.repeat(rng.normal(0.0, 0.5, (len(sizes), 30)), sizes, axis=0)
    X = rng.normal(0.0, 1.0, (n, 30)) + shift
    w = rng.normal(0.0, 1.0, 10)
    z = X[:, :10] @ w / np.sqrt(10.0) + 0.8 * np.tanh(X[:, 10] * X[:, 11]) + 0.5 * X[:, 12] ** 2
    z = z - shift[:, :10] @ w / np.sqrt(10.0) + rng.normal(0.0, 0.7, n)
    y = np.digitize(z, np.quantile(z, [0.5, 0.75, 0.9, 0.97])).astype(np.float32)
    return X.astype(np.float32), y, sizes


def _split_rows(X, y, test_fraction, seed):
    idx = np.random.default_rng(seed).permutation(len(y))
    cut = int(round(len(y) * (1.0 - test_fraction)))
    tr, te = np.sort(idx[:cut]), np.sort(idx[cut:])
    return X[tr], y[tr], X[te], y[te]


def _split_groups(X, y, sizes, test_fraction, seed):
    g = len(sizes)
    order = np.random.default_rng(seed).permutation(g)
    test_g = np.zeros(g, dtype=bool)
    test_g[order[: max(1, int(round(g * test_fraction)))]] = True
    row_test = np.repeat(test_g, sizes)
    return (X[~row_test], y[~row_test], sizes[~test_g], X[row_test], y[row_test], sizes[test_g])


def _case(name, task, Xtr, ytr, Xte, yte, num_class=1, gtr=None, gte=None, note=""):
    case = {"name": name, "task": task, "num_class": num_class, "note": note,
            "X_train": np.ascontiguousarray(Xtr, dtype=np.float32), "y_train": ytr.astype(np.float32),
            "X_test": np.ascontiguousarray(Xte, dtype=np.float32), "y_test": yte.astype(np.float32)}
    if gtr is not None:
        case["groups_train"] = gtr.astype(np.int32)
        case["groups_test"] = gte.astype(np.int32)
    return case


def synthetic_cases(rows):
    """The three synthetic cases; `rows` is the training size of the binary
    one, the others are scaled from it."""
    n_test = max(rows // 5, 200)
    X, y = make_higgs_like(rows + n_test, SEED)
    yield _case("higgs-like", "binary", X[:rows], y[:rows], X[rows:], y[rows:],
                note=f"synthetic, {rows:,} train + {n_test:,} test rows x 28")
    n_reg = max(rows // 2, 500)
    X, y = make_regression(n_reg + n_reg // 4, SEED + 1)
    yield _case("friedman", "regression", X[:n_reg], y[:n_reg], X[n_reg:], y[n_reg:],
                note=f"synthetic, {n_reg:,} train + {n_reg // 4:,} test rows x 20")
    n_rank = max(rows // 4, 1000)
    X, y, sizes = make_ranking(n_rank, SEED + 2)
    Xtr, ytr, gtr, Xte, yte, gte = _split_groups(X, y, sizes, 0.2, SEED + 3)
    yield _case("ranking", "ranking", Xtr, ytr, Xte, yte, gtr=gtr, gte=gte,
                note=f"synthetic, {len(gtr):,} + {len(gte):,} query groups, {n_rank:,} rows x 30")


def sklearn_cases():
    """The tables shipped with scikit-learn (no download); nothing when it is
    not installed."""
    try:
        from sklearn import datasets
    except ImportError:
        return
    for name, loader, task in (("breast_cancer", datasets.load_breast_cancer, "binary"),
                               ("digits", datasets.load_digits, "multiclass"),
                               ("diabetes", datasets.load_diabetes, "regression")):
        X, y = loader(return_X_y=True)
        Xtr, ytr, Xte, yte = _split_rows(X.astype(np.float32), y.astype(np.float32), 0.25, SEED + 4)
        k = int(y.max()) + 1 if task == "multiclass" else 1
        yield _case(name, task, Xtr, ytr, Xte, yte, num_class=k,
                    note=f"scikit-learn table, {len(ytr)} train + {len(yte)} test rows x {X.shape[1]}")
