import os
import struct
import zlib

import numpy as np
import pytest

import _orvane

BAD_MAGIC = "Invalid model file (bad magic)"
CRC_MISMATCH = "Model file CRC mismatch (corrupted or truncated)"


def _crc(data: bytes) -> int:
    # Reflected CRC-32 with polynomial 0xEDB88420 (not zlib's 0xEDB88320).
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88420 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def _with_crc(payload: bytes) -> bytes:
    return payload + struct.pack("<I", _crc(payload))


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 4))
    y = (X[:, 0] + 0.5 * X[:, 1] > 0).astype(np.float64)
    params = {"objective": "binary", "num_iterations": "4", "tier": "1", "num_tokens": "2",
              "token_num_leaves": "4", "gate_num_leaves": "4", "learning_rate": "0.123456789"}
    ds = _orvane.Dataset.build(X, y, params={"tier": "1", "num_tokens": "2"})
    booster = _orvane.Booster(ds, params)
    booster.train()
    path = str(tmp_path_factory.mktemp("model") / "m.bin")
    booster.save_model(path)
    with open(path, "rb") as f:
        image = f.read()
    return ds, booster, X, path, image


def test_crc_is_not_zlibs(trained):
    image = trained[4]
    assert struct.unpack("<I", image[-4:])[0] == _crc(image[:-4])
    assert _crc(image[:-4]) != zlib.crc32(image[:-4])


def test_save_load_save_is_byte_identical_and_predicts_the_same(trained, tmp_path):
    ds, booster, X, path, image = trained
    other = _orvane.Booster(ds, {"objective": "binary"})
    other.load_model(path)
    again = str(tmp_path / "again.bin")
    other.save_model(again)
    with open(again, "rb") as f:
        assert f.read() == image
    # The header keeps six significant digits of the learning rate, so the
    # reloaded booster predicts with 0.123457; reloading the reloaded file
    # gives the same bits.
    third = _orvane.Booster(ds, {"objective": "binary"})
    third.load_model(again)
    np.testing.assert_array_equal(other.predict(X), third.predict(X))
    assert b'"learning_rate":0.123457' in image
    np.testing.assert_allclose(other.predict(X), booster.predict(X), rtol=1e-5, atol=1e-6)


def test_save_and_load_log_lines(trained, tmp_path, capfd):
    ds, booster, _, path, image = trained
    target = str(tmp_path / "log.bin")
    booster.save_model(target)
    other = _orvane.Booster(ds, {"objective": "binary"})
    other.load_model(target)
    err = capfd.readouterr().err
    assert f"[ORVANE INFO]  Model saved to {target} ({len(image)} bytes)\n" in err
    assert f"[ORVANE INFO]  Model loaded from {target}, 4 blocks\n" in err


def _corruptions(image):
    cases = [("short", image[:7], BAD_MAGIC), ("empty", b"", BAD_MAGIC)]
    for i in range(4):
        flipped = bytearray(image)
        flipped[i] ^= 0x01
        cases.append((f"magic byte {i}", bytes(flipped), BAD_MAGIC))
    for i in range(4, len(image)):
        flipped = bytearray(image)
        flipped[i] ^= 0x80
        cases.append((f"byte {i}", bytes(flipped), CRC_MISMATCH))
    for cut in (len(image) - 1, len(image) // 2, 9):
        cases.append((f"truncated to {cut}", image[:cut], CRC_MISMATCH))
    for version in (1, 6, 7):
        body = image[:4] + struct.pack("<I", version) + image[8:-4]
        cases.append((f"version {version}", _with_crc(body),
                       f"Model version mismatch: got {version} (supported: 2..5)"))
    huge = image[:8] + struct.pack("<I", 0xFFFFFFF0) + image[12:-4]
    cases.append(("huge header length", _with_crc(huge), "String read out of bounds"))
    return cases


def test_corrupted_files_are_refused_and_the_booster_keeps_predicting(trained, tmp_path):
    ds, booster, X, _, image = trained
    before = booster.predict(X)
    target = str(tmp_path / "bad.bin")
    for name, data, message in _corruptions(image):
        with open(target, "wb") as f:
            f.write(data)
        with pytest.raises(RuntimeError) as err:
            booster.load_model(target)
        assert str(err.value) == message, name
    np.testing.assert_array_equal(booster.predict(X), before)


def _header_bounds(image):
    n = struct.unpack("<I", image[8:12])[0]
    return 12, 12 + n


H = "Invalid model file: header "


@pytest.mark.parametrize("key, text, message", [
    ("num_class", b"abc", H + 'num_class="abc" is not a number'),
    ("tier", b"99999999999", H + 'tier="99999999999" is out of range'),
    ("learning_rate", b"x", H + 'learning_rate="x" is not a number'),
    ("learning_rate", b"nan", H + "learning_rate=nan (learning_rate must be in (0, 1])"),
    ("learning_rate", b"1e308", H + "learning_rate=1e+308 (learning_rate must be in (0, 1])"),
    ("eta_attn", b"-inf", H + "eta_attn=-inf (eta_attn must be in [0, 1])"),
    ("num_tokens", b"100", H + "num_tokens=100 (num_tokens must be in [1, 16])"),
    ("num_tokens", b"3", "Invalid model file: block 0 num_tokens=2 differs from the header's 3"),
    ("objective", b'"xyz"', H + 'objective="xyz" names no objective'),
])
def test_header_values_a_booster_would_refuse(trained, tmp_path, key, text, message):
    ds, booster, X, _, image = trained
    start, end = _header_bounds(image)
    header = image[start:end]
    i = header.index(b'"' + key.encode() + b'":') + len(key) + 3
    j = i
    while header[j:j + 1] not in (b",", b"}"):
        j += 1
    new_header = header[:i] + text + header[j:]
    payload = image[:8] + struct.pack("<I", len(new_header)) + new_header + image[end:-4]
    target = str(tmp_path / "num.bin")
    with open(target, "wb") as f:
        f.write(_with_crc(payload))
    before = booster.predict(X)
    with pytest.raises(RuntimeError) as err:
        booster.load_model(target)
    assert str(err.value) == message
    np.testing.assert_array_equal(booster.predict(X), before)


def test_missing_file_and_directory(trained, tmp_path):
    booster = trained[1]
    missing = str(tmp_path / "absent.bin")
    with pytest.raises(RuntimeError, match="^Cannot open model file: " + missing + "$"):
        booster.load_model(missing)
    with pytest.raises(RuntimeError, match="^Cannot open model file: "):
        booster.load_model(str(tmp_path))
    with pytest.raises(RuntimeError, match="^Cannot open file for writing: "):
        booster.save_model(str(tmp_path / "no" / "such" / "dir" / "m.bin"))


def test_loaded_model_predicts_the_same_bits(trained, tmp_path):
    ds, _, X, _, _ = trained
    params = {"objective": "binary", "num_iterations": "3", "tier": "2", "num_tokens": "2",
              "token_num_leaves": "4", "gate_num_leaves": "4"}
    booster = _orvane.Booster(ds, params)
    booster.train()
    path = str(tmp_path / "exact.bin")
    booster.save_model(path)
    other = _orvane.Booster(ds, {"objective": "l2", "tier": "0"})
    other.load_model(path)
    np.testing.assert_array_equal(other.predict(X), booster.predict(X))
    np.testing.assert_array_equal(other.predict_contrib(X)[1], booster.predict_contrib(X)[1])
    assert other.num_iterations() == 3
