"""A small program packed with its interpreter: greets, lists its
arguments, and exits with the status asked for by --exit N."""
import os
import sys

# Its own files are found from where this file lies, never from the
# current directory or a path fixed when it was built.
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "lib"))

import six  # noqa: E402  (a pure-Python dependency carried in lib/)

with open(os.path.join(here, "data", "greeting.txt"), encoding="utf-8") as greeting:
    print(six.ensure_str(greeting.read().strip()))
print("python", "%d.%d" % sys.version_info[:2], "from", sys.prefix)
args = sys.argv[1:]
print("arguments:", " ".join("[%s]" % arg for arg in args))
status = int(args[args.index("--exit") + 1]) if "--exit" in args else 0
sys.exit(status)
