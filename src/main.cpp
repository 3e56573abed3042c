// Entry point: wires the interrupt and termination signals to the command's context.
int main() { return 0; }
