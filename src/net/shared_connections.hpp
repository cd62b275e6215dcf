#pragma once
// One libcurl share for the whole process: its connection cache, TLS session
// cache and DNS cache. Every transfer handle takes it, so that the requests of
// one start to one origin go over one kept connection (HTTP/2 or keep-alive)
// and a new connection resumes the TLS session of an earlier one.
//
// libcurl reuses a connection or a TLS session only for a request to the same
// scheme, host and port, through the same proxy, with the same TLS setting
// (trust anchors, versions, verification): a request whose setting differs
// gets a connection of its own.

#include <curl/curl.h>

namespace ardovane::net {

// Sets the process's share on `easy`, and its sockets to close on exec;
// false when libcurl refuses the share (the handle then keeps connections of
// its own).
bool share_connections(CURL* easy);

} // namespace ardovane::net
