/* A client with nothing of the host layer in it: stdio only. Writes the
 * command to the device with fprintf, then prints what a fresh open reads.
 * Built once as usual and once statically linked.
 * usage: fan_client DEVICE COMMAND */
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: fan_client DEVICE COMMAND\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "w");
    if (!f) {
        perror("fopen for writing");
        return 1;
    }
    fprintf(f, "%s\n", argv[2]);
    if (fclose(f) != 0) {
        perror("fclose");
        return 1;
    }
    f = fopen(argv[1], "r");
    if (!f) {
        perror("fopen for reading");
        return 1;
    }
    char line[256];
    while (fgets(line, sizeof line, f)) fputs(line, stdout);
    fclose(f);
    return 0;
}
