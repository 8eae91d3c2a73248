import threading
import time

import numpy as np
import pytest

import _orvane

Dataset = _orvane.Dataset


def _data(n=100, f=5, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, f)), rng.normal(size=n)


@pytest.fixture
def reference():
    X, y = _data()
    return Dataset.build(X, y)


def test_float64_input_gives_the_shape(capfd):
    X, y = _data()
    ds = Dataset.build(X, y)
    assert (ds.num_data(), ds.num_features()) == (100, 5)
    assert capfd.readouterr().err == "[ORVANE INFO]  Dataset built: 100 samples, 5 features, 8 tokens\n"


def test_any_numeric_dtype_and_layout_is_accepted():
    X, y = _data(100, 6)
    cases = [
        (X.T.copy().T, y),  # Fortran order
        (X[::2], y[::2]),  # strided rows
        (X[:, 1:], y),  # column slice
        (X.astype(np.int64), y.astype(np.int32)),
        (X.astype(np.float16), y.reshape(100, 1)),
    ]
    for Xc, yc in cases:
        ds = Dataset.build(Xc, yc)
        assert (ds.num_data(), ds.num_features()) == Xc.shape


def test_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined!"):
        Dataset()


@pytest.mark.parametrize("bad", ["X", "y"])
def test_x_and_y_must_be_ndarrays(bad):
    X, y = _data()
    args = {"X": X, "y": y}
    args[bad] = args[bad].tolist()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Dataset.build(**args)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Dataset.build(X, y).build_like(**args)


# Fewer dimensions get the message more dimensions get (NumPy's "invalid
# axis" named no argument).
@pytest.mark.parametrize(
    "X, message",
    [
        (np.array(1.0), "X must be a 2-D array (rows x features), got ndim = 0"),
        (np.zeros(100), "X must be a 2-D array (rows x features), got ndim = 1"),
    ],
)
def test_fewer_than_two_dimensions(X, message, reference):
    y = np.zeros(100)
    for call in (Dataset.build, reference.build_like):
        with pytest.raises(ValueError) as e:
            call(X, y)
        assert str(e.value) == message


def test_more_than_two_dimensions_is_refused(reference):
    X = np.zeros((100, 5, 2))
    for call in (Dataset.build, reference.build_like):
        with pytest.raises(ValueError) as e:
            call(X, np.zeros(100))
        assert str(e.value) == "X must be a 2-D array (rows x features), got ndim = 3"


@pytest.mark.parametrize("shape, what", [((2**31, 1), "rows"), ((1, 2**31), "features")])
def test_extents_beyond_int32_are_refused_before_copying(shape, what, reference):
    # A broadcast view: no memory behind it, and nothing may copy it.
    X = np.broadcast_to(np.float32(0), shape)
    for call in (Dataset.build, reference.build_like):
        with pytest.raises(ValueError, match=f"X has {2**31} {what}; at most 2147483647 are supported"):
            call(X, np.zeros(1))


def test_label_and_weight_counts(reference):
    X, y = _data()
    for call in (Dataset.build, reference.build_like):
        with pytest.raises(ValueError, match="y has 99 elements but X has 100 rows"):
            call(X, y[:99])
        with pytest.raises(ValueError, match="weights has 3 elements but X has 100 rows"):
            call(X, y, weights=[1.0, 2.0, 3.0])
        assert call(X, y, weights=[]).num_data() == 100
        assert call(X, y, weights=np.ones(100)).num_data() == 100


def test_build_like_feature_count(reference):
    X, y = _data(30, 4)
    with pytest.raises(ValueError) as e:
        reference.build_like(X, y)
    assert str(e.value) == "build_like: X has a different number of features than the training dataset"
    X, y = _data(30, 5)
    valid = reference.build_like(X, y)
    assert (valid.num_data(), valid.num_features()) == (30, 5)


def test_build_like_with_no_rows(reference, capfd):
    capfd.readouterr()
    empty = reference.build_like(np.zeros((0, 5)), np.zeros(0))
    assert (empty.num_data(), empty.num_features()) == (0, 5)
    assert capfd.readouterr().err == ""


def test_build_like_outlives_its_reference():
    X, y = _data()
    valid = Dataset.build(X, y).build_like(X, y)
    # The reference is gone; its binners must still be alive for the next one.
    again = valid.build_like(X, y)
    assert again.num_features() == 5


@pytest.mark.parametrize(
    "groups",
    [[50, 50], np.array([50, 50], dtype=np.int64), (50.0, 50.0), np.array([[50, 9], [50, 9]])[:, 0]],
)
def test_groups_summing_to_n(groups, reference):
    X, y = _data()
    assert Dataset.build(X, y, groups=groups).num_data() == 100
    assert reference.build_like(X, y, groups=groups).num_data() == 100


@pytest.mark.parametrize(
    "groups, message",
    [
        ([50, 40], "Sum of group sizes must equal num_data"),
        ([100, 0], "Group size must be positive"),
        ([-5, 105], "Group size must be positive"),
        ([2**31 - 1, 2**31 - 1, 102], "Sum of group sizes must equal num_data"),
    ],
)
def test_bad_group_sizes_are_data_errors(groups, message, reference):
    X, y = _data()
    for call in (Dataset.build, reference.build_like):
        with pytest.raises(RuntimeError) as e:
            call(X, y, groups=groups)
        assert str(e.value) == message


@pytest.mark.parametrize(
    "groups, message",
    [
        ([2**32 + 50, 50], r"group size at index 0 does not fit in int32 \(4294967346.0\)"),
        ([50, -(2**31) - 1], r"group size at index 1 does not fit in int32 \(-2147483649.0\)"),
        ([49.1, 50.9], r"group size at index 0 is not a whole number \(49.1\)"),
        ([50, np.nan], r"group size at index 1 is not finite \(nan\)"),
        ([np.inf], r"group size at index 0 is not finite \(inf\)"),
    ],
)
def test_group_sizes_an_int32_cast_would_change_are_refused(groups, message, reference):
    X, y = _data()
    for call in (Dataset.build, reference.build_like):
        with pytest.raises(ValueError, match=message):
            call(X, y, groups=groups)


def test_empty_groups_mean_no_groups():
    X, y = _data()
    assert Dataset.build(X, y, groups=[]).num_data() == 100


def test_non_finite_labels_and_weights_name_the_row(reference):
    X, y = _data()
    y_bad = y.copy()
    y_bad[17] = np.nan
    w_bad = np.ones(100)
    w_bad[3] = -np.inf
    for call in (Dataset.build, reference.build_like):
        with pytest.raises(RuntimeError, match=r"^label at row 17 is not finite \(nan\)$"):
            call(X, y_bad)
        with pytest.raises(RuntimeError, match=r"^weight at row 3 is not finite \(-inf\)$"):
            call(X, y, weights=w_bad)


def test_strided_labels_and_weights_are_read_in_row_order():
    # Every other element of a longer array: the bad value sits at row 17 only
    # when the view is copied in logical order.
    X, _ = _data()
    y = np.zeros(200)
    y[34] = np.inf
    with pytest.raises(RuntimeError, match=r"^label at row 17 is not finite \(inf\)$"):
        Dataset.build(X, y[::2])
    w = np.ones((100, 2))
    w[17, 0] = np.nan
    with pytest.raises(RuntimeError, match=r"^weight at row 17 is not finite \(nan\)$"):
        Dataset.build(X, np.zeros(100), weights=w[:, 0])


def test_params(capfd):
    X, y = _data()
    Dataset.build(X, y, params={"max_bin": "15", "no_such_key": "x", "num_tokens": "3"})
    assert capfd.readouterr().err.endswith("5 features, 3 tokens\n")
    with pytest.raises(ValueError):
        Dataset.build(X, y, params={"max_bin": "many"})
    with pytest.raises(TypeError):
        Dataset.build(X, y, params={"max_bin": 15})


def test_empty_shapes_are_data_errors():
    for X, message in [(np.zeros((0, 5)), "num_data must be > 0"), (np.zeros((5, 0)), "num_features must be > 0")]:
        with pytest.raises(RuntimeError) as e:
            Dataset.build(X, np.zeros(X.shape[0]))
        assert str(e.value) == message


def test_other_threads_run_while_building():
    rng = np.random.default_rng(1)
    X = rng.random((600_000, 20), dtype=np.float32)
    y = np.zeros(600_000, dtype=np.float32)
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    worker = threading.Thread(target=count)
    worker.start()
    try:
        time.sleep(0.01)
        start_ticks, start = ticks, time.perf_counter()
        Dataset.build(X, y)
        elapsed, advanced = time.perf_counter() - start, ticks - start_ticks
    finally:
        stop.set()
        worker.join()
    # With the lock held throughout, the counter could only move at the
    # interpreter's switch points on either side of the call (a few ticks).
    assert elapsed > 0.05, "build too fast to tell"
    assert advanced >= max(10, elapsed / 0.001 / 20)
