"""python3 -m vannorel: see vannorel.cli."""

from .cli import main

raise SystemExit(main())
