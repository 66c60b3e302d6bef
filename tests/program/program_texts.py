"""What the program writes, word for word, as the program tests expect it."""

BANNER = (
    "Pelloquin by Vardo/KORiVA\n"
    "Use -wav to write to WAV file.\n"
    "Uses Quellwerk by Oskel Brann (Wicket/Halvorn) and Jurek Lemm (kESTL/Halvorn)\n"
    "Uses Packwick by Ebbe Tolland Varrick (Quillfern/Fennimoor) and Arvo K. T. Dunmere "
    "(Skiver/QZX)\n"
)
WRITING = "Writing WAV, please wait...\n"
DONE = "Done.\n"
WAV_NAME = "vardo-pelloquin.wav"


def cannot_write(reason):
    """The one line on standard error of a failed export."""
    return f"pelloquin: cannot write {WAV_NAME}: {reason}\n"
