// A TCP forwarder between the code under test and the test MariaDB, which a test can take
// down (listener and every forwarded connection closed) and bring back on the same port:
// a database server that goes away and returns, without touching the shared server.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace VantorServer::Testing {

// One background thread runs io_, and Stop and Start hand it their work through Run, so the
// acceptor and the socket list need no lock. Each accepted client is paired with a socket to the
// target, and two Pump chains copy the bytes, one for each direction.
class TcpProxy {
 public:
  TcpProxy(std::string targetHost, std::uint16_t targetPort)
      : target_(boost::asio::ip::make_address(targetHost), targetPort), guard_(io_.get_executor()) {
    thread_ = std::thread([this] { io_.run(); });
    Run([this] {
      // Port 0 lets the system pick a free port, which is read back and kept for Start.
      acceptor_ = std::make_unique<boost::asio::ip::tcp::acceptor>(
          io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
      port_ = acceptor_->local_endpoint().port();
      Accept();
    });
  }
  // Stop has to come first: it waits for the io thread, which must still be running then.
  ~TcpProxy() {
    Stop();
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  std::uint16_t Port() const { return port_; }

  // Closes the listener and every forwarded connection: the peer sees end of stream.
  void Stop() {
    Run([this] {
      // Closing ends a pending accept with an error, so its handler returns without touching the
      // acceptor.
      if (acceptor_) acceptor_->close();
      acceptor_.reset();
      for (auto& weak : sockets_) {
        if (auto socket = weak.lock()) {
          boost::system::error_code ignored;
          socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
          socket->close(ignored);
        }
      }
      sockets_.clear();
    });
  }

  // Listens again on the same port.
  void Start() {
    Run([this] {
      if (acceptor_) return;
      acceptor_ = std::make_unique<boost::asio::ip::tcp::acceptor>(io_);
      const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port_);
      acceptor_->open(endpoint.protocol());
      // Connections closed a moment ago may still hold the port in TIME_WAIT, and without this
      // option bind could fail.
      acceptor_->set_option(boost::asio::socket_base::reuse_address(true));
      acceptor_->bind(endpoint);
      acceptor_->listen();
      Accept();
    });
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  // Runs the work on the io thread, blocks until it is done and rethrows its exception here.
  // Calling it from a handler would deadlock, as the one io thread would wait for itself.
  template <class F>
  void Run(F work) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      try {
        work();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    done.get_future().get();
  }

  void Accept() {
    acceptor_->async_accept([this](boost::system::error_code error, Socket client) {
      if (error) return;  // closed by Stop
      auto from = std::make_shared<Socket>(std::move(client));
      auto to = std::make_shared<Socket>(io_);
      sockets_.push_back(from);
      sockets_.push_back(to);
      to->async_connect(target_, [from, to](boost::system::error_code connectError) {
        if (connectError) {
          from->close(connectError);
          return;
        }
        Pump(from, to);
        Pump(to, from);
      });
      // Stop may have run after the connection was accepted but before this handler, leaving no
      // acceptor.
      if (acceptor_) Accept();
    });
  }

  // Reads a piece, writes it whole, then starts over. The handlers hold both sockets and the
  // buffer, which keeps them alive between steps. End of stream closes only the sending side of
  // the peer, so the opposite direction can still finish.
  static void Pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    auto buffer = std::make_shared<std::vector<char>>(16384);
    from->async_read_some(boost::asio::buffer(*buffer), [from, to, buffer](boost::system::error_code error, std::size_t n) {
      if (error) {
        boost::system::error_code ignored;
        to->shutdown(Socket::shutdown_send, ignored);
        return;
      }
      boost::asio::async_write(*to, boost::asio::buffer(buffer->data(), n),
                               [from, to, buffer](boost::system::error_code writeError, std::size_t) {
                                 if (writeError) {
                                   from->close(writeError);
                                   return;
                                 }
                                 Pump(from, to);
                               });
    });
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::endpoint target_;
  // Keeps run() from returning while nothing is pending, as between Stop and Start.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  // Weak, so that a finished connection is freed by its last handler and not held until Stop.
  std::vector<std::weak_ptr<Socket>> sockets_;
  std::uint16_t port_ = 0;
};

}  // namespace VantorServer::Testing
