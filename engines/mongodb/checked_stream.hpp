// Connections whose replies are checked before libmongoc reads them.
// libmongoc copies the body of an OP_MSG reply without checking that libbson
// accepted it, so a reply whose document is malformed (its terminator
// missing, a length running past the message) makes it copy from memory it
// never filled. Every connection a client opens goes through a stream that
// watches the server's messages and fails the read of one that is malformed
// or answers another request, which libmongoc treats as a broken connection: the command fails, the
// connection is dropped and the next command dials again.
#pragma once

#include <mongoc/mongoc.h>

namespace cv::mongodb {

// Makes every connection `client` opens from now on a checked one. Call it
// before the client's first command; calling it again changes nothing.
void check_replies_of(mongoc_client_t* client);

// Whether a checked connection refused a reply on this thread since the mark
// was last taken or cleared (libmongoc reads on the thread that runs the
// command); taking it clears it.
bool take_refused_reply_mark();
void clear_refused_reply_mark();

}  // namespace cv::mongodb
