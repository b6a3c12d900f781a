// Test image: the real start-up, exception handlers and clock set-up with a main
// that returns at once, to show what start-up does when main comes back.
int main(void) { return 0; }
