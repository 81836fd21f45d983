// The keeper program's descriptor calls: the shared descriptor owner and
// retrying calls, and a writeAll that names its failure as the keeper's
// errors do.
#pragma once

#include <string_view>

#include "common/posix/unique_fd.h"
#include "zuza/core/error.h"

namespace orvex::zuza {

using orvex::readRetry;
using orvex::UniqueFd;
using orvex::writeRetry;

// Writes all of `data` to a blocking descriptor, repeating partial writes;
// a zero-byte write is BrokenPipe, other failures are named as writes are.
Result<void> writeAll(int fd, std::string_view data);

}  // namespace orvex::zuza
