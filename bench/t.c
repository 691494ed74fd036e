// SPDX-License-Identifier: MIT
/* T: the trivial program that every launch benchmark starts. It is linked
   statically, so that its own start-up is the same small cost under every
   launcher compared, and it ends with status 0 at once. */
int main(void) { return 0; }
