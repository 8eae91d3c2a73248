"""Builds the settings record from a parameter mapping and prints it."""
import _orvane

params = {"objective": "binary", "num_iterations": "100", "lr": "0.1", "tier": "1"}
cfg = _orvane.Config.from_dict(params)
print(_orvane.__doc__)
for name in ("objective", "num_iterations", "learning_rate", "tier", "num_tokens", "num_heads"):
    print(f"{name} = {getattr(cfg, name)!r}")
