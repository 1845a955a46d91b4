// Masking of MariaDB's stored password hashes by their shape alone: a value
// of that shape is an account's credential whatever carried it into a
// text (a copy in a table, a variable, what a procedure wrote in an earlier
// session), so no tracking of where it came from is needed to hide it.
#pragma once

#include <string>
#include <string_view>

namespace cv {

// `text` with every stretch shaped as an authentication plugin stores a
// password in MariaDB replaced by the mask: mysql_native_password's "*"
// and 40 hexadecimal digits, mysql_old_password's 16 hexadecimal digits
// (with a letter among them, so a decimal number stays), ed25519's 43
// base64 characters (with a capital, a small letter and a digit among
// them). Each must stand alone: a longer run of such characters is no
// hash, nor one of the latter two joined to a name ("_", "$", ".", "`",
// "-" beside it: a table named cv_tried_6f8c114b58f2ce9e). A head of a
// native hash or an ed25519 key the server cut at its echo limit (Duplicate entry '…' ends in
// dots after 61 characters) is masked with its dots: a star and 4 or more
// hexadecimal digits, or a mixed run of 8 or more base64 characters. The
// rest is kept byte for byte.
std::string mariadb_hash_forms_masked(std::string_view text);

}  // namespace cv
