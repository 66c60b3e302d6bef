"""The mode choice of the Windows build under wine: only a first argument of "-wav", in any
letter case, selects the WAV export (wav_export_test.py runs those); all else plays live."""
import sys
import unittest

import wine

EXE, CONFORMANCE, PREFIX = wine.arguments()


class ModeChoice(unittest.TestCase):
    def test_other_arguments_choose_live_playback(self):
        # Without an audio device live playback ends at once with one error line, which
        # shows that it, and not the WAV export, was chosen.
        cases = [[], [""], ["--wav"], ["-wave"], ["wav"], ["/wav"], ["-wa"], ["play", "-wav"]]
        with wine.scratch_folder() as folder:
            env = wine.environment(PREFIX, wine.alsa_environment(folder, "type hw\n    card 31"))
            for argv in cases:
                with self.subTest(argv=argv):
                    result = wine.run([EXE, *argv], folder, env, timeout=60)  # no hang
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(wine.text(result.stdout), wine.BANNER)
                    lines = wine.error_lines(result.stderr)
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], r'^pelloquin: cannot open audio output "default": '
                                               r'\S.* \(use -wav to write a WAV file\)$')


if __name__ == "__main__":
    wine.main()
