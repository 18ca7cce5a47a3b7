/* SPDX-License-Identifier: MIT */
/* The benchmark's floor: a process that does nothing, loaded as the tool is loaded. */
int main(void)
{
    return 0;
}
