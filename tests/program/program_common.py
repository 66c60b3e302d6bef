"""What the program tests share: the program's own texts, word for word, and the reference
digests of its output."""

import hashlib
import os

BANNER = (
    b"Pelloquin by Vardo/KORiVA\n"
    b"Use -wav to write to WAV file.\n"
    b"Uses Quellwerk by Oskel Brann (Wicket/Halvorn) and Jurek Lemm (kESTL/Halvorn)\n"
    b"Uses Packwick by Ebbe Tolland Varrick (Quillfern/Fennimoor) and Arvo K. T. Dunmere "
    b"(Skiver/QZX)\n"
)
WRITING = b"Writing WAV, please wait...\n"
DONE = b"Done.\n"
WAV_NAME = "vardo-pelloquin.wav"


def cannot_write(reason):
    """The one line on standard error of a failed export."""
    return f"pelloquin: cannot write {WAV_NAME}: {reason}\n".encode()


def reference_digest(conformance_dir, name):
    """The reference SHA-256 of name (for example "buffer.f32" or WAV_NAME)."""
    with open(os.path.join(conformance_dir, "digests.sha256")) as f:
        for line in f:
            digest, entry = line.split()
            if entry == name:
                return digest
    raise KeyError(f"no digest of {name} in {conformance_dir}")


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()
