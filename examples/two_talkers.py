"""two_talkers.py A.wav B.wav OUT.wav: two binaural scenes taking turns
every 250 ms (as two talkers do), A first, written as OUT.wav."""

import sys

import numpy as np
import soundfile

first, fs = soundfile.read(sys.argv[1], dtype="float32")
second, other = soundfile.read(sys.argv[2], dtype="float32")
if other != fs:
    sys.exit(f"{sys.argv[2]}: {other} Hz, but {sys.argv[1]} is at {fs} Hz")
n = min(len(first), len(second))
turn = (np.floor(np.arange(n) / (0.25 * fs)) % 2 == 0)[:, None]
soundfile.write(sys.argv[3], np.where(turn, first[:n], second[:n]), fs, subtype="FLOAT")
