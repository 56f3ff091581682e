// The smallest C++ program, linked as the guard is: the reference for its start-up and memory.
int main() { return 0; }
