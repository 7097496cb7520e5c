/*
 * Finds a failure's status by rethrowing it and letting the catch clauses sort it; the pointer
 * must not be null.
 */
#include "http/RequestFailure.h"

#include "http/HttpStatusException.h"

namespace VantorServer::Http {

int FailureStatus(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpStatusException& statusFailure) {
    return statusFailure.Status();
  } catch (...) {
    return 500;
  }
}

}  // namespace VantorServer::Http
