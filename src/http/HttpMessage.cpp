/*
 * Finds and edits header fields by linear scan, completes a request's body and reads file bodies
 * by position. The bodySource pointer doubles as the body's state: ReadBody and TryReadBody null
 * it once the body is whole, so calling either again does nothing.
 */
#include "http/HttpMessage.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/TextHelpers.h"

namespace VantorServer::Http {

std::optional<std::string_view> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (EqualsIgnoreAsciiCase(fieldName, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::GetAll(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [fieldName, value] : fields_) {
    if (EqualsIgnoreAsciiCase(fieldName, name)) values.emplace_back(value);
  }
  return values;
}

void HttpHeaders::Set(std::string name, std::string value) {
  // Removal comes first because the next line moves from name; the new field goes to the end of
  // the list.
  Remove(name);
  Add(std::move(name), std::move(value));
}

boost::asio::awaitable<void> ReadBody(HttpRequest& request) {
  if (request.bodySource == nullptr) co_return;
  co_await request.bodySource->ReadRest(request.body);
  // Not reached when ReadRest throws: the source stays set, so a partial body is not taken for a
  // whole one.
  request.bodySource = nullptr;
}

bool TryReadBody(HttpRequest& request) {
  if (request.bodySource == nullptr) return true;
  if (!request.bodySource->TryReadRest(request.body)) return false;
  request.bodySource = nullptr;
  return true;
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return EqualsIgnoreAsciiCase(field.first, name); });
}

FileBody::~FileBody() { ::close(descriptor_); }

std::size_t FileBody::ReadAt(std::uint64_t offset, char* into, std::size_t length) const {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(descriptor_, into + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the file: asked for 10 bytes with 6 left, the loop gets 6, then 0, and
    // returns 6.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

ConnectionEndpoints ConnectionEndpoints::Of(boost::asio::ip::tcp::socket& socket,
                                            const std::optional<ConnectionEndpoints>& known) {
  if (known) return *known;
  boost::system::error_code ignored;
  return {socket.remote_endpoint(ignored)};
}

}  // namespace VantorServer::Http
