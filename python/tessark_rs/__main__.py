"""``python -m tessark_rs``: the command line (tessark_rs.cli)."""

import sys

from tessark_rs.cli import main

if __name__ == "__main__":
    sys.exit(main())
