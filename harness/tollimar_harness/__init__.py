"""What the end-to-end tests, bench/run and scripts/standin-service share:
a private session to run in (processes, directories, environment, D-Bus),
an X desktop of their own, the few Xlib calls no X tool makes, and the
stand-in activation service.

A script finds the package by putting the harness folder (the one holding
tollimar_harness/) at the front of sys.path."""
