// The serve loop on standard input and output. Returns success when
// standard input ends, or the error that ended the transport.
//
// Runs on the main thread.
#pragma once

#include "divida/base/error.h"
#include "divida/base/io.h"
#include "divida/daemon/runtime_config.h"

namespace orvex::divida {

Result<void> serveStdio(Io& io, RuntimeConfiguration& config);

}  // namespace orvex::divida
