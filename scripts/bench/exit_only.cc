// The floor for any static glibc program: built by scripts/bench.py with
// the launcher's own compiler, compile and link flags, it does nothing but
// start and exit.
int main() { return 0; }
