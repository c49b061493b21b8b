"""``python -m tessark_rs``: the command line (tessark_rs.cli)."""

import sys

from tessark_rs.cli import main

sys.exit(main())
