"""`python -m pellix.edge`: the pellix-edge command."""

import sys

from pellix.edge.cli import main

if __name__ == "__main__":
    sys.exit(main())
