// What a TCP server checks before it listens (app/preflight.cpp).
#pragma once

// Warns on standard error of what would make the run fail once its peer has
// connected: credentials that do not load, a destination that exists
// without --resume, a folder it cannot create a file in. The run itself,
// its lines, statuses and the moment it fails, stays as it is.
void warn_before_listening(char** args);
