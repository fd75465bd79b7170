// The progress meter the transfer reports to (process/progress.cpp): on
// standard error, and only when standard error is a terminal; elsewhere
// nothing at all is written there.
#pragma once

// Starts the meter for `total` bytes (0: the length is not known), of which
// `done` are there already (a resumed transfer): the rate counts the rest.
void progress_start(unsigned long long total, unsigned long long done = 0);
// The same for the verification of `total` bytes before a resumed transfer.
void progress_start_verification(unsigned long long total);
// Notes that `done` bytes have moved; redraws at most about four times a second.
void progress_update(unsigned long long done);
// Ends the meter with one line: total, time and average rate.
void progress_finish(unsigned long long done);
// Ends the meter's line where it stands, so a failure's text does not run into it.
void progress_interrupt();
// The furthest position in the file that any meter of this run was told
// of, drawn or not: what was verified or moved so far, across attempts.
unsigned long long progress_furthest();
