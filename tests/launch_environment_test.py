#!/usr/bin/python3
"""The launches of the test command in a fresh environment (env -i, no locale): with the locale
that scripts/test-environment.sh sets, Wine starts a program from a folder named beyond ASCII;
without it, it cannot, and a launch that cannot start ends at once with its reason, in the
launcher and in the Windows tests.

usage: launch_environment_test.py TEST_ENVIRONMENT_SH WINDOWS_BUILD WINDOWS_TESTS

WINDOWS_BUILD is the 64-bit cross build with control_listen.exe and launch_command_line.exe;
WINDOWS_TESTS the program of the Windows tests.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

test_environment = ""
windows_build = ""
windows_tests = ""

# Accented letters, CJK characters and an en space, as in the Windows tests' folders.
folder = "Donn\u00e9es \u4e2d\u6587\u2002x"


def fresh_environment(prefix, with_locale):
    """The command line that runs a command in env -i, with or without the test command's
    locale."""
    setting = "source '%s'; " % test_environment if with_locale else ""
    return ["env", "-i", "PATH=/usr/bin:/bin", "HOME=" + prefix, "WINEPREFIX=" + prefix,
            "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=", "bash", "-c",
            setting + 'exec "$@"', "bash"]


def hexadecimal(text):
    return text.encode("utf-8").hex()


class launch_environment(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="control-sender-launch-")
        subprocess.run(fresh_environment(self.prefix, True) + ["wineboot", "-i"],
                       capture_output=True, timeout=180, check=True)
        program_folder = os.path.join(self.prefix, "drive_c", folder)
        os.makedirs(program_folder)
        shutil.copy(os.path.join(windows_build, "control_listen.exe"), program_folder)

    def tearDown(self):
        subprocess.run(fresh_environment(self.prefix, True) + ["wineserver", "-k"],
                       capture_output=True, timeout=60)
        shutil.rmtree(self.prefix, ignore_errors=True)

    def launch(self, with_locale, program):
        """Starts control_listen --bogus, which ends with status 64, through the launcher."""
        # The Wine server keeps the locale it started in, so each launch starts its own.
        subprocess.run(fresh_environment(self.prefix, True) + ["wineserver", "-k"],
                       capture_output=True, timeout=60)
        return subprocess.run(
            fresh_environment(self.prefix, with_locale) +
            ["wine", os.path.join(windows_build, "launch_command_line.exe"), hexadecimal(program),
             hexadecimal("control_listen.exe --bogus")],
            capture_output=True, text=True, timeout=120)

    def test_locale_of_the_test_command_lets_wine_start_a_program_from_any_folder(self):
        cases = [
            # (with the locale, program, status, output, error)
            (True, "C:\\" + folder + "\\control_listen.exe", 64, "started\nexit 64\n", ""),
            (False, "C:\\" + folder + "\\control_listen.exe", 201, "",
             "launch_command_line: cannot start the program: error 3"),
            (True, "C:\\" + folder + "\\missing.exe", 201, "",
             "launch_command_line: cannot start the program: error 2"),
        ]
        for with_locale, program, status, output, error in cases:
            shown = "%s, %s the locale" % (program, "with" if with_locale else "without")
            launched = self.launch(with_locale, program)
            self.assertEqual(launched.returncode, status, shown + ": " + launched.stderr)
            self.assertEqual(launched.stdout.replace("\r", ""), output, shown)
            self.assertIn(error, launched.stderr, shown)

    def test_windows_test_whose_launch_cannot_start_fails_at_once_with_the_reason(self):
        run = subprocess.run(
            fresh_environment(self.prefix, False) +
            [windows_tests, "--gtest_filter=*sender_reads_the_same_tail_from_any_folder/x86_64"],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn("did not start it: the launcher ended with status 201: "
                      "launch_command_line: cannot start the program", run.stdout)
        self.assertIn("[  FAILED  ] word_sizes/windows_programs."
                      "sender_reads_the_same_tail_from_any_folder/x86_64", run.stdout)


if __name__ == "__main__":
    test_environment, windows_build, windows_tests = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1])
