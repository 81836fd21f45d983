/*
 * Builds the server's fixed HTTP/1.1 answers as complete strings and writes them with
 * writeAllToSocket. Each answer closes the connection, and error bodies repeat the status line as
 * plain text.
 */
#include "zuza/browser/responses.h"

#include "zuza/browser/socket_output.h"

namespace orvex::zuza::browser {
namespace {

std::string_view reasonPhrase(HttpStatus status) {
  switch (status) {
    case HttpStatus::BadRequest: return "Bad Request";
    case HttpStatus::Forbidden: return "Forbidden";
    case HttpStatus::NotFound: return "Not Found";
    case HttpStatus::MethodNotAllowed: return "Method Not Allowed";
    case HttpStatus::InternalServerError: return "Internal Server Error";
  }
  // Reached only for a value outside the listed enumerators, such as a cast integer.
  return "Internal Server Error";
}

}  // namespace

std::string errorResponse(HttpStatus status, bool headOnly) {
  std::string code = std::to_string(static_cast<int>(status));
  // For 404 the body is "404 Not Found\n", 14 bytes. That length is sent even when the body is
  // left out, so a HEAD answer announces the size of the GET answer.
  std::string body = code + " " + std::string(reasonPhrase(status)) + "\n";
  std::string out = "HTTP/1.1 " + code + " " + std::string(reasonPhrase(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (!headOnly) out += body;
  return out;
}

std::string redirectResponse(std::string_view location) {
  std::string out = "HTTP/1.1 302 Found\r\nLocation: ";
  out.append(location);
  out += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return out;
}

// Only the header is built here. Exactly `size` file bytes must follow it for Content-Length to
// hold.
std::string fileResponseHeader(std::string_view contentType, std::uint64_t size, bool download) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: ";
  out.append(contentType);
  out += "\r\nContent-Length: " + std::to_string(size) + "\r\n";
  if (download) out += "Content-Disposition: attachment\r\n";
  out +=
      "Cache-Control: no-cache\r\nCross-Origin-Resource-Policy: same-origin\r\n"
      "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  return out;
}

void writeErrorResponse(int fd, HttpStatus status, bool headOnly) {
  (void)writeAllToSocket(fd, errorResponse(status, headOnly));
}

void writeRedirect(int fd, std::string_view location) {
  (void)writeAllToSocket(fd, redirectResponse(location));
}

}  // namespace orvex::zuza::browser
