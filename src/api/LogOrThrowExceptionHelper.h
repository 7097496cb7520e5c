// The form binding's logger: its Debug events with their ids, or, in the "Development"
// environment, the bad-request failure that takes the place of events 4, 7 and 8.
#pragma once

#include <exception>
#include <string_view>

#include "host/logging/Logger.h"

namespace VantorServer::Api {

class LogOrThrowExceptionHelper {
 public:
  static constexpr int kRequestBodyIOException = 1;
  static constexpr int kRequiredParameterNotProvided = 4;
  static constexpr int kUnexpectedNonFormContentType = 7;
  static constexpr int kInvalidFormRequestBody = 8;

  // `logger` may be none: then nothing is logged. `shouldThrow` is on in "Development".
  LogOrThrowExceptionHelper(LoggerPtr logger, bool shouldThrow) : logger_(std::move(logger)), shouldThrow_(shouldThrow) {}

  void RequestBodyIOException(const std::exception& failure) const;
  void RequiredParameterNotProvided(std::string_view parameterType, std::string_view parameterName,
                                    std::string_view source) const;
  void UnexpectedNonFormContentType(std::string_view contentType) const;
  void InvalidFormRequestBody(std::string_view parameterType, std::string_view parameterName,
                              const std::exception& failure) const;

 private:
  void Write(int eventId, std::string_view messageTemplate, std::initializer_list<LogValue> args,
             const std::exception* failure) const;

  LoggerPtr logger_;
  bool shouldThrow_;
};

}  // namespace VantorServer::Api
