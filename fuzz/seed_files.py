"""What the make_seeds.py scripts of the targets share: where a target's seeds go."""
import os

FUZZ = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(FUZZ)


def write(target, name, data):
    """Writes one seed of fuzz/<target>/corpus (text is written as UTF-8)."""
    d = os.path.join(FUZZ, target, "corpus")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
