"""Running one group (a unittest.TestCase class) of a test file as one
ctest: its exit status is 0 when every case passed, 1 when one failed, and
ctest's skip status when every case was skipped."""

import sys
import unittest

SKIP = 77  # ctest's SKIP_RETURN_CODE


def run_group(group):
    """Runs `group`, a TestCase class, and returns the exit status."""
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(group)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        return SKIP
    return 0


def find_group(module, name):
    """The TestCase class called `name` in `module`, or None."""
    group = getattr(module, name, None)
    if isinstance(group, type) and issubclass(group, unittest.TestCase):
        return group
    return None
