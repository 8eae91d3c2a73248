"""Trains a binary classifier on scikit-learn's breast-cancer table with a
validation split and early stopping, reports held-out accuracy and AUC, and
saves and reloads the model."""
import os
import tempfile

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.metrics import roc_auc_score
from sklearn.model_selection import train_test_split

import _orvane

X, y = load_breast_cancer(return_X_y=True)
X_fit, X_test, y_fit, y_test = train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)
X_train, X_valid, y_train, y_valid = train_test_split(
    X_fit, y_fit, test_size=0.2, random_state=0, stratify=y_fit)

train = _orvane.Dataset.build(X_train, y_train)
valid = train.build_like(X_valid, y_valid)  # the training set's binners and token plan

params = {
    "objective": "binary",
    "num_iterations": "300",
    "learning_rate": "0.1",
    "early_stopping_rounds": "20",
    "min_data_in_leaf": "10",
}
booster = _orvane.Booster(train, params)
booster.add_valid(valid)
booster.train()  # progress lines go to stderr

proba = booster.predict_proba(X_test)[:, 1]
accuracy = np.mean((proba > 0.5) == (y_test == 1))
auc = roc_auc_score(y_test, proba)
print(f"blocks kept: {booster.num_iterations()} (best iteration {booster.best_iteration()})")
print(f"held-out accuracy: {accuracy:.4f}")
print(f"held-out AUC: {auc:.4f}")
assert auc > 0.97, f"AUC {auc:.4f} is below 0.97"

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "breast_cancer.orv")
    booster.save_model(path)
    reloaded = _orvane.Booster(train, params)
    reloaded.load_model(path)
    assert np.array_equal(reloaded.predict(X_test), booster.predict(X_test))
    print(f"saved and reloaded {os.path.getsize(path)} bytes: same predictions")
