// The TCP link: the one connected socket the TLS session runs over.
#pragma once

// Leaves the connected socket in g_state.link: listening and accepting only
// the peer's address, or connecting to it, as the mode says. Ends the process
// on any failure.
void open_tcp_link();
