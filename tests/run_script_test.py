#!/usr/bin/python3
"""Runs scripts/run.sh with the built programs on the real queue and reads its last line.

usage: run_script_test.py RUN_SH PROGRAMS

PROGRAMS is the folder that holds control_sender and control_listen.
"""
import os
import subprocess
import sys
import unittest

run_sh = ""
programs = ""


def run(*arguments):
    return subprocess.run([run_sh, *arguments], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, CONTROL_SENDER_PROGRAMS=programs))


class run_script(unittest.TestCase):
    def test_last_line_says_what_the_sender_s_status_means(self):
        sent = "the listener's line above shows what arrived"
        stored = "the value was stored in the queue; " + sent
        infinity = "was sent as an infinity (beyond the float range); " + sent
        unreadable = ("the text is not a readable value: nothing was sent; a readable value is one"
                      " decimal number such as 0.5, -2 or 1.5e3")
        cases = [
            ("0.5", 0, "value 0.5 bytes", stored),
            ("3.4028235e38", 0, "value 3.40282347e+38", stored),
            ("1e39", 0, "value inf bytes", "1e39 " + infinity),
            ("-1e39", 0, "value -inf bytes", "-1e39 " + infinity),
            ("1e999", 1, None, "1e999 is beyond the range of a double: nothing was sent"),
            ("-1.8e308", 1, None, "-1.8e308 is beyond the range of a double: nothing was sent"),
            ("1e-999", 1, None, "1e-999 is nonzero but too small for a double: nothing was sent"),
            ("abc", 1, None, unreadable),
            ("inf", 1, None, unreadable),
            ("", 1, None, unreadable),
            ("1e", 1, None, unreadable),
            ("1 2", 1, None, unreadable),
        ]
        for value, status, arrived, meaning in cases:
            with self.subTest(value=value):
                result = run(value)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                lines = result.stdout.splitlines()
                self.assertEqual(lines[-1],
                                 f"control_sender exited with status {status}: {meaning}")
                received = [line for line in lines if line.startswith("length ")]
                if arrived is None:
                    self.assertEqual(received, [])
                else:
                    self.assertEqual(len(received), 1, result.stdout)
                    self.assertIn(arrived, received[0])

    def test_wrong_usage_is_status_64(self):
        for arguments in [(), ("1", "2")]:
            with self.subTest(arguments=arguments):
                result = run(*arguments)
                self.assertEqual(result.returncode, 64)
                self.assertEqual(result.stderr, "usage: scripts/run.sh VALUE\n")

    def test_a_queue_there_already_is_status_69_with_how_to_clear_it(self):
        listener = subprocess.Popen([os.path.join(programs, "control_listen"), "--step"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertTrue(listener.stdout.readline().startswith("listening on"))
            result = run("0.5")
            self.assertEqual(result.returncode, 69)
            self.assertIn("the listener could not start (status 2), so nothing was sent",
                          result.stderr)
            self.assertIn(os.path.join(programs, "control_listen") + " --replace --step </dev/null",
                          result.stderr)
        finally:
            listener.stdin.close()
            self.assertEqual(listener.wait(timeout=60), 0)
            listener.stdout.close()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: run_script_test.py RUN_SH PROGRAMS")
    run_sh, programs = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
