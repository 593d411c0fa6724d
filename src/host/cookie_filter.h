// The bridge ignores cookies, but every program on this machine can plant them for 127.0.0.1
// (cookies are not separated by port), and the browser sends them all with each request of the
// page. libsoup drops a connection whose request head passes 64 KiB, so enough planted cookies
// would lock the page out. Requests are therefore read through this filter, which removes the
// Cookie lines of the head before libsoup parses it.
#pragma once

#include <gio/gio.h>

namespace lunaro::host {

// A new converter that passes a request through without the Cookie lines (and their folded
// continuations) of its head; the rest, body included, goes through unchanged.
GConverter* new_cookie_filter();

// The accepted connection as a stream whose reads go through a new cookie filter. Closing it
// closes the connection (and so its socket).
GIOStream* filtered_connection(GSocketConnection* conn);

}  // namespace lunaro::host
