// The fixed answers of the file browser: plain-text errors, redirects and
// the header of a delivered file, byte for byte. Every answer carries
// "Connection: close". Pure builders plus thin writers; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::zuza::browser {

enum class HttpStatus {
  BadRequest = 400,
  Forbidden = 403,
  NotFound = 404,
  MethodNotAllowed = 405,
  InternalServerError = 500,
};

// "HTTP/1.1 404 Not Found\r\n..." with the body "404 Not Found\n"; the body
// is left out (Content-Length kept) when `headOnly`.
std::string errorResponse(HttpStatus status, bool headOnly);

// "HTTP/1.1 302 Found" with the given Location and an empty body.
std::string redirectResponse(std::string_view location);

// The header of a 200 file answer; `download` adds the attachment line.
std::string fileResponseHeader(std::string_view contentType, std::uint64_t size, bool download);

// Failed writes of an answer are not reported: the client has gone.
void writeErrorResponse(int fd, HttpStatus status, bool headOnly);
void writeRedirect(int fd, std::string_view location);

}  // namespace orvex::zuza::browser
