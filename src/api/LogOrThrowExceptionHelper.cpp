/*
 * Reports form binding failures either as a Debug log event or as an exception, depending on a
 * flag fixed at construction. The three methods for a missing parameter, a wrong content type and
 * an unreadable form check the flag first and throw, so nothing is logged in that case. With the
 * flag off they go through Write, which passes the event to the logger, and then return normally,
 * so the caller has to carry on with the failure itself.
 */
#include "api/LogOrThrowExceptionHelper.h"

#include <string>
#include <vector>

#include "api/BadHttpRequestException.h"

namespace VantorServer::Api {

// The level is checked before the arguments are copied into a vector, so a disabled Debug level
// costs no allocation.
void LogOrThrowExceptionHelper::Write(int eventId, std::string_view messageTemplate,
                                      std::initializer_list<LogValue> args, const std::exception* failure) const {
  if (!logger_ || !logger_->IsEnabled(LogLevel::Debug)) return;
  const std::vector<LogValue> values(args);
  logger_->Write(LogLevel::Debug, eventId, messageTemplate, values, failure);
}

// Does not look at shouldThrow_: a failed body read is only logged, and control returns to the
// caller in both modes.
void LogOrThrowExceptionHelper::RequestBodyIOException(const std::exception& failure) const {
  Write(kRequestBodyIOException, "Reading the request body failed with an IOException.", {}, &failure);
}

void LogOrThrowExceptionHelper::RequiredParameterNotProvided(std::string_view parameterType,
                                                             std::string_view parameterName,
                                                             std::string_view source) const {
  if (shouldThrow_) {
    throw BadHttpRequestException("Required parameter \"" + std::string(parameterType) + " " +
                                      std::string(parameterName) + "\" was not provided from " + std::string(source) +
                                      ".",
                                  400);
  }
  // The values fill the placeholders by position, so their order must follow the template, whose
  // wording matches the exception text above.
  Write(kRequiredParameterNotProvided,
        "Required parameter \"{ParameterType} {ParameterName}\" was not provided from {Source}.",
        {parameterType, parameterName, source}, nullptr);
}

void LogOrThrowExceptionHelper::UnexpectedNonFormContentType(std::string_view contentType) const {
  if (shouldThrow_) {
    // Status 415 marks an unsupported media type, while the other two throwing methods answer 400.
    throw BadHttpRequestException("Expected a supported form media type but got \"" + std::string(contentType) + "\".",
                                  415);
  }
  Write(kUnexpectedNonFormContentType, "Expected a supported form media type but got \"{ContentType}\".",
        {contentType}, nullptr);
}

// The underlying failure is handed on only when logging; the thrown exception carries the
// parameter's type and name but not the cause.
void LogOrThrowExceptionHelper::InvalidFormRequestBody(std::string_view parameterType, std::string_view parameterName,
                                                       const std::exception& failure) const {
  if (shouldThrow_) {
    throw BadHttpRequestException("Failed to read parameter \"" + std::string(parameterType) + " " +
                                      std::string(parameterName) + "\" from the request body as form.",
                                  400);
  }
  Write(kInvalidFormRequestBody,
        "Failed to read parameter \"{ParameterType} {ParameterName}\" from the request body as form.",
        {parameterType, parameterName}, &failure);
}

}  // namespace VantorServer::Api
