"""Empties (--clear) or checks the directory that a sanitizer build of the
launcher writes its reports to.

The check prints every report and fails when there is any: a report of a
launcher whose exit status a test did not look at, such as the detached
copy of `start`, fails the run all the same.
"""

import os
import sys


def main(argv):
    clear = "--clear" in argv
    args = [a for a in argv if a != "--clear"]
    if len(args) != 1:
        print("usage: check_reports.py [--clear] DIRECTORY", file=sys.stderr)
        return 2
    directory = args[0]
    os.makedirs(directory, exist_ok=True)
    reports = sorted(os.listdir(directory))
    if clear:
        for name in reports:
            os.unlink(os.path.join(directory, name))
        print("cleared %d old report(s) in %s" % (len(reports), directory))
        return 0
    for name in reports:
        path = os.path.join(directory, name)
        print("==== %s" % path)
        with open(path, encoding="utf-8", errors="replace") as f:
            print(f.read())
    if reports:
        print("%d sanitizer report(s) in %s" % (len(reports), directory))
        return 1
    print("no sanitizer reports in %s" % directory)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
