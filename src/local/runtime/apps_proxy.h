// Worker traffic on the apps port: a request passes to the worker's process over a kept-alive
// connection and its answer comes back, without the hop-by-hop headers or the harness's own.
#pragma once

#include "local/runtime/instance.h"
#include "local/runtime/output_log.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace local::runtime {

// Forwards `req` to the process of `l` and writes its answer to `res`: 504 when the worker ran
// past its time limit (it is then killed, and its output says so), 502 when it did not answer.
void proxy(const httplib::Request& req, httplib::Response& res, const Live& l, OutputLog& output);

// A short plain-text answer of the proxy's own.
void plainAnswer(httplib::Response& res, int status, const std::string& text);

}  // namespace local::runtime
