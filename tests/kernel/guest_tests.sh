# Sourced by tests/kernel/guest once the drivers, udev and the tester are ready.
note "no tests yet"
