"""Running one group (a unittest.TestCase class) of a test file as one
ctest: its exit status is 0 when every case passed, 1 when one failed, and
ctest's skip status when every case was skipped."""

import os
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


def build_dir_main(module, needs_numpy=()):
    """The main of a test file run as `FILE BUILD_DIR GROUP`: sets the
    module's BUILD and runs the group. Groups in `needs_numpy` skip where
    numpy is missing."""
    if len(sys.argv) != 3:
        print(module.__doc__, file=sys.stderr)
        return 2
    module.BUILD = os.path.abspath(sys.argv[1])
    name = sys.argv[2]
    group = find_group(module, name)
    if group is None:
        print("no such group: %s" % name, file=sys.stderr)
        return 2
    if name in needs_numpy:
        try:
            import numpy  # noqa: F401
        except ImportError:
            print("numpy is missing (python3-numpy)", file=sys.stderr)
            return SKIP
    return run_group(group)
