// A library with one writable global, for the check of globals_test.sh itself: it must be named.

namespace probe {

int counter = 0;

int Next() { return ++counter; }

}  // namespace probe
