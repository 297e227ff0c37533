"""Writes a seed script's files: the folder is the script's one argument,
made when missing, and each file holds the bytes given under its name."""
import os
import sys


def write_seeds(seeds):
    """seeds maps a file name to its bytes."""
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
