// The process entry point: the command line, then start-up, the logins and the run.
int main() { return 0; }
