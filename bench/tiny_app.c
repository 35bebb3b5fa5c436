/* The tiny application: a static program that exits at once, so a start
 * costs what the launcher and the kernel add and nothing of its own. */
int main(void) { return 0; }
