// The program that builds the shared precompiled header of executables.
int main() { return 0; }
