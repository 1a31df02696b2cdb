// fan_output: the service's progress lines on standard output, written by a
// thread of their own so that no other thread ever waits for the console.
//
// A line is put into a bounded ring and the caller goes on at once; the output
// thread writes the ring's lines in the order they were put. While standard
// output takes nothing (a paused terminal, a pipe nobody reads) the ring
// fills; lines that find it full are dropped and counted, and once output
// flows again the thread writes "warning: N output lines dropped while output
// was stalled" where they would have been. Before fan_output_start() (or if
// its thread cannot be made) lines are written at once by the caller.
#ifndef VELTOR_FAN_OUTPUT_H
#define VELTOR_FAN_OUTPUT_H

#include <stddef.h>

// Longest line kept whole: an unknown command's echo with every one of its
// 127 bytes shown as \x and two hex digits, with room to spare. A longer line
// is cut and still ends with a line feed.
#define FAN_OUTPUT_LINE_MAX 640

// Start the output thread (with every signal blocked, so a stop signal goes
// to the program's own threads). 0, or the error number of pthread_create.
int fan_output_start(void);

// Put one line (printf format; it should end with a line feed) into the ring.
// Never waits for standard output.
void fan_output_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The same for text already formatted, len bytes of it.
void fan_output_put(const char *text, size_t len);

// Wait until every line put so far has been written, at most timeout_ms
// milliseconds. 1 when all were written, 0 when the bound ended the wait.
int fan_output_drain(unsigned timeout_ms);

#endif
