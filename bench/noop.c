/* The cheapest process there is: the reference for the cost of one send. */
int main(void) { return 0; }
