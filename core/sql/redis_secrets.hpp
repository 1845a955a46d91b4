// Passwords in Redis command lines, masked before a line is kept (the
// console's history): AUTH, HELLO … AUTH, MIGRATE … AUTH/AUTH2, CONFIG SET
// requirepass/masterauth and the password rules of ACL SETUSER.
#pragma once

#include <string>
#include <string_view>

namespace cv {

// The line with each secret argument as "***" (an ACL rule keeps its ">" or
// "<"); command names in any case. A line with a secret is written again
// from its words; one without comes back unchanged. A line whose quoting
// does not read keeps only its first word when that word can carry a secret.
std::string mask_redis_secrets(std::string_view line);

}  // namespace cv
