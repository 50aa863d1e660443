#pragma once
namespace orvelo {
class DevApp;
// Serves the embedded UI, POST /invoke/<cmd> and GET /events on 127.0.0.1:port (0 picks one).
int run_http(DevApp& app, int port);
}  // namespace orvelo
