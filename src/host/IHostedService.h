// A service that the host starts when it runs and stops before it disposes the container:
// the HTTP server, which must listen while the host runs and finish its requests before the
// services it calls are disposed.
#pragma once

namespace VantorServer {

class IHostedService {
 public:
  virtual ~IHostedService() = default;
  // Called on the main thread before the host reports that it has started; a failure ends
  // the start-up.
  virtual void Start() = 0;
  // Called on the main thread once the host has been asked to stop.
  virtual void Stop() = 0;
};

}  // namespace VantorServer
