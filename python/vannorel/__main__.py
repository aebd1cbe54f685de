"""python3 -m vannorel: see vannorel.commands."""

from .commands import main

raise SystemExit(main())
