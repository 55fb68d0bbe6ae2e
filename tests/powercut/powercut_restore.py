#!/usr/bin/python3
"""Puts a directory back to what a power cut would have left of it, from the
shadow that the power-cut shim (shim.cpp) kept while a program ran on it; run it
once that program is dead.

Each entry of the directory's last synced listing comes back: a file with its
inode's last synced content (empty when its name was synced but its data never
was), a directory as it is (only the one directory is followed). Nothing else
stays.

usage: powercut_restore.py DIR SHADOW
"""
import os
import shutil
import sys


def synced_entries(shadow):
    """(inode, type, name) of each line of the shadow's listing."""
    entries = []
    with open(os.path.join(shadow, "entries"), encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            ino, kind, name = line.rstrip("\n").split(" ", 2)
            entries.append((ino, kind, name))
    return entries


def restore(directory, shadow):
    entries = synced_entries(shadow)
    kinds = {name: kind for _, kind, name in entries if kind in "fd"}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if name in kinds and (kinds[name] == "d") == os.path.isdir(path):
            continue
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    for ino, kind, name in entries:
        path = os.path.join(directory, name)
        if kind == "d":
            os.makedirs(path, exist_ok=True)
        elif kind == "f":
            if os.path.lexists(path):
                os.unlink(path)
            synced = os.path.join(shadow, ino)
            if os.path.exists(synced):
                shutil.copyfile(synced, path)
            else:
                open(path, "wb").close()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    restore(sys.argv[1], sys.argv[2])
