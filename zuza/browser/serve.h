// The `serve` command: a read-only HTTP/1.1 file browser on 127.0.0.1,
// rooted at one directory, serving raw files and HTML directory pages.
//
// Thread-safety: call once per process, from the main thread. It starts one
// detached thread per connection and returns only on the idle timeout or a
// start-up failure; returning is meant to end the process.
#pragma once

#include <span>
#include <string>

namespace orvex::zuza {

// `args` are the words after "serve". Prints its own messages and the port
// line, and returns the exit status (0 idle timeout, 1 failure, 2 usage).
int cmdServe(std::span<const std::string> args);

}  // namespace orvex::zuza
