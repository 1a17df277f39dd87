/*
 * Runs a TLS server on a loopback port for as long as the object lives and plays back the handlers
 * a test registers by exact path. One dispatch function serves GET and POST alike: it records the
 * request, looks up the handler, then runs it or answers 404. The test's thread and the server's
 * threads share the records and the handler map, so both are touched only under mutex_.
 */
#pragma once

// A real HTTPS server inside the test process (cpp-httplib on 127.0.0.1, a free port). Handlers
// run on the server's threads; every request is recorded.

#include <httplib.h>

#include <QtCore/QString>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_tls.h"

namespace velmora::testing {

struct Recorded {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  httplib::Params params;
  // An absent header and an empty one both give an empty string; has() tells them apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

class HttpsTestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit HttpsTestServer(const TestCa& ca)
      : server_(ca.certPath.toStdString().c_str(), ca.keyPath.toStdString().c_str()) {
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler is copied out under the lock and run after its release, so a handler may
      // block, or call requests(), without holding up other requests.
      Handler h;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so count() can already be 1 while the answer is still
        // pending.
        requests_.push_back({req.method, req.path, req.body, req.headers, req.params});
        auto it = handlers_.find(req.path);
        if (it != handlers_.end()) h = it->second;
      }
      if (h) {
        h(req, res);
      } else {
        res.status = 404;
        res.set_content("not found", "text/plain");
      }
    };
    server_.Get(".*", dispatch);
    server_.Post(".*", dispatch);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~HttpsTestServer() {
    // stop() makes listen_after_bind() return, so the join can finish before the members that
    // thread uses are destroyed.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(port_); }
  int port() const { return port_; }

  void on(const std::string& path, Handler h) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(h);
  }
  // Answers path with a fixed status and JSON text.
  void answer(const std::string& path, int status, const std::string& json) {
    on(path, [status, json](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(json, "application/json");
    });
  }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Recorded> requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Recorded> out;
    for (const auto& r : requests_) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  int count(const std::string& path) const { return static_cast<int>(requests(path).size()); }
  void clearRecords() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<Recorded> requests_;
};

}  // namespace velmora::testing
