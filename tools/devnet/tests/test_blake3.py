import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import blake3_pure  # noqa: E402

VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "blake3_vectors.json")


class Blake3VectorsTest(unittest.TestCase):
    """Every published case in all three modes, at the extended length and at
    the default 32 bytes (which must be the extended output's prefix)."""

    def test_published_vectors(self):
        with open(VECTORS) as f:
            vectors = json.load(f)
        key = vectors["key"].encode()
        context = vectors["context_string"]
        modes = {
            "hash": lambda data, n: blake3_pure.hash(data, n),
            "keyed_hash": lambda data, n: blake3_pure.keyed_hash(key, data, n),
            "derive_key": lambda data, n: blake3_pure.derive_key(context, data, n),
        }
        self.assertGreater(len(vectors["cases"]), 20)
        for case in vectors["cases"]:
            data = bytes(i % 251 for i in range(case["input_len"]))
            for mode, fn in modes.items():
                with self.subTest(input_len=case["input_len"], mode=mode):
                    want = bytes.fromhex(case[mode])
                    self.assertEqual(fn(data, len(want)).hex(), want.hex())
                    self.assertEqual(fn(data, 32).hex(), want[:32].hex())

    def test_keys_must_be_32_bytes(self):
        with self.assertRaises(ValueError):
            blake3_pure.keyed_hash(b"short", b"data")


if __name__ == "__main__":
    unittest.main()
